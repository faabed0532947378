// Provider keys, provider lists, skill credentials and the bridge token file.
#include <gtest/gtest.h>

#include "backend/provider_keys.hpp"
#include "platform/env.hpp"
#include "settings/bridge_token.hpp"
#include "settings/provider_env.hpp"
#include "settings/provider_lists.hpp"
#include "settings/settings_support.hpp"
#include "settings/skill_credentials.hpp"

namespace qv::settings {
namespace {

using nlohmann::json;

// googletest builds a new fixture for each test, so the home and the store start fresh every time,
// but rows looped over inside one test share them.
class CredentialPiecesTest : public ::testing::Test {
  protected:
    void write_config(const json& value) { testing::write_file(testing::config_file(home_), value.dump()); }
    json config() { return json::parse(testing::read_file(testing::config_file(home_))); }
    // The ASSERT leaves only this helper on failure; the calling test is marked as failed but runs
    // on.
    void put(const std::string& entry, const std::string& text) {
        ASSERT_TRUE(credentials_.store().write("quorvel", entry, text));
    }
    platform::EnvList provider_env() {
        // Starting from an empty list means the result holds just what the call added, nothing
        // inherited from the process.
        platform::EnvList env;
        backend::apply_llm_provider_env(env);
        return env;
    }

    testing::TempHome home_;
    testing::MemoryCredentials credentials_;
};

TEST_F(CredentialPiecesTest, ProviderKeysFollowTheirSources) {
    struct Case {
        json config;
        std::vector<std::pair<std::string, std::string>> entries;
        platform::EnvList expected;
    };
    // The old shared api_key only serves the active provider, and a provider's own key wins over
    // it: with both present, OPENAI_API_KEY is "own". Google has two variables, so "own" fills one
    // and "old" the other. Without an llmProvider member the old key goes to Anthropic, but with
    // an empty one it goes nowhere. An own key that providerKeys does not list is ignored.
    const std::vector<Case> cases = {
        {{{"llmProvider", "openai"}, {"providerKeys", {"openai"}}, {"oauthProviders", {"openai"}}},
         {{"api_key_openai", "own"}, {"api_key", "old"}},
         {"OPENAI_API_KEY=own"}},
        {{{"llmProvider", "google"}, {"providerKeys", {"google"}}},
         {{"api_key_google", "own"}, {"api_key", "old"}},
         {"GOOGLE_API_KEY=own", "GEMINI_API_KEY=old"}},
        {json::object(), {{"api_key", "old"}}, {"ANTHROPIC_API_KEY=old"}},
        {{{"llmProvider", ""}}, {{"api_key", "old"}}, {}},
        {{{"llmProvider", "ollama"}}, {{"api_key", "old"}}, {}},
        {{{"providerKeys", json::array()}}, {{"api_key_mistral", "unlisted"}}, {}},
        {{{"providerKeys", {"mistral"}}}, {}, {}},  // deleted entry, no verified account
    };
    for (const auto& c : cases) {
        (void)credentials_.store().remove("quorvel", "api_key");
        write_config(c.config);
        for (const auto& [entry, text] : c.entries) put(entry, text);
        EXPECT_EQ(provider_env(), c.expected) << c.config.dump();
        // The rows share one store, so a key left behind here could turn up in the next row's
        // environment.
        for (const auto& [entry, text] : c.entries) (void)credentials_.store().remove("quorvel", entry);
    }
}

TEST_F(CredentialPiecesTest, SavingAndListingProviderKeys) {
    // A value of the wrong type is treated as an empty list and replaced by a real one on the
    // first save.
    write_config({{"providerKeys", "not a list"}});
    ASSERT_TRUE(save_provider_key("anthropic", "k1"));
    // The second save replaces the stored key but must not list the provider twice.
    ASSERT_TRUE(save_provider_key("anthropic", "k2"));
    EXPECT_EQ(config()["providerKeys"], json({"anthropic"}));
    EXPECT_EQ(credentials_.entry("api_key_anthropic"), "k2");
    // Saving an empty key acts as a delete, in the store and in the list; for a provider that was
    // never saved it still succeeds.
    ASSERT_TRUE(save_provider_key("anthropic", ""));
    EXPECT_EQ(config()["providerKeys"], json::array());
    EXPECT_EQ(credentials_.entry("api_key_anthropic"), "<none>");
    ASSERT_TRUE(save_provider_key("never", ""));

    write_config({{"providerKeys", {"a", 5, "b", "a"}}});
    // Items that are not text are skipped, while order and duplicates are kept as the file has
    // them.
    EXPECT_EQ(list_provider_keys(), (std::vector<std::string>{"a", "b", "a"}));

    testing::write_file(testing::config_file(home_), std::string(300, '{'));
    auto refused = save_provider_key("x", "secret-x");
    EXPECT_FALSE(refused);
    // The key goes into the store before the list is updated, so it is there even though the call
    // reports failure.
    EXPECT_EQ(credentials_.entry("api_key_x"), "secret-x");

    EXPECT_EQ(filter_oauth_provider_list({"anthropic", "openai-codex"}),
              std::vector<std::string>{"anthropic"});
}

TEST_F(CredentialPiecesTest, SkillCredentialsByBusiness) {
    // An empty activeBusinessId counts as none, so a social credential saved without a business
    // has no owner and is refused.
    write_config({{"activeBusinessId", ""}, {"skillCredKeys", "x"}});
    auto refused = save_skill_credentials("DISCORD_BOT_TOKEN", "t", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Select a business before saving its social connection.");
    ASSERT_TRUE(save_skill_credentials("DISCORD_BOT_TOKEN", "t1", "biz_1"));
    EXPECT_EQ(credentials_.entry("skill_cred_business_biz_1_DISCORD_BOT_TOKEN"), "t1");
    // Stands for an existing file that the next save has to delete.
    testing::write_file(home_.data_dir() / "live_creds.json", "{}");
    ASSERT_TRUE(save_skill_credentials("ELEVENLABS_API_KEY", "e", "biz_1"));
    // This key is not tied to a business, so the "biz_1" passed in does not become part of the
    // entry name.
    EXPECT_EQ(credentials_.entry("skill_cred_ELEVENLABS_API_KEY"), "e");
    EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "live_creds.json"));
    EXPECT_EQ(config()["skillCredKeys"], json({"DISCORD_BOT_TOKEN", "ELEVENLABS_API_KEY"}));

