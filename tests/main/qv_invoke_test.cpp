#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/config.hpp"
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

TEST(QvInvoke, PrintsARecordAsItsWriterWritesIt) {
    testing::TempHome home;
    const std::string file = R"({"voiceSpeed":1.1,"aiName":"Ava","llmModel":"m1"})";
    testing::write_file(home.data_dir() / "config.json", file);
    auto record = config::config_from_json_text(file);
    ASSERT_TRUE(record) << record.error();
    auto r = testing::run_program({QV_INVOKE, "get_config", "{}"}, {{"HOME", home.path().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":" + config::write_config_json(*record) + "}\n");
    EXPECT_NE(r.out.find(R"("voiceSpeed":1.1,)"), std::string::npos) << r.out;
}

TEST(QvInvoke, DeepArgumentsGetTheReadersSentence) {
    testing::TempHome home;
    const std::size_t depth = 100000;
    const auto args = home.path() / "deep.json";
    testing::write_file(args, "{\"projectId\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
    auto r = testing::run_program({QV_INVOKE, "list_topics", "@" + args.string(), "list_topics", "[[1]]"},
                                  {{"HOME", home.path().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"err\":\"recursion limit exceeded at line 1 column 140\"}\n"
              "{\"err\":\"invalid args `projectId` for command `list_topics`: command list_topics "
              "missing required key projectId\"}\n");
}

}  // namespace
}  // namespace qv
