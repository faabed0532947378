// The settings commands through the real router, each run in a private
// session with its own unlocked keyring.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "settings/settings_support.hpp"

namespace qv {
namespace {

using nlohmann::json;
using testing::config_file;
using testing::invoke_in_session;
using testing::read_file;
using testing::replies;
using testing::TempHome;
using testing::write_file;

TEST(SettingsCommands, SaveThenGetWithTheKeyInTheKeyring) {
    TempHome home;
    auto r = invoke_in_session(
        home, {"save_config", R"({"config":{"aiName":"Ava","apiKey":"sk-test","voiceSpeed":1.1}})",
               "get_config", "{}", "get_provider_key", R"({"provider":"openai"})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto out = replies(r);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0], json({{"ok", "Config saved successfully"}}));
    auto text = read_file(config_file(home));
    EXPECT_EQ(text.find("sk-test"), std::string::npos) << text;
    EXPECT_EQ(text.find("apiKey"), std::string::npos);
    EXPECT_NE(text.find("\n  \"voiceSpeed\": 1.100000023841858\n}"), std::string::npos) << text;
    ASSERT_TRUE(out[1].contains("ok")) << out[1];
    EXPECT_EQ(out[1]["ok"]["apiKey"], "sk-test");
    EXPECT_EQ(out[1]["ok"]["aiName"], "Ava");
    EXPECT_EQ(out[1]["ok"]["voiceId"], "en-US-ChristopherNeural");
    EXPECT_EQ(out[2], json({{"ok", ""}}));
}

TEST(SettingsCommands, DeleteProviderKeyRefusesToReplaceACorruptFile) {
    TempHome home;
    const std::string junk(300, '~');
    write_file(config_file(home), junk);
    auto r = invoke_in_session(home, {"delete_provider_key", R"({"provider":"openai"})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(
        r.out,
        R"x({"err":"Config safety: refusing to overwrite 300 bytes with 24 bytes (likely corruption)"})x"
        "\n");
    EXPECT_EQ(read_file(config_file(home)), junk);
}

TEST(SettingsCommands, PinCycle) {
    TempHome home;
    auto r = invoke_in_session(
        home, {"has_pin", "{}", "set_pin", R"({"pin":"4321"})", "has_pin", "{}", "verify_pin",
               R"({"pin":"4321"})", "verify_pin", R"({"pin":"43210"})", "clear_pin", "{}",
               "has_pin", "{}", "verify_pin", R"({"pin":"x"})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"ok\":false}\n{\"ok\":null}\n{\"ok\":true}\n{\"ok\":true}\n{\"ok\":false}\n"
              "{\"ok\":null}\n{\"ok\":false}\n{\"ok\":true}\n");
}

TEST(SettingsCommands, PinHashFormatOnDisk) {
    TempHome home;
    auto r = invoke_in_session(home, {"set_pin", R"({"pin":"1"})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto hash = json::parse(read_file(config_file(home)))["pinHash"].get<std::string>();
    EXPECT_TRUE(std::regex_search(hash, std::regex(R"(^\$2b\$12\$[./A-Za-z0-9]{53}$)"))) << hash;
}

TEST(SettingsCommands, ArgumentsAreDecodedByTheRouter) {
    TempHome home;
    auto r =
        invoke_in_session(home, {"save_config", R"({"config":"x"})", "save_config", "{}", "set_pin",
                                 R"({"pin":5})", "read_preset_personality", R"({"name":"../x"})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto out = replies(r);
    ASSERT_EQ(out.size(), 4u) << r.out;
    EXPECT_EQ(out[0]["err"],
              "invalid args `config` for command `save_config`: invalid type: string \"x\", "
              "expected struct Config");
    EXPECT_EQ(out[1]["err"],
              "invalid args `config` for command `save_config`: command save_config missing "
              "required key config");
    EXPECT_EQ(
        out[2]["err"],
        "invalid args `pin` for command `set_pin`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(out[3]["err"], "Invalid preset name");
    EXPECT_FALSE(std::filesystem::exists(config_file(home)));
}

TEST(SettingsCommands, PersonalityAndProfile) {
    TempHome home;
    auto r = invoke_in_session(
        home, {"load_personality", "{}", "save_personality", R"({"content":"be kind"})",
               "load_personality", "{}", "get_user_profile", "{}", "save_user_profile",
               R"({"content":"me"})", "get_user_profile", "{}"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"ok\":\"\"}\n{\"ok\":\"Personality saved\"}\n{\"ok\":\"be "
              "kind\"}\n{\"err\":\"Profile not found\"}\n"
              "{\"ok\":\"User profile saved\"}\n{\"ok\":\"me\"}\n");
}

}  // namespace
}  // namespace qv
