#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv
