// The page's `bridge_admin_token` reads the token the way our own callers do.
#include <gtest/gtest.h>

#include <filesystem>

#include "tools/support/test_env.hpp"

namespace qv::settings {
namespace {
namespace fs = std::filesystem;

TEST(BridgeAdminTokenCommand, AnswersTheTrimmedFileTokenOrTheRuntimeModeRefusal) {
    testing::TempHome home;
    const fs::path roaming = home.path() / "roaming";
    fs::create_directories(roaming / ".dravik");
    fs::create_directories(home.data_dir());
    // Unicode white space goes; the byte-order mark stays part of the token.
    testing::write_file(roaming / ".dravik" / "bridge-admin-token",
                        "\xEF\xBB\xBFtok\xE3\x80\x80\r\n");
    const std::map<std::string, std::optional<std::string>> env = {{"HOME", home.path().string()},
                                                                   {"APPDATA", roaming.string()}};
    auto r = testing::run_program({QV_INVOKE, "bridge_admin_token", "{}"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":\"\xEF\xBB\xBFtok\"}\n");

    testing::write_file(home.data_dir() / "runtime-mode.json",
                        R"({"version":1,"mode":"client-only"})");
    r = testing::run_program({QV_INVOKE, "bridge_admin_token", "{}"}, env);
    EXPECT_EQ(r.out,
              "{\"err\":\"This device is a remote client; local server workers are disabled\"}\n");
    EXPECT_EQ(r.out.find("tok"), std::string::npos);
}

}  // namespace
}  // namespace qv::settings
