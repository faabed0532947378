#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/support/test_env.hpp"

namespace qv {
namespace {

TEST(QvInvoke, AnswersEachCallOnItsOwnLine) {
    testing::TempHome home;
    auto r = testing::run_program({QV_INVOKE, "no_such_command", "{}", "list_topics ", "{\"x\":1}"},
                                  {{"HOME", home.path().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"err\":\"Command no_such_command not found\"}\n"
              "{\"err\":\"Command list_topics  not found\"}\n");
}

TEST(QvInvoke, BadUsageExitsWithTwo) {
    for (auto args : std::vector<std::vector<std::string>>{
             {QV_INVOKE}, {QV_INVOKE, "get_crash_log"}, {QV_INVOKE, "get_crash_log", "{not json"}}) {
        auto r = testing::run_program(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
    }
}

TEST(QvInvoke, TraceLinesGoToStandardError) {
    testing::TempHome home;
    auto r = testing::run_program({QV_INVOKE, "nothing_here", "{}"},
                                  {{"HOME", home.path().string()}, {"DRAVIK_STARTUP_DIAGNOSTICS", ""}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("[native-dispatch] begin nothing_here\n[native-dispatch] returned nothing_here\n"),
              std::string::npos)
        << r.err;
}

// The qv-invoke the README names, as built: it finds the backend bundle and
// the runtime beside itself, with no developer tree and a HOME of its own.
TEST(QvInvoke, TheBuiltOneReachesTheBackendFromAFreshHome) {
    testing::TempHome home;
    const std::filesystem::path program = QV_INVOKE_BY_HAND;
    for (const char* beside : {"bundle/index.js", "bundled-node/node"})
        EXPECT_TRUE(std::filesystem::exists(program.parent_path() / beside)) << beside;
    auto r = testing::run_program(
        {program.string(), "create_project", R"({"name":"Alpha"})", "list_projects", "{}"},
        {{"HOME", home.path().string()}, {"DRAVIK_DEV", std::nullopt}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<nlohmann::json> replies;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) replies.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(replies.size(), 2u) << r.out << r.err;
    ASSERT_TRUE(replies[0].contains("ok")) << replies[0];
    const auto project = replies[0]["ok"];
    EXPECT_EQ(project["name"], "Alpha");
    EXPECT_FALSE(project.value("id", "").empty()) << project;
    EXPECT_EQ(replies[1], (nlohmann::json{{"ok", nlohmann::json::array({project})}}));
    EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "backend.sqlite3"));
}

}  // namespace
}  // namespace qv
