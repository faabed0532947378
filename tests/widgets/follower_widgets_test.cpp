// The follower counts of the short-video, streaming and forum services
// through the router against the fake peer.
#include <gtest/gtest.h>

#include "tools/support/fake_widget_peer.hpp"
#include "tools/support/test_env.hpp"
#include "tools/support/test_tls.hpp"
#include "widgets/widget_invoke.hpp"

namespace qv::widgets {
namespace {

using nlohmann::json;
using testing::FakeWidgetPeer;

// Expected from the short-video and streaming commands; the forum command sends its own product
// name.
const std::string kBrowserUa =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Safari/537.36";
const std::string kClientId = "abcdefghijklmnopqrstuvwxyz0123";

// Builds the exact bytes expected in the POST. The login stands in a quoted query string that is
// itself inside a JSON string, so the quotes around it are escaped. For `bob` the middle reads
// `user(login: \"bob\")`.
std::string gql_body(const std::string& login) {
    return R"([{"query":"query { user(login: \")" + login +
           R"(\") { id followers { totalCount } } }"}])";
}

// One fake peer plays all three services and tells them apart by path. Settings and home folder
// are overridden per test, so the order of tests does not matter.
class FollowerWidgets : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("DRAVIK_WIDGET_CA_FILE", testing::test_tls().ca_cert.string());
        // Values from the surrounding environment are cleared, so a test that does not call
        // point_at starts with no host and no client id.
        for (const char* v : {"DRAVIK_TIKTOK_WEB_HOST", "DRAVIK_TWITCH_GQL_HOST", "DRAVIK_TWITCH_CLIENT_ID",
                              "DRAVIK_REDDIT_WEB_HOST"})
            env.unset(v);
    }
    void point_at(const FakeWidgetPeer& peer) {
        env.set("DRAVIK_TIKTOK_WEB_HOST", peer.host());
        env.set("DRAVIK_TWITCH_GQL_HOST", peer.host());
        // The streaming command needs a client id as well as a host, and refuses the call when
        // either is unset.
        env.set("DRAVIK_TWITCH_CLIENT_ID", kClientId);
        env.set("DRAVIK_REDDIT_WEB_HOST", peer.host());
    }
    testing::TempHome home;
    testing::EnvOverride env;
};