    put("skill_cred_TWITTER_X", "legacy");
    // An old entry without a business in its name is handed only to the business named here; "C"
    // and the empty id get nothing.
    write_config({{"legacySocialCredentialBusinessId", "B"}});
    EXPECT_EQ(read_skill_credential("TWITTER_X", "B"), "legacy");
    EXPECT_EQ(read_skill_credential("TWITTER_X", "C"), "");
    EXPECT_EQ(read_skill_credential("TWITTER_X", ""), "");
    // An entry for the business itself wins even when it is empty, so it hides the legacy value
    // instead of falling back to it.
    put("skill_cred_business_B_TWITTER_X", "");
    EXPECT_EQ(read_skill_credential("TWITTER_X", "B"), "");
    EXPECT_EQ(read_skill_credential("ELEVENLABS_API_KEY", "anything"), "e");

    for (std::string name : {"PATH", "HOME", "NODE_OPTIONS", "LD_PRELOAD", "QV_X", "BUNDLED_PYTHON",
                             "TUNNEL_TOKEN", "OPENAI_API_KEY", "GEMINI_API_KEY", "lower", "1A", ""})
        EXPECT_FALSE(is_settable_credential_env_name(name)) << name;
    EXPECT_TRUE(is_settable_credential_env_name("MY_TOOL_KEY"));
}

TEST_F(CredentialPiecesTest, BridgeTokenFileWinsOverTheProcessToken) {
    auto roaming = home_.path() / "roaming";
    std::filesystem::create_directories(roaming / ".dravik");
    auto saved = platform::get_env("APPDATA");
    // The token file is looked up below APPDATA, so the variable is pointed into the temporary
    // home and put back at the end.
    platform::set_env("APPDATA", roaming.string());
    struct Case {
        std::optional<std::string> file;
        std::string expected;
    };
    const std::string process = process_bridge_admin_token();
    // Trimming covers Unicode spaces such as U+00A0 and U+3000, and a file that is blank after it
    // falls back to the process token, as do invalid UTF-8 and a missing file. A byte order mark
    // is not a space, so it stays part of the token.
    const std::vector<Case> cases = {
        {"tok\n", "tok"},
        {" \t\n\u00a0\u3000", process},
        {"", process},
        {"\xef\xbb\xbftok ", "\xef\xbb\xbftok"},
        {"\xff\xfe", process},
        {std::nullopt, process},
    };
    for (const auto& c : cases) {
        auto file = roaming / ".dravik" / "bridge-admin-token";
        // Clears the previous row's file, without which the nullopt row would still find a token.
        std::filesystem::remove(file);
        if (c.file) testing::write_file(file, *c.file);
        auto token = read_bridge_admin_token();
        ASSERT_TRUE(token) << token.error();
        EXPECT_EQ(*token, c.expected);
    }
    EXPECT_EQ(appdata_dir(), roaming / ".dravik");
    if (saved) platform::set_env("APPDATA", *saved); else platform::unset_env("APPDATA");
}

}  // namespace
}  // namespace qv::settings
