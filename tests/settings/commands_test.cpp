// The settings commands through the real router, each run in a private
// session with its own unlocked keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "settings/pin_hash.hpp"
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
    // The list holds pairs of a command and its arguments. Each pair gives one reply, in the same
    // order.
    auto r = invoke_in_session(
        home, {"save_config", R"({"config":{"aiName":"Ava","apiKey":"sk-test","voiceSpeed":1.1}})",
               "get_config", "{}", "get_provider_key", R"({"provider":"openai"})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto out = replies(r);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0], json({{"ok", "Config saved successfully"}}));
    auto text = read_file(config_file(home));
    // Neither the key nor its member name may reach the file; get_config below puts the key back
    // into its answer.
    EXPECT_EQ(text.find("sk-test"), std::string::npos) << text;
    EXPECT_EQ(text.find("apiKey"), std::string::npos);
    // The speed is kept as a 32-bit float: the one nearest to 1.1 is 1.100000023841858 when
    // written as a double. The closing brace in the pattern also shows that it is the last member.
    EXPECT_NE(text.find("\n  \"voiceSpeed\": 1.100000023841858\n}"), std::string::npos) << text;
    ASSERT_TRUE(out[1].contains("ok")) << out[1];
    EXPECT_EQ(out[1]["ok"]["apiKey"], "sk-test");
    EXPECT_EQ(out[1]["ok"]["aiName"], "Ava");
    // Was not in the saved config, so get_config fills in a default.
    EXPECT_EQ(out[1]["ok"]["voiceId"], "en-US-ChristopherNeural");
    EXPECT_EQ(out[2], json({{"ok", ""}}));
}

// A hand edit left one trailing comma: every writer of a settings file
// refuses, names the file and the fault's place, and leaves every byte; the
// PIN stays checked. Small and large files: the size guard must not be what
// keeps them.
TEST(SettingsCommands, EveryWriterLeavesAConfigThatDoesNotParseAsItIs) {
    // 4 is the lowest cost bcrypt allows and keeps the test quick; set_pin itself uses 12.
    auto hash = settings::bcrypt_hash("4321", 4);
    ASSERT_TRUE(hash) << hash.error();
    const std::string small =
        "{\n  \"pinHash\": \"" + *hash + "\",\n  \"providerKeys\": [\"openai\"],\n}\n";
    const std::string large =
        "{\n  \"aiName\": \"Ava\",\n  \"llmModel\": \"m-large\",\n"
        "  \"llmProvider\": \"anthropic\",\n  \"notes\": \"" +
        std::string(200, 'n') + "\",\n  \"pinHash\": \"" + *hash +
        "\",\n  \"providerKeys\": [\"openai\", \"anthropic\"],\n}\n";
    // Most commands answer with the bare refusal; save_config puts its own words in front of it.
    struct Row {
        const char* command;
        const char* args;
        const char* prefix;  // before the refusal; "" for the bare refusal
    };
    // Every command that writes config.json.
    const Row writers[] = {
        {"save_config", R"({"config":{"aiName":"New","llmProvider":"openai"}})",
         "Failed to write config file: "},
        {"set_pin", R"({"pin":"1111"})", ""},
        {"clear_pin", "{}", ""},
        {"save_provider_key", R"({"provider":"xai","key":"sk-x"})", ""},
        {"save_provider_key", R"({"provider":"openai","key":""})", ""},
        {"delete_provider_key", R"({"provider":"openai"})", ""},
        {"tunnel_save_named_public_url", R"({"publicUrl":"host.test"})", ""},
        {"tunnel_start", "{}", ""},
        {"tunnel_stop", "{}", ""},
        {"set_active_business", R"({"businessId":"b"})", ""},
        {"save_mcp_servers", R"({"servers":[]})", ""},
        {"save_skill_cred", R"({"key":"WEATHER_API_KEY","value":"v"})", ""},
        {"delete_skill_cred", R"({"key":"WEATHER_API_KEY"})", ""},
    };
    for (const std::string& text : {small, large}) {
        SCOPED_TRACE(text.size());
        TempHome home;
        const auto file = config_file(home);
        write_file(file, text);
        // The text ends in a newline and the closing brace stands alone on the last line, so the
        // number of newlines is the number of that line: 4 for the small text, 8 for the large
        // one. The parser reports the trailing comma there, at the brace, and not where the comma
        // is.
        const auto fault_line = std::to_string(std::count(text.begin(), text.end(), '\n'));
        const std::string refusal = "Config safety: refusing to replace " + file.string() +
                                    ", which does not parse as JSON (trailing comma at line " +
                                    fault_line + " column 1)";
        std::vector<std::string> calls;
        for (const auto& w : writers) calls.insert(calls.end(), {w.command, w.args});
        // Readers that move old secrets out of the file, the text writers
        // beside it, and the PIN: wrong, right, and whether one is set.
        calls.insert(
            calls.end(),
            {"get_config", "{}", "get_image_provider_settings", "{}", "save_personality",
             R"({"content":"be kind"})", "save_user_profile", R"({"content":"me"})", "verify_pin",
             R"({"pin":"1111"})", "verify_pin", R"({"pin":"4321"})", "has_pin", "{}"});
        // The writers come first and all calls share one home, so a writer that changed the file
        // would also spoil the answers of the readers and the comparison at the end.
        auto r = invoke_in_session(home, calls);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto out = replies(r);
        const size_t n = std::size(writers);
        // The readers and text writers add seven replies after those of the writers, at n to n +
        // 6.
        ASSERT_EQ(out.size(), n + 7) << r.out;
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(out[i], json({{"err", writers[i].prefix + refusal}})) << writers[i].command;
        const std::string fault = "trailing comma at line " + fault_line + " column 1";
        EXPECT_EQ(out[n], json({{"err", "Failed to parse config: " + fault}}));
        EXPECT_EQ(out[n + 1], json({{"err", "Saved image settings could not be parsed"}}));
        EXPECT_EQ(out[n + 2], json({{"ok", "Personality saved"}}));
        EXPECT_EQ(out[n + 3], json({{"ok", "User profile saved"}}));
        // With the file unreadable the check gives the fault for both PINs, not true or false, so
        // even the right PIN does not unlock.
        EXPECT_EQ(out[n + 4], json({{"err", fault}})) << "a wrong PIN is never accepted";
        EXPECT_EQ(out[n + 5], json({{"err", fault}}));
        EXPECT_EQ(out[n + 6], json({{"ok", true}})) << "the page stays locked";
        EXPECT_EQ(read_file(file), text);
        // The refusal comes before the backup step as well: no copy of the broken file is left
        // beside it.
        EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "config.json.bak"));
    }
}