// Follows each username from its raw form to the path or body that reaches the peer. Blanks around
// it and leading at signs are dropped for all three services; what is left is percent-encoded into
// a path or, for the streaming service, put in lower case into the query.
TEST_F(FollowerWidgets, CleanUpRequestsAndHeaderOrder) {
    FakeWidgetPeer peer(json{
        {"/@Jo.Ann", {{"status", 200}, {"body", R"(<script>{"followerCount":12}</script>)"}}},
        {"/@a%20b%2F%3F", {{"status", 200}, {"body", R"("followerCount":3)"}}},
        {"/@u%2Fx", {{"status", 200}, {"body", R"("followerCount":4)"}}},
        {"/gql", {{"status", 200}, {"body", R"([{"data":{"user":{"id":"9","followers":{"totalCount":5}}}}])"}}},
        {"/user/Name/about.json", {{"status", 200}, {"body", R"({"data":{"total_karma":1}})"}}},
        {"/user/U%2FName/about.json", {{"status", 200}, {"body", R"({"data":{"total_karma":2}})"}}},
        {"/user/%40x/about.json", {{"status", 200}, {"body", R"({"data":{"total_karma":3}})"}}},
        {"/user/u/about.json", {{"status", 200}, {"body", R"({"data":{"total_karma":4}})"}}},
    });
    point_at(peer);
    // The forum rows show the order of the clean-up. ` @@u/u/Name ` loses blanks, at signs, then
    // each leading `u/`, leaving `Name`. The prefix is matched in lower case only, so `U/Name`
    // keeps it as `U%2FName`. At signs are not stripped again after the prefix, so `@u/@x` becomes
    // `%40x`.
    struct Case {
        std::string command, username;
        std::string path, body;  // what the peer must see
        std::string answer;
    } cases[] = {
        {"tiktok_public_follower_count", " \u3000@@Jo.Ann\t", "/@Jo.Ann", "", R"({"followers":12,"source":"ssr"})"},
        {"tiktok_public_follower_count", "@a b/?", "/@a%20b%2F%3F", "", R"({"followers":3,"source":"ssr"})"},
        {"tiktok_public_follower_count", "u/x", "/@u%2Fx", "", R"({"followers":4,"source":"ssr"})"},
        {"twitch_public_follower_count", "  @@MiXeD_Case9 ", "/gql", gql_body("mixed_case9"),
         R"({"followers":5,"source":"twitch-gql"})"},
        {"reddit_public_user_karma", " @@u/u/Name ", "/user/Name/about.json", "",
         R"({"followers":1,"source":"reddit-about-json","subscribers":0})"},
        {"reddit_public_user_karma", "U/Name", "/user/U%2FName/about.json", "",
         R"({"followers":2,"source":"reddit-about-json","subscribers":0})"},
        {"reddit_public_user_karma", "@u/@x", "/user/%40x/about.json", "",
         R"({"followers":3,"source":"reddit-about-json","subscribers":0})"},
        {"reddit_public_user_karma", "u/u/u", "/user/u/about.json", "",
         R"({"followers":4,"source":"reddit-about-json","subscribers":0})"},
    };
    for (const auto& c : cases) {
        const std::string what = c.command + " " + c.username;
        Reply r = invoke(c.command, {{"username", c.username}});
        ASSERT_TRUE(r.ok) << what << ": " << r.text;
        EXPECT_EQ(r.text, c.answer) << what;
        auto req = peer.next_request();
        ASSERT_TRUE(req) << what;
        EXPECT_EQ((*req)["path"], c.path) << what;
        // Empty for the two GET commands. For the POST it is compared byte for byte, so even a
        // change of spacing in the query fails here.
        EXPECT_EQ((*req)["body"], c.body) << what;
        const auto names = testing::header_names(*req);
        // These are public lookups, so no command may send credentials.
        EXPECT_FALSE(testing::header_value(*req, "Authorization")) << what;
        if (c.command == "tiktok_public_follower_count") {
            EXPECT_EQ((*req)["method"], "GET");
            // The order of the headers is part of what is checked, not just their presence.
            EXPECT_EQ(ours_in_order(names, {"User-Agent", "Accept", "Accept-Language"}),
                      (std::vector<std::string>{"User-Agent", "Accept", "Accept-Language"}));
            EXPECT_EQ(testing::header_value(*req, "User-Agent"), kBrowserUa);
            EXPECT_EQ(testing::header_value(*req, "Accept"),
                      "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
            EXPECT_EQ(testing::header_value(*req, "Accept-Language"), "en-US,en;q=0.9");
        } else if (c.command == "twitch_public_follower_count") {
            EXPECT_EQ((*req)["method"], "POST");
            EXPECT_EQ(ours_in_order(names, {"Client-ID", "Content-Type", "User-Agent"}),
                      (std::vector<std::string>{"Client-ID", "Content-Type", "User-Agent"}));
            EXPECT_EQ(testing::header_value(*req, "Client-ID"), kClientId);
            EXPECT_EQ(testing::header_value(*req, "Content-Type"), "application/json");
            EXPECT_EQ(testing::header_value(*req, "User-Agent"), kBrowserUa);
            // The login is pasted into the text, so the body is also parsed to show that the
            // result is still valid JSON.
            EXPECT_TRUE(json::accept((*req)["body"].get<std::string>()));
        } else {
            EXPECT_EQ((*req)["method"], "GET");
            EXPECT_EQ(testing::header_value(*req, "User-Agent"), "Quorvel/1.0 (follower-count widget)");
            EXPECT_EQ(testing::header_value(*req, "Accept"), "*/*");
        }
    }
}

// The count is taken from the page's text by looking for the quoted key, a colon and digits, with
// Unicode blanks allowed around the colon. The first match decides, and a quoted number does not
// match.
TEST_F(FollowerWidgets, ShortVideoPageRules) {
    struct Case {
        std::string user, html;
        std::string expected;  // the answer's text, or "!" and the error
    } cases[] = {
        {"zero", R"("followerCount":0)", R"({"followers":0,"source":"ssr"})"},
        {"blanks", "\"followerCount\" \u00a0:\t\u2003 77", R"({"followers":77,"source":"ssr"})"},
        {"earlier", R"("followerCount":5,"followerCount":9)", R"({"followers":5,"source":"ssr"})"},
        {"max", R"("followerCount":18446744073709551615)",
         R"({"followers":18446744073709551615,"source":"ssr"})"},
        {"quoted", R"({"followerCount":"12"})", "!Could not find follower count in @quoted TikTok profile HTML."},
        // Only the first match counts: Arabic-Indic digits match and do not parse.
        {"other_digits", "\"followerCount\":\u0663\u0664,\"followerCount\":4",
         "!Could not find follower count in @other_digits TikTok profile HTML."},
        {"overflow", R"("followerCount":18446744073709551616)",
         "!Could not find follower count in @overflow TikTok profile HTML."},
        {"none", "<html></html>", "!Could not find follower count in @none TikTok profile HTML."},
    };
    // Every user has a route of its own, so these cases do not depend on the order of requests.
    // The largest accepted count is 18446744073709551615, the top of an unsigned 64-bit integer;
    // one more is reported as not found.
    json routes = json::object();
    for (const auto& c : cases) routes["/@" + c.user] = {{"status", 200}, {"body", c.html}};
    FakeWidgetPeer peer(routes);
    point_at(peer);
    for (const auto& c : cases) {
        // The username is sent with an at sign, while the error text has exactly one, added after
        // the clean-up.
        Reply r = invoke("tiktok_public_follower_count", {{"username", "@" + c.user}});
        expect_outcome(r, c.expected, c.user);
    }
}

// Separates three failures: a reply that is no array, a user that is not there, and a user without
// a usable count. An empty array, or an element that is not an object, counts as a missing user.
TEST_F(FollowerWidgets, StreamingReplyRules) {
    // Left open on purpose: a case adds the value, four closing braces for followers, user, data
    // and the element, and the bracket of the array.
    const std::string user_with = R"([{"data":{"user":{"id":"1","followers":{"totalCount":)";
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::string expected;  // the answer's text, or "!" and the error ("*" at the end: a prefix)
    } cases[] = {
        {"count", 200, user_with + "321}}}}]", R"({"followers":321,"source":"twitch-gql"})"},
        {"zero", 200, user_with + "0}}}}]", R"({"followers":0,"source":"twitch-gql"})"},
        {"user null", 200, R"([{"data":{"user":null}}])", "!Twitch user 'caps_login' not found"},
        {"empty array", 200, "[]", "!Twitch user 'caps_login' not found"},
        {"no data", 200, R"([{"errors":[]}])", "!Twitch user 'caps_login' not found"},
        {"element not object", 200, "[5]", "!Twitch user 'caps_login' not found"},
        {"object", 200, R"({"data":{}})", "!Twitch response not an array"},
        {"fraction", 200, user_with + "12.5}}}}]", "!Twitch response missing followers.totalCount"},
        {"negative", 200, user_with + "-1}}}}]", "!Twitch response missing followers.totalCount"},
        {"text", 200, user_with + "\"3\"}}}}]", "!Twitch response missing followers.totalCount"},
        {"no followers", 200, R"([{"data":{"user":{"id":"1"}}}])", "!Twitch response missing followers.totalCount"},
        {"500 long", 500, repeat("\u00e9", 1000), "!Twitch HTTP 500: " + repeat("\u00e9", 300)},
        {"404 short", 404, "nope", "!Twitch HTTP 404: nope"},
        {"not JSON", 200, "<html>", "!Twitch parse failed: *"},
    };
    json replies = json::array();
    // All logins post to the same path, so the replies must stand in the order of the cases, with
    // one request for each.
    for (const auto& c : cases) replies.push_back({{"status", c.status}, {"body", c.body}});
    FakeWidgetPeer peer(json{{"/gql", replies}});
    point_at(peer);
    for (const auto& c : cases) {
        // Sent in mixed case; the errors quote `caps_login`, so they use the cleaned login. The
        // body in an HTTP error is cut to 300 characters, which the 1000 two-byte letters show.
        Reply r = invoke("twitch_public_follower_count", {{"username", "Caps_Login"}});
        expect_outcome(r, c.expected, c.what);
    }
}

