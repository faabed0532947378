// The chat-service guild count and channel list against the fake peer, with
// the credentials in the session's real Secret Service (the test script runs
// the suites in a private session bus with an unlocked keyring).
#include <gtest/gtest.h>

#include <random>

#include "platform/credential_store.hpp"
#include "platform/env.hpp"
#include "settings/skill_credentials.hpp"
#include "tools/support/fake_widget_peer.hpp"
#include "tools/support/test_env.hpp"
#include "tools/support/test_tls.hpp"
#include "widgets/widget_invoke.hpp"

namespace qv::widgets {
namespace {

using nlohmann::json;
using testing::FakeWidgetPeer;

// The site in both User-Agent texts is the one SetUp puts in DRAVIK_PRODUCT_SITE; change them
// together.
const std::string kUa = "Quorvel (https://quorvel.test, 1.0)";
const std::string kChannelsUa = "Quorvel-Zera (https://quorvel.test, 1.0)";
const std::string kNoToken = "DISCORD_BOT_TOKEN is not set in Settings \u2192 Social Media \u2192 Discord";
const std::string kNoGuild = "DISCORD_GUILD_ID is not set in Settings \u2192 Social Media \u2192 Discord";
// The message says `server_id` although the argument is passed as `serverId`.
const std::string kGuildIdText = "server_id must be the guild's numeric id (digits 0 to 9 only)";

// The keyring is shared with whatever else runs in the session, so isolation rests on a random
// business id in the entry names and on removing each recorded entry afterwards. Config and
// environment are separate for each test through `home` and `env`.
class DiscordWidgets : public ::testing::Test {
  protected:
    // The host is unset here, so a test reaches a peer only after it calls point_at. Tests of the
    // unset host rely on this.
    void SetUp() override {
        if (!platform::get_env("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no session bus: run through scripts/run-in-session.sh";
        env.set("DRAVIK_WIDGET_CA_FILE", testing::test_tls().ca_cert.string());
        env.set("DRAVIK_PRODUCT_SITE", "https://quorvel.test");
        env.unset("DRAVIK_DISCORD_API_HOST");
        std::random_device rd;
        // Entry names contain this id, so two runs in the same keyring do not read each other's
        // credentials.
        business = "biz" + std::to_string(rd()) + std::to_string(rd());
        set_config({{"activeBusinessId", business}});
    }
    // This also runs after a skip, when `written` is empty and the store is not touched. Results
    // are ignored because a key stored twice is listed twice, and its second removal may find
    // nothing.
    void TearDown() override {
        for (const auto& entry : written) (void)platform::credential_store()->remove("quorvel", entry);
    }
    void point_at(const FakeWidgetPeer& peer) { env.set("DRAVIK_DISCORD_API_HOST", peer.host()); }
    // The JSON given is the whole content of config.json, so a caller that adds a key must pass
    // `activeBusinessId` again.
    void set_config(const json& config) {
        testing::write_file(home.data_dir() / "config.json", config.dump());
    }
    // Stored as the settings page stores it: for the active business.
    void store(const std::string& key, const std::string& value) {
        auto saved = settings::save_skill_credentials(key, value, business);
        ASSERT_TRUE(saved) << saved.error();
        // This name must match the one save_skill_credentials writes under, or TearDown leaves the
        // entry in the keyring. It is recorded after the assertion, so a failed save is not
        // listed.
        written.push_back("skill_cred_business_" + business + "_" + key);
    }
    // Takes the full entry name, which store cannot do because it ties the key to the business.
    // That is what a token from before businesses needs.
    void store_entry(const std::string& entry, const std::string& value) {
        ASSERT_TRUE(platform::credential_store()->write("quorvel", entry, value));
        written.push_back(entry);
    }
    testing::TempHome home;
    testing::EnvOverride env;
    std::string business;
    std::vector<std::string> written;
};

// Both cases must lead to the same request and the same answer; the token in the Authorization
// header is the one difference. The given token wins over the stored one, and each is sent
// trimmed.
TEST_F(DiscordWidgets, BotPathWithTheGivenOrTheStoredToken) {
    const std::string path = "/api/v10/guilds/123456?with_counts=true";
    FakeWidgetPeer peer(json{{path, {{"status", 200}, {"body", R"({"approximate_member_count":1500,"id":"1"})"}}}});
    point_at(peer);
    // Stored with blanks on both sides, so the second case can show that they are gone when the
    // header is built.
    store("DISCORD_BOT_TOKEN", "  stored-token \t");
    const struct {
        json args;
        std::string authorization;
    } cases[] = {
        {{{"serverId", " 123456 "}, {"botToken", " given.token "}}, "Bot given.token"},
        // A blank token reads the stored one, sent without its blanks.
        {{{"serverId", "123456"}, {"botToken", " \u3000 "}}, "Bot stored-token"},
    };
    for (const auto& c : cases) {
        Reply r = invoke("discord_guild_count", c.args);
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.text, R"({"count":1500,"label":"Members"})");
        auto req = peer.next_request();
        ASSERT_TRUE(req);
        EXPECT_EQ((*req)["method"], "GET");
        EXPECT_EQ((*req)["path"], path);
        // Besides their values, the order of the two headers is checked.
        EXPECT_EQ(ours_in_order(testing::header_names(*req), {"Authorization", "User-Agent"}),
                  (std::vector<std::string>{"Authorization", "User-Agent"}));
        EXPECT_EQ(testing::header_value(*req, "Authorization"), c.authorization);
        EXPECT_EQ(testing::header_value(*req, "User-Agent"), kUa);
    }
}

// With a blank token and none stored, the command asks the public widget endpoint instead and
// labels the count Online, not Members.
TEST_F(DiscordWidgets, WidgetPathWhenNoTokenIsAtHand) {
    // A missing or negative presence_count becomes 0 and is no error. Guild 45 answers 403 with a
    // 4 MiB body that is held back, so its expected error has to come from the status alone. Guild
    // 47 is cut short on a 200, where the body is needed, and is a read failure.
    FakeWidgetPeer peer(json{
        {"/api/guilds/42/widget.json", {{"status", 200}, {"body", R"({"presence_count":17,"name":"g"})"}}},
        {"/api/guilds/43/widget.json", {{"status", 200}, {"body", R"({"name":"g"})"}}},
        {"/api/guilds/44/widget.json", {{"status", 200}, {"body", R"({"presence_count":-4})"}}},
        {"/api/guilds/45/widget.json", {{"status", 403}, {"body", repeat("x", 4 << 20)}, {"hold_body", true}}},
        {"/api/guilds/46/widget.json", {{"status", 200}, {"body", "{"}}},
        {"/api/guilds/47/widget.json", {{"status", 200}, {"body", "{\"pre"}, {"cut_body", true}}},
    });
    point_at(peer);
    // Nothing stored for the active business, nor before businesses.
    const std::pair<std::string, std::string> cases[] = {
        {"42", R"({"count":17,"label":"Online"})"},
        {"43", R"({"count":0,"label":"Online"})"},
        {"44", R"({"count":0,"label":"Online"})"},
        {"45", "!Discord widget HTTP 403 (server widget may be disabled)"},
        {"46", "!Parse failed: *"},
        {"47", "!Read failed: *"},
    };
    // An expected text that starts with "!" is an error, and a "*" at its end means that only the
    // part before it must match.
    for (const auto& [id, expected] : cases) {
        Reply r = invoke("discord_guild_count", {{"serverId", id}, {"botToken", ""}});
        expect_outcome(r, expected, id);
        auto req = peer.next_request();
        ASSERT_TRUE(req) << id;
        EXPECT_EQ((*req)["path"], "/api/guilds/" + id + "/widget.json");
        // No token is at hand here, so the header must be absent, not empty.
        EXPECT_FALSE(testing::header_value(*req, "Authorization")) << id;
        EXPECT_EQ(testing::header_value(*req, "User-Agent"), kUa);
    }
}

// Once a token is given, whatever goes wrong on the bot path is reported as a bot error. A zero
// count is a valid answer, while a count that is text or a fraction is treated as missing.
TEST_F(DiscordWidgets, BotReplyRulesNeverFallBackToTheWidget) {
    // The quoted body in the error is cut at 200 characters, not bytes. The opening `{"name":"`
    // takes 9 of them, which leaves room for 191 of the two-byte letters.
    const std::string long_body = R"({"name":")" + repeat("\u00e9", 300) + R"("})";
    struct Case {
        const char* what;
        int status;
        std::string body;
        bool cut = false;
        std::string expected;  // the answer, or "!" and the error ("*" at the end: a prefix)
    } cases[] = {
        {"count", 200, R"({"approximate_member_count":0})", false, R"({"count":0,"label":"Members"})"},
        {"401", 401, R"({"message":"401: Unauthorized"})", false,
         R"(!Discord bot HTTP 401: {"message":"401: Unauthorized"})"},
        {"500 long", 500, repeat("\u00e9", 250), false, "!Discord bot HTTP 500: " + repeat("\u00e9", 200)},
        {"absent", 200, long_body, false,
         "!Discord bot response missing approximate_member_count: " + long_body.substr(0, 9) +
             repeat("\u00e9", 191)},
        {"text", 200, R"({"approximate_member_count":"5"})", false,
         R"(!Discord bot response missing approximate_member_count: {"approximate_member_count":"5"})"},
        {"fraction", 200, R"({"approximate_member_count":5.5})", false,
         R"(!Discord bot response missing approximate_member_count: {"approximate_member_count":5.5})"},
        {"not JSON", 200, "<html>", false, "!Discord bot parse failed: *"},
        // The body is read before the status is looked at.
        {"cut on 401", 401, "{\"mess", true, "!Discord bot read failed: *"},
    };
    // All cases ask for the same path, so the replies are listed in the order of the cases. A case
    // that sent no request, or two, would shift the replies of those after it.
    json replies = json::array();
    for (const auto& c : cases)
        replies.push_back({{"status", c.status}, {"body", c.body}, {"cut_body", c.cut}});
    FakeWidgetPeer peer(json{{"/api/v10/guilds/9?with_counts=true", replies}});
    point_at(peer);
    for (const auto& c : cases) {
        Reply r = invoke("discord_guild_count", {{"serverId", "9"}, {"botToken", "tok"}});
        expect_outcome(r, c.expected, c.what);
        auto req = peer.next_request();
        ASSERT_TRUE(req) << c.what;
        EXPECT_EQ((*req)["path"], "/api/v10/guilds/9?with_counts=true") << c.what;
    }
    // The loop has taken one request per case off the peer, so anything still arriving would be an
    // extra call.
    EXPECT_FALSE(peer.next_request(std::chrono::milliseconds(200))) << "the widget was tried";
}

// The stored token matters for the rows with an empty `botToken`: they would otherwise take the
// widget path. The id is checked on its own, whichever token would be used, and only ASCII digits
// pass; the Arabic-Indic ones are refused.
TEST_F(DiscordWidgets, GuildCountRefusals) {
    FakeWidgetPeer peer(json::object());
    point_at(peer);
    store("DISCORD_BOT_TOKEN", "stored");
    struct Case {
        const char* what;
        json args;
        std::string error;  // exact, or a prefix after "*"
        bool unset_host = false;
    } cases[] = {
        {"blank server, token given", {{"serverId", " \t"}, {"botToken", "t"}}, "server_id required"},
        {"blank server, stored token", {{"serverId", ""}, {"botToken", ""}}, "server_id required"},
        {"path climbing", {{"serverId", "1/../../users/@me"}, {"botToken", ""}}, kGuildIdText},
        {"query", {{"serverId", "1?x=1"}, {"botToken", "t"}}, kGuildIdText},
        {"letters", {{"serverId", "abc"}, {"botToken", ""}}, kGuildIdText},
        {"other digits", {{"serverId", "\u0661\u0662"}, {"botToken", ""}}, kGuildIdText},
        {"serverId missing", {{"botToken", "t"}}, "*invalid args `serverId`"},
        {"botToken not text", {{"serverId", "1"}, {"botToken", 5}}, "*invalid args `botToken`"},
        {"host unset, bot", {{"serverId", "1"}, {"botToken", "t"}},
         "Discord bot fetch failed: DRAVIK_DISCORD_API_HOST is not set; set it to the service's host name", true},
    };
    for (const auto& c : cases) {
        // Set again for each row, because a row with `unset_host` takes the host away. The unset
        // has to follow this line.
        point_at(peer);
        if (c.unset_host) env.unset("DRAVIK_DISCORD_API_HOST");
        Reply r = invoke("discord_guild_count", c.args);
        ASSERT_FALSE(r.ok) << c.what;
        // The star stands at the front in this table. Searching backwards from position 0 can
        // match only at the start, so this tests for a prefix.
        if (c.error[0] == '*')
            EXPECT_EQ(r.error().rfind(c.error.substr(1), 0), 0u) << c.what << ": " << r.error();
        else
            EXPECT_EQ(r.error(), c.error) << c.what;
    }
    EXPECT_FALSE(peer.next_request(std::chrono::milliseconds(300))) << "a refused call reached the peer";
}

// The same arguments are used twice. The first call finds no token and fails on the widget path;
// after the old-style token is stored and assigned to the active business, the second takes the
// bot path and answers with Members.
TEST_F(DiscordWidgets, LegacyTokenFallbackAndTheWidgetHostText) {
    FakeWidgetPeer peer(json{{"/api/v10/guilds/7?with_counts=true",
                              {{"status", 200}, {"body", R"({"approximate_member_count":3})"}}}});
    // No host and nothing stored: the widget path's sentence.
    Reply none = invoke("discord_guild_count", {{"serverId", "7"}, {"botToken", ""}});
    EXPECT_EQ(none.error(),
              "Discord widget fetch failed: DRAVIK_DISCORD_API_HOST is not set; set it to the service's host name");
    // A token saved before businesses serves the business it was moved to.
    point_at(peer);
    // This entry name has no business in it and is therefore the same in every run, so its removal
    // in TearDown matters more than for the random names.
    store_entry("skill_cred_DISCORD_BOT_TOKEN", "legacy-token");
    // Both keys name the same business: the one that is active and the one that the old
    // credentials belong to.
    set_config({{"activeBusinessId", business}, {"legacySocialCredentialBusinessId", business}});
    Reply r = invoke("discord_guild_count", {{"serverId", "7"}, {"botToken", ""}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, R"({"count":3,"label":"Members"})");
    auto req = peer.next_request();
    ASSERT_TRUE(req);
    EXPECT_EQ(testing::header_value(*req, "Authorization"), "Bot legacy-token");
}

// The token is checked before the guild id: with neither stored, or with the id alone, the error
// names the token. The id is named once a token is there.
TEST_F(DiscordWidgets, ChannelsReadTheCredentialsOnEveryCall) {
    const std::string channels = R"([{"name":"general","id":"5","type":0},{"name":"b","id":"6","type":2}])";
    FakeWidgetPeer peer(json{
        {"/api/v10/guilds/777/channels", {{"status", 200}, {"body", channels}}},
        {"/api/v10/guilds/888/channels", {{"status", 200}, {"body", " [ ] "}}},
    });
    point_at(peer);
    EXPECT_EQ(invoke("discord_list_channels", json::object()).error(), kNoToken);
    store("DISCORD_GUILD_ID", "777");
    EXPECT_EQ(invoke("discord_list_channels", json::object()).error(), kNoToken);
    // An empty stored value counts as not set, which the kNoGuild answer below relies on.
    store("DISCORD_GUILD_ID", "");
    store("DISCORD_BOT_TOKEN", "tok-1");
    EXPECT_EQ(invoke("discord_list_channels", json::object()).error(), kNoGuild);
    EXPECT_FALSE(peer.next_request(std::chrono::milliseconds(200)));

    // Saved between two calls: the second uses it.
    store("DISCORD_GUILD_ID", "777");
    // An argument the command does not know is ignored and causes no error.
    Reply first = invoke("discord_list_channels", {{"ignored", 1}});
    ASSERT_TRUE(first.ok) << first.text;
    // The members come as name, id, type. A plain nlohmann::json object would sort them by key and
    // put id first, so this comparison also guards the order of members.
    EXPECT_EQ(first.text, channels) << "the service's order and members, unchanged";
    auto req = peer.next_request();
    ASSERT_TRUE(req);
    EXPECT_EQ((*req)["method"], "GET");
    EXPECT_EQ((*req)["path"], "/api/v10/guilds/777/channels");
    EXPECT_EQ(ours_in_order(testing::header_names(*req), {"Authorization", "User-Agent"}),
              (std::vector<std::string>{"Authorization", "User-Agent"}));
    EXPECT_EQ(testing::header_value(*req, "Authorization"), "Bot tok-1");
    EXPECT_EQ(testing::header_value(*req, "User-Agent"), kChannelsUa);

    store("DISCORD_BOT_TOKEN", " tok-2");
    store("DISCORD_GUILD_ID", "888");
    Reply second = invoke("discord_list_channels", json::object());
    ASSERT_TRUE(second.ok) << second.text;
    // The blanks of the reply ` [ ] ` are gone: order is kept, but spacing is not.
    EXPECT_EQ(second.text, "[]");
    req = peer.next_request();
    ASSERT_TRUE(req);
    EXPECT_EQ((*req)["path"], "/api/v10/guilds/888/channels");
    // The header is "Bot", a blank, then the stored value with its own leading blank, hence two
    // blanks.
    EXPECT_EQ(testing::header_value(*req, "Authorization"), "Bot  tok-2") << "used as stored, not trimmed";

    // Another business sees none of it.
    set_config({{"activeBusinessId", business + "-other"}});
    // The entries carry the first business's id in their names, so after the switch the token is
    // missing again.
    EXPECT_EQ(invoke("discord_list_channels", json::object()).error(), kNoToken);
}

// The four replies are used up in order by the first loop. Error bodies are cut to 200 characters,
// so the 201 letters of the 403 reply lose one.
TEST_F(DiscordWidgets, ChannelsReplyRulesAndTheMends) {
    FakeWidgetPeer peer(json{
        {"/api/v10/guilds/1/channels",
         json::array({{{"status", 401}, {"body", R"({"message":"401: Unauthorized","code":0})"}},
                      {{"status", 403}, {"body", repeat("\u00e9", 201)}},
                      {{"status", 200}, {"body", "nope"}},
                      {{"status", 200}, {"body", "[{\"id"}, {"cut_body", true}}})},
    });
    point_at(peer);
    // One blank is a token: it is sent, and the service's refusal comes back.
    store("DISCORD_BOT_TOKEN", " ");
    store("DISCORD_GUILD_ID", "1");
    const std::string expected[] = {
        R"(Discord 401: {"message":"401: Unauthorized","code":0})",
        "Discord 403: " + repeat("\u00e9", 200),
        "Parse failed: *",
        "Read failed: *",
    };
    // Here the star stands at the end, and the text before it is compared as a prefix.
    for (const auto& e : expected) {
        Reply r = invoke("discord_list_channels", json::object());
        if (e.back() == '*')
            EXPECT_EQ(r.error().rfind(e.substr(0, e.size() - 1), 0), 0u) << r.error();
        else
            EXPECT_EQ(r.error(), e);
        auto req = peer.next_request();
        ASSERT_TRUE(req);
        EXPECT_EQ((*req)["path"], "/api/v10/guilds/1/channels");
        // The peer trims the header value: "Bot" and the blank arrived.
        EXPECT_EQ(testing::header_value(*req, "Authorization").value_or("").rfind("Bot", 0), 0u);
    }

    // A stored guild id that is not a snowflake never takes the token anywhere.
    store("DISCORD_BOT_TOKEN", "secret");
    // The id with a leading blank is refused, not trimmed, unlike the `serverId` argument of the
    // guild count, which accepts blanks around the digits.
    for (const std::string id : {"1/../../users/@me", " 1", "1?x", "1#"}) {
        store("DISCORD_GUILD_ID", id);
        EXPECT_EQ(invoke("discord_list_channels", json::object()).error(),
                  "DISCORD_GUILD_ID must be the guild's numeric id (digits 0 to 9 only); correct it in "
                  "Settings \u2192 Social Media \u2192 Discord")
            << id;
    }
    env.unset("DRAVIK_DISCORD_API_HOST");
    // A valid id is needed again, or the id check would answer before the missing host is noticed.
    store("DISCORD_GUILD_ID", "1");
    EXPECT_EQ(invoke("discord_list_channels", json::object()).error(),
              "Discord request failed: DRAVIK_DISCORD_API_HOST is not set; set it to the service's host name");
    // Covers the four refused ids and the call without a host: none of the five may have sent a
    // request.
    EXPECT_FALSE(peer.next_request(std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace qv::widgets