// Several copies of the program at once, each saving the key of another
// provider: every one stays listed.
TEST(SettingsCommands, ProvidersSavedFromManyProcessesAtOnceAreAllKept) {
    TempHome home;
    constexpr int kProcesses = 20;
    const auto outputs = home.path() / "out";
    std::filesystem::create_directories(outputs);
    // In the script $1 is the program, $2 the number of processes and $3 the output folder; "many"
    // only fills $0. Each copy runs in the background, so their reads and writes of the one config
    // file overlap, and an update made from an old copy of the list would lose a provider.
    const std::string script =
        "for i in $(seq 0 $(($2 - 1))); do\n"
        "  \"$1\" save_provider_key \"{\\\"provider\\\":\\\"p$i\\\",\\\"key\\\":\\\"k$i\\\"}\" "
        "> \"$3/$i\" 2>&1 &\n"
        "done\n"
        "wait\n";
    auto r = testing::run_in_session(home, {"bash", "-c", script, "many", QV_INVOKE,
                                            std::to_string(kProcesses), outputs.string()});
    // A bare wait returns 0 whatever the copies returned, so this shows only that the script ran.
    // The reply files below show how each copy fared.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::set<std::string> expected;
    for (int i = 0; i < kProcesses; ++i) {
        expected.insert("p" + std::to_string(i));
        EXPECT_EQ(read_file(outputs / std::to_string(i)), "{\"ok\":null}\n") << i;
    }
    auto stored = json::parse(read_file(config_file(home)))["providerKeys"];
    ASSERT_TRUE(stored.is_array()) << stored;
    // The set compared next would hide a provider listed twice, so the length of the array is
    // checked too.
    EXPECT_EQ(stored.size(), static_cast<size_t>(kProcesses)) << stored;
    EXPECT_EQ(stored.get<std::set<std::string>>(), expected);
}

TEST(SettingsCommands, PinCycle) {
    TempHome home;
    // "43210" begins with the right PIN and must still fail. After clear_pin there is nothing to
    // compare with, and verify_pin answers true for any PIN, here "x".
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
    // The version 2b, the cost 12, then 53 characters: 22 of salt and 31 of hash.
    EXPECT_TRUE(std::regex_search(hash, std::regex(R"(^\$2b\$12\$[./A-Za-z0-9]{53}$)"))) << hash;
}

TEST(SettingsCommands, ArgumentsAreDecodedByTheRouter) {
    TempHome home;
    auto r =
        invoke_in_session(home, {"save_config", R"({"config":"x"})", "save_config", "{}", "set_pin",
                                 R"({"pin":5})", "read_preset_personality", R"({"name":"../x"})"});
    // The exit code is 0 although all four calls are refused: a refusal is a reply, not a failure
    // of the program.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto out = replies(r);
    ASSERT_EQ(out.size(), 4u) << r.out;
    EXPECT_EQ(out[0]["err"],
              "invalid args `config` for command `save_config`: invalid type: string \"x\", "
              "expected struct Config");
    // An absent argument and one of the wrong type share the same opening but differ in the reason
    // after it.
    EXPECT_EQ(out[1]["err"],
              "invalid args `config` for command `save_config`: command save_config missing "
              "required key config");
    EXPECT_EQ(
        out[2]["err"],
        "invalid args `pin` for command `set_pin`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(out[3]["err"], "Invalid preset name");
    // The refused calls stop before anything is written, so no config file comes into being.
    EXPECT_FALSE(std::filesystem::exists(config_file(home)));
}

TEST(SettingsCommands, PersonalityAndProfile) {
    TempHome home;
    // Before anything is saved the two texts differ: a missing personality is an empty text, a
    // missing profile is an error. A caller has to handle both.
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