// The karma is required and the subscriber count is optional. A null, negative or fractional
// subscriber count becomes 0 and the answer still succeeds, while karma given as text is an error.
// HTTP errors name the user and leave the body out.
TEST_F(FollowerWidgets, ForumReplyRules) {
    struct Case {
        std::string user;
        int status;
        std::string body;
        std::string expected;  // the answer's text, or "!" and the error ("*" at the end: a prefix)
    } cases[] = {
        {"karma", 200, R"({"data":{"total_karma":42}})",
         R"({"followers":42,"source":"reddit-about-json","subscribers":0})"},
        {"subs", 200, R"({"data":{"total_karma":7,"subreddit":{"subscribers":19}}})",
         R"({"followers":7,"source":"reddit-about-json","subscribers":19})"},
        {"subs_null", 200, R"({"data":{"total_karma":7,"subreddit":null}})",
         R"({"followers":7,"source":"reddit-about-json","subscribers":0})"},
        {"subs_negative", 200, R"({"data":{"total_karma":7,"subreddit":{"subscribers":-2}}})",
         R"({"followers":7,"source":"reddit-about-json","subscribers":0})"},
        {"subs_fraction", 200, R"({"data":{"total_karma":7,"subreddit":{"subscribers":2.5}}})",
         R"({"followers":7,"source":"reddit-about-json","subscribers":0})"},
        {"karma_text", 200, R"({"data":{"total_karma":"42"}})", "!Reddit response missing total_karma"},
        {"karma_absent", 200, R"({"data":{}})", "!Reddit response missing total_karma"},
        {"data_not_object", 200, R"({"data":3})", "!Reddit response missing total_karma"},
        {"no_data", 200, R"({"kind":"t2"})", "!Reddit response missing data"},
        {"array", 200, R"([{"data":{"total_karma":1}}])", "!Reddit response missing data"},
        {"bad_json", 200, "{", "!Reddit parse failed: *"},
        {"gone", 404, "not here", "!Reddit HTTP 404 for u/gone"},
        {"busy", 503, "", "!Reddit HTTP 503 for u/busy"},
    };
    json routes = json::object();
    // The user name doubles as the route and as the label of a failed case, so names in the table
    // must be unique.
    for (const auto& c : cases)
        routes["/user/" + c.user + "/about.json"] = {{"status", c.status}, {"body", c.body}};
    FakeWidgetPeer peer(routes);
    point_at(peer);
    for (const auto& c : cases) {
        Reply r = invoke("reddit_public_user_karma", {{"username", "u/" + c.user}});
        expect_outcome(r, c.expected, c.user);
    }
}

// The short-video and forum commands decide on the status alone: a body the
// peer never finishes is not waited for. The streaming command reads the
// body first, so a body cut short is a read failure even on an error status.
TEST_F(FollowerWidgets, StatusBeforeBodyAndBodyBeforeStatus) {
    const std::string big = repeat("x", 1 << 20);
    // Held bodies go with the error statuses that must be answered at once. Cut bodies go with
    // replies that have to be read: the streaming one has status 500, yet the error expected below
    // is a read failure and not HTTP 500.
    FakeWidgetPeer peer(json{
        {"/@big", {{"status", 404}, {"body", big}, {"hold_body", true}}},
        {"/user/big/about.json", {{"status", 403}, {"body", big}, {"hold_body", true}}},
        {"/gql", {{"status", 500}, {"body", "partial"}, {"cut_body", true}}},
        {"/@cut", {{"status", 200}, {"body", "\"followerCount\":1"}, {"cut_body", true}}},
        {"/user/cut/about.json", {{"status", 200}, {"body", "{}"}, {"cut_body", true}}},
    });
    point_at(peer);
    // A steady clock is used because a change of the system time must not affect the measured
    // span.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(invoke("tiktok_public_follower_count", {{"username", "big"}}).error(), "TikTok HTTP 404 for @big");
    EXPECT_EQ(invoke("reddit_public_user_karma", {{"username", "big"}}).error(), "Reddit HTTP 403 for u/big");
    // The limit covers both calls together. It is wide enough for a slow machine, yet a call that
    // waited for a held body would be expected to run past it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const struct {
        const char* command;
        const char* user;
        const char* prefix;
    } reads[] = {
        {"twitch_public_follower_count", "any", "Twitch read failed: "},
        {"tiktok_public_follower_count", "cut", "TikTok read failed: "},
        {"reddit_public_user_karma", "cut", "Reddit read failed: "},
    };
    // Only the start of the message is compared, as the rest is the transport's own wording.
    for (const auto& c : reads) {
        const std::string e = invoke(c.command, {{"username", c.user}}).error();
        EXPECT_EQ(e.rfind(c.prefix, 0), 0u) << c.command << ": " << e;
    }
}

// Every error that needs no reply from the service; none of them reaches it.
TEST_F(FollowerWidgets, RefusalsSendNothing) {
    // The peer has no routes, and the check at the end needs none: it asks whether a request
    // arrived, not how it was answered.
    FakeWidgetPeer peer(json::object());
    const std::string login_text =
        "Twitch login may hold only the letters a to z, digits and underscores, at most 25";
    // Builds the shared sentence for the three host settings. The client id has a different
    // ending, so its row spells the text out.
    const auto not_set = [](const char* prefix, const char* variable) {
        return std::string(prefix) + variable + " is not set; set it to the service's host name";
    };
    // `username` is JSON and not a string so that one row can pass the number 5. A name counts as
    // empty after the clean-up, so `u/..` is refused too: as a path segment the two dots would
    // mean the parent. The login of 26 letters is one over the limit.
    struct Case {
        const char* what;
        std::string command;
        json username;
        std::string error;
        const char* unset = nullptr;  // the setting taken away for this case
    } cases[] = {
        {"tiktok at signs only", "tiktok_public_follower_count", " @@ ", "username required"},
        {"twitch blanks only", "twitch_public_follower_count", "\u00a0 \t", "username required"},
        {"reddit prefixes only", "reddit_public_user_karma", "@u/u/", "username required"},
        {"reddit dot segment", "reddit_public_user_karma", "u/..", "username required"},
        {"login with a quote", "twitch_public_follower_count", "a\") { id } x(login: \"b", login_text},
        {"login with a backslash", "twitch_public_follower_count", "a\\b", login_text},
        {"login with a line feed", "twitch_public_follower_count", "a\nb", login_text},
        {"login with a blank", "twitch_public_follower_count", "a b", login_text},
        {"login of 26", "twitch_public_follower_count", repeat("a", 26), login_text},
        {"login not ASCII", "twitch_public_follower_count", "\u00c9cole", login_text},
        {"tiktok host unset", "tiktok_public_follower_count", "jo",
         not_set("TikTok fetch failed: ", "DRAVIK_TIKTOK_WEB_HOST"), "DRAVIK_TIKTOK_WEB_HOST"},
        {"twitch host unset", "twitch_public_follower_count", "jo",
         not_set("Twitch fetch failed: ", "DRAVIK_TWITCH_GQL_HOST"), "DRAVIK_TWITCH_GQL_HOST"},
        {"client id unset", "twitch_public_follower_count", "jo",
         "Twitch fetch failed: DRAVIK_TWITCH_CLIENT_ID is not set; set it to the service's public client id",
         "DRAVIK_TWITCH_CLIENT_ID"},
        {"reddit host unset", "reddit_public_user_karma", "jo",
         not_set("Reddit fetch failed: ", "DRAVIK_REDDIT_WEB_HOST"), "DRAVIK_REDDIT_WEB_HOST"},
        {"not text", "tiktok_public_follower_count", 5, "*invalid args `username`"},
    };
    for (const auto& c : cases) {
        // Restores all settings before each row, since the row before may have removed one. The
        // unset must come after it.
        point_at(peer);
        if (c.unset) env.unset(c.unset);
        Reply r = invoke(c.command, {{"username", c.username}});
        ASSERT_FALSE(r.ok) << c.what;
        // A leading star asks for a prefix match; the star itself is skipped by substr(1).
        if (c.error[0] == '*')
            EXPECT_EQ(r.error().rfind(c.error.substr(1), 0), 0u) << c.what << ": " << r.error();
        else
            EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // One check after the loop is enough, because a request from any row would still be waiting at
    // the peer.
    EXPECT_FALSE(peer.next_request(std::chrono::milliseconds(300)));
}

// Uses a loopback port where no listener is expected, so the connection itself fails and no reply
// is involved.
TEST_F(FollowerWidgets, NobodyListeningIsASendFailure) {
    for (const char* v : {"DRAVIK_TIKTOK_WEB_HOST", "DRAVIK_TWITCH_GQL_HOST", "DRAVIK_REDDIT_WEB_HOST"})
        env.set(v, "127.0.0.1:1");
    // Without the client id the streaming command would stop earlier, with a message that has the
    // same "Twitch fetch failed: " prefix, and the check below would pass without a connection
    // being tried.
    env.set("DRAVIK_TWITCH_CLIENT_ID", kClientId);
    const std::pair<const char*, const char*> cases[] = {
        {"tiktok_public_follower_count", "TikTok fetch failed: "},
        {"twitch_public_follower_count", "Twitch fetch failed: "},
        {"reddit_public_user_karma", "Reddit fetch failed: "},
    };
    for (const auto& [command, prefix] : cases) {
        const std::string e = invoke(command, {{"username", "jo"}}).error();
        EXPECT_EQ(e.rfind(prefix, 0), 0u) << command << ": " << e;
        // The prefix alone is not enough; some text about the cause has to follow it.
        EXPECT_GT(e.size(), std::string(prefix).size()) << command;
    }
}

}  // namespace
}  // namespace qv::widgets
