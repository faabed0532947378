/*
 * Runs the X widget commands through the real router and command table against a FakeWidgetPeer,
 * checking both the answer and the request the peer recorded. A typical test gives the peer a map
 * from path to reply, calls point_at so the commands find it through environment variables,
 * invokes a command and then takes the request with next_request. Requests queue in the peer, so
 * tests take them in sending order, and a late empty next_request shows that nothing more was
 * sent. The table-driven tests also pin the error sentences the user sees.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>

#include "app/router.hpp"
#include "app/runtime.hpp"
#include "tools/support/fake_widget_peer.hpp"
#include "tools/support/test_env.hpp"
#include "tools/support/test_tls.hpp"
#include "widgets/widget_invoke.hpp"

namespace qv::widgets {
namespace {

using nlohmann::json;
using testing::FakeWidgetPeer;

// The same sentence answers whichever of the four credentials is blank; ErrorSentences blanks them
// one at a time.
const std::string kCredentialsMessage =
    "All four X OAuth 1.0a credentials are required (API Key, API Secret, Access Token, Access "
    "Token Secret). Set them in Settings \u2192 Social Media \u2192 X / Twitter.";

class XWidgets : public ::testing::Test {
  protected:
    // Clearing both hosts keeps a value from the developer's own environment out of the tests.
    // Until point_at runs, a command that needs a host fails with a "not set" error. The CA file
    // names the test authority for the peer's TLS certificate.
    void SetUp() override {
        env.set("DRAVIK_WIDGET_CA_FILE", testing::test_tls().ca_cert.string());
        env.set("DRAVIK_PRODUCT_SITE", "https://quorvel.test");
        env.unset("DRAVIK_X_API_HOST");
        env.unset("DRAVIK_X_WEB_HOST");
    }
    // One peer plays both the API and the web site, so its routes tell them apart by path:
    // "/2/..." for the API, "/name" for profile pages.
    void point_at(const FakeWidgetPeer& peer) {
        env.set("DRAVIK_X_API_HOST", peer.host());
        env.set("DRAVIK_X_WEB_HOST", peer.host());
    }
    static json post_args(const std::string& text) {
        return {{"text", text}, {"apiKey", "ck"}, {"apiSecret", "cs"}, {"accessToken", "tok"},
                {"accessSecret", "ts"}};
    }
    // Members are destroyed in reverse order, so env goes away before home.
    testing::TempHome home;
    testing::EnvOverride env;
};

// The peer is given the secrets in trimmed form, while the command gets them with blanks around
// them. Its "valid" verdict therefore needs trimming to happen before signing. The space inside "t
// s" must survive, since only the ends are trimmed.
TEST_F(XWidgets, PostIsSignedAndSentAsThePeerExpects) {
    FakeWidgetPeer peer(json{{"/2/tweets",
                          {{"status", 201},
                           {"body", R"({"data":{"id":"1870","text":"served text"}})"},
                           {"oauth", {{"consumerSecret", "c&s+/\u00e9"}, {"tokenSecret", "t s"}}}}}});
    point_at(peer);
    Reply r = invoke("x_post_tweet", {{"text", " \n hello \u00e9 world\t "},
                                      {"apiKey", "\u3000ck "},
                                      {"apiSecret", " c&s+/\u00e9\n"},
                                      {"accessToken", " 12-tok "},
                                      {"accessSecret", "\tt s "}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, R"({"id":"1870","text":"served text"})");

    auto req = peer.next_request();
    ASSERT_TRUE(req);
    EXPECT_EQ((*req)["method"], "POST");
    EXPECT_EQ((*req)["path"], "/2/tweets");
    EXPECT_EQ((*req)["body"], "{\"text\":\"hello \u00e9 world\"}");
    EXPECT_EQ((*req)["oauth"], "valid");
    // Ours in the order set, curl's own around them, no Expect.
    auto names = testing::header_names(*req);
    std::vector<std::string> ours;
    // Keeping duplicates in this list matters: a header sent twice would make it longer than the
    // expected one.
    for (const auto& n : names)
        if (n == "Authorization" || n == "Content-Type" || n == "User-Agent") ours.push_back(n);
    EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "Content-Type", "User-Agent"}));
    EXPECT_FALSE(testing::header_value(*req, "Expect"));
    EXPECT_EQ(testing::header_value(*req, "Accept"), "*/*");
    EXPECT_EQ(testing::header_value(*req, "Content-Type"), "application/json");
    EXPECT_EQ(testing::header_value(*req, "User-Agent"), "Quorvel (https://quorvel.test, 1.0)");
    const std::string auth = testing::header_value(*req, "Authorization").value_or("");
    // The nonce and time change on each run, so only their shape is checked. A SHA-1 digest is 20
    // bytes, or 28 base64 characters, and percent encoding can only lengthen that. The character
    // class leaves out "+", "/" and "=", so an unencoded signature fails.
    EXPECT_TRUE(std::regex_match(
        auth, std::regex("OAuth oauth_consumer_key=\"ck\", oauth_nonce=\"[0-9a-f]{16,}\", "
                         "oauth_signature=\"[A-Za-z0-9%]{28,}\", oauth_signature_method=\"HMAC-SHA1\", "
                         "oauth_timestamp=\"[0-9]+\", oauth_token=\"12-tok\", oauth_version=\"1.0\"")))
        << auth;
}

TEST_F(XWidgets, PostLengthCountsScalarValues) {
    FakeWidgetPeer peer(json{{"/2/tweets", {{"status", 201}, {"body", R"({"data":{"id":"5"}})"}}}});
    point_at(peer);
    const std::string four = "\xf0\x9f\x98\x80";
    // 280 emoji are 1120 UTF-8 bytes or 560 UTF-16 units, so a limit counted in either of those
    // would refuse this text.
    Reply ok = invoke("x_post_tweet", post_args(repeat(four, 280)));
    ASSERT_TRUE(ok.ok) << ok.text;
    // No text in the reply: the sent text comes back.
    EXPECT_EQ(ok.value(), json({{"id", "5"}, {"text", repeat(four, 280)}}));
    auto req = peer.next_request();
    ASSERT_TRUE(req);
    EXPECT_EQ((*req)["body"], "{\"text\":\"" + repeat(four, 280) + "\"}");

    // The length check runs before sending. The first request was already taken from the queue
    // above, so the empty wait below proves that this call sent nothing.
    Reply too_long = invoke("x_post_tweet", post_args(repeat(four, 281)));
    EXPECT_EQ(too_long.error(), "tweet too long: 281 chars (max 280)");
    EXPECT_FALSE(peer.next_request(std::chrono::milliseconds(200)));
}

// Covers how a reply becomes an answer: a string id and text are passed on, a non-string id
// becomes empty, and a missing or non-string text falls back to the text that was sent. The error
// rows pin how much of the service's body is quoted: 500 characters for an HTTP error, 200 when
// data is missing.
TEST_F(XWidgets, PostReplyRules) {
    const std::string e600 = repeat("\u00e9", 600);
    // The opening {"errors":" is 11 characters, so a cut at 200 leaves 189 of the accented
    // letters, as the last case expects. The cut counts characters; 200 bytes would leave fewer.
    const std::string long_object = R"({"errors":")" + repeat("\u00e9", 300) + R"("})";
    struct Case {
        const char* what;
        int status;
        std::string body;
        bool ok;
        std::string expected;  // the answer's text, or the error
    } cases[] = {
        {"201 with text", 201, R"({"data":{"id":"9","text":"as served"}})", true,
         R"({"id":"9","text":"as served"})"},
        {"201 without text", 201, R"({"data":{"id":"9"}})", true, R"({"id":"9","text":"hi"})"},
        {"numeric id", 200, R"({"data":{"id":9,"text":5}})", true, R"({"id":"","text":"hi"})"},
        {"long 4xx body", 403, e600, false, "X HTTP 403: " + repeat("\u00e9", 500)},
        {"not JSON", 200, "<html>", false, "X parse failed: "},
        {"array", 200, "[1,2]", false, "X response missing data: [1,2]"},
        {"no data", 200, long_object, false,
         "X response missing data: " + long_object.substr(0, 11) + repeat("\u00e9", 189)},
    };
    // The cases share one path, so the peer gets a list of replies. It must stay in step with the
    // loop below, one reply for each post.
    json replies = json::array();
    for (const auto& c : cases) replies.push_back({{"status", c.status}, {"body", c.body}});
    FakeWidgetPeer peer(json{{"/2/tweets", replies}});
    point_at(peer);
    for (const auto& c : cases) {
        Reply r = invoke("x_post_tweet", post_args(" hi "));
        // The fallback text is "hi" although " hi " was passed, so it is the trimmed text that
        // comes back. For the body that is not JSON only the prefix is compared, which leaves the
        // parser's own wording free to change.
        EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.text;
        if (c.ok)
            EXPECT_EQ(r.text, c.expected) << c.what;
        else if (std::string(c.what) == "not JSON")
            EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << c.what << ": " << r.error();
        else
            EXPECT_EQ(r.error(), c.expected) << c.what;
    }
}

// The count must be an unsigned JSON integer: 1.5, -3 and "12" are reported as missing, while 0 is
// a valid answer here, unlike on the profile page. The largest 64-bit value must come back digit
// for digit, which a trip through a double would lose. The numeric_id body lacks both a string id
// and a count, and its error shows that the id is checked first.
TEST_F(XWidgets, FollowersFromTheApi) {
    const std::string base = "/2/users/by/username/";
    const std::string query = "?user.fields=public_metrics";
    auto data = [](const std::string& metrics) {
        return R"({"data":{"id":"77","public_metrics":)" + metrics + "}}";
    };
    struct Case {
        // Serves as the requested name, the route key and the label in failure messages, so it
        // must be unique in the table.
        std::string user;
        int status;
        std::string body;
        std::string expected;  // the answer's text, or "!" and the error
    } cases[] = {
        {"ok", 200, data(R"({"followers_count":1234})"), R"({"user_id":"77","followers":1234})"},
        {"zero", 200, data(R"({"followers_count":0})"), R"({"user_id":"77","followers":0})"},
        {"max", 200, data(R"({"followers_count":18446744073709551615})"),
         R"({"user_id":"77","followers":18446744073709551615})"},
        {"fraction", 200, data(R"({"followers_count":1.5})"),
         "!X response missing public_metrics.followers_count"},
        {"negative", 200, data(R"({"followers_count":-3})"),
         "!X response missing public_metrics.followers_count"},
        {"text", 200, data(R"({"followers_count":"12"})"),
         "!X response missing public_metrics.followers_count"},
        {"absent", 200, R"({"data":{"id":"77"}})",
         "!X response missing public_metrics.followers_count"},
        {"numeric_id", 200, R"({"data":{"id":77}})", "!X response missing user id"},
        {"no_data", 200, R"({"errors":[]})", R"(!X response missing data: {"errors":[]})"},
        {"bad_json", 200, "nope", "!X parse failed: "},
        {"server_error", 500, repeat("\u00e9", 400), "!X HTTP 500: " + repeat("\u00e9", 300)},
    };
    json routes = json::object();
    // Routes include the query string, so a request without user.fields would miss its route and
    // fail.
    for (const auto& c : cases) routes[base + c.user + query] = {{"status", c.status}, {"body", c.body}};
    FakeWidgetPeer peer(routes);
    point_at(peer);
    for (const auto& c : cases) {
        // The blanks and both at signs must be gone from the path checked below, and the token
        // must lose its blanks before it enters the header.
        Reply r = invoke("x_user_followers", {{"username", " @@" + c.user + " "}, {"bearerToken", " tkn "}});
        if (c.expected[0] != '!') {
            EXPECT_TRUE(r.ok) << c.user << ": " << r.text;
            EXPECT_EQ(r.text, c.expected) << c.user;
        } else if (c.user == "bad_json") {
            EXPECT_EQ(r.error().rfind(c.expected.substr(1), 0), 0u) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.expected.substr(1)) << c.user;
        }
        // Taking the request inside the loop keeps each one paired with its case.
        auto req = peer.next_request();
        ASSERT_TRUE(req) << c.user;
        EXPECT_EQ((*req)["method"], "GET");
        EXPECT_EQ((*req)["path"], base + c.user + query);
        auto names = testing::header_names(*req);
        std::vector<std::string> ours;
        for (const auto& n : names)
            if (n == "Authorization" || n == "User-Agent") ours.push_back(n);
        EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "User-Agent"})) << c.user;
        EXPECT_EQ(testing::header_value(*req, "Authorization"), "Bearer tkn");
        EXPECT_EQ(testing::header_value(*req, "User-Agent"), "Quorvel (https://quorvel.test, 1.0)");
    }
}

TEST_F(XWidgets, UsernameIsOnePathSegment) {
    // An ordinary handle goes unchanged; anything else cannot leave its segment.
    FakeWidgetPeer peer(json::object());
    point_at(peer);
    // With no routes the peer answers 404, and the path it recorded is what counts. In "@ a" the
    // space follows the at sign, so it is kept and sent as %20. In the last case "/", "?" and "="
    // are encoded while the dots stay, so the name can neither climb to another path nor start a
    // query of its own.
    const std::pair<std::string, std::string> cases[] = {
        {"jack_1", "/2/users/by/username/jack_1?user.fields=public_metrics"},
        {"@ a", "/2/users/by/username/%20a?user.fields=public_metrics"},
        {"../2/tweets?x=", "/2/users/by/username/..%2F2%2Ftweets%3Fx%3D?user.fields=public_metrics"},
    };
    for (const auto& [user, path] : cases) {
        Reply r = invoke("x_user_followers", {{"username", user}, {"bearerToken", "t"}});
        EXPECT_EQ(r.error(), "X HTTP 404: not here");
        auto req = peer.next_request();
        ASSERT_TRUE(req);
        EXPECT_EQ((*req)["path"], path);
    }
}

// The page is searched for one key after another, and the answer's source names the key that
// matched. A key whose first match is zero or overflows 64 bits is passed over: in "overflow" the
// twenty nines are skipped and followersCount gives 7. Later matches of the same key are not
// tried, so "first_match_only" ignores the 55 and answers 3 from follower_count. Blanks around the
// colon may be Unicode ones, but digits must be ASCII.
TEST_F(XWidgets, ProfilePagePatterns) {
    struct Case {
        // The length in the error counts bytes: the page in "none" has 24 characters, but its
        // accented letter takes two bytes, hence 25.
        std::string user, html;
        std::string expected;  // the answer's text, or "!" and the error
    } cases[] = {
        {"normal", R"({"normal_followers_count" : 42})", R"({"followers":42,"source":"ssr-normal_followers_count"})"},
        {"zero_first", R"({"normal_followers_count":0,"followers_count":1234})",
         R"({"followers":1234,"source":"ssr-followers_count"})"},
        {"user_row", R"("user_followers_count":8)", R"({"followers":8,"source":"ssr-user_followers_count"})"},
        {"camel", R"("followersCount":	9)", R"({"followers":9,"source":"ssr-followersCount"})"},
        {"overflow", R"("followers_count":99999999999999999999,"followersCount":7)",
         R"({"followers":7,"source":"ssr-followersCount"})"},
        {"zeros", R"("followers_count":0001234)", R"({"followers":1234,"source":"ssr-followers_count"})"},
        {"max", R"("followers_count":18446744073709551615)",
         R"({"followers":18446744073709551615,"source":"ssr-followers_count"})"},
        {"json_row", R"("followers": 12)", R"({"followers":12,"source":"ssr-followers_json"})"},
        {"unicode_space", "\"followers_count\"\u00a0:\u2003 31", R"({"followers":31,"source":"ssr-followers_count"})"},
        {"other_digits", "\"followers_count\":\u0663\u0664,\"follower_count\":5",
         R"({"followers":5,"source":"ssr-follower_count"})"},
        {"first_match_only", R"("followers_count":0,"followers_count":55,"follower_count":3)",
         R"({"followers":3,"source":"ssr-follower_count"})"},
        {"none", "<html>no counts \u00e9</html>",
         "!Could not find follower count in @none profile HTML (X may have changed their page "
         "format). Raw HTML length: 25 bytes."},
        {"only_zeros", R"("followers":0)",
         "!Could not find follower count in @only_zeros profile HTML (X may have changed their "
         "page format). Raw HTML length: 13 bytes."},
    };
    json routes = json::object();
    for (const auto& c : cases) routes["/" + c.user] = {{"status", 200}, {"body", c.html}};
    FakeWidgetPeer peer(routes);
    point_at(peer);
    for (const auto& c : cases) {
        // This command takes no token; the checks below make sure that neither credentials nor
        // cookies go to the public page.
        Reply r = invoke("x_public_follower_count", {{"username", "  @" + c.user}});
        if (c.expected[0] == '!')
            EXPECT_EQ(r.error(), c.expected.substr(1)) << c.user;
        else
            EXPECT_EQ(r.text, c.expected) << c.user;
        auto req = peer.next_request();
        ASSERT_TRUE(req) << c.user;
        EXPECT_EQ((*req)["path"], "/" + c.user);
        auto names = testing::header_names(*req);
        std::vector<std::string> ours;
        for (const auto& n : names)
            if (n == "User-Agent" || n == "Accept" || n == "Accept-Language") ours.push_back(n);
        EXPECT_EQ(ours, (std::vector<std::string>{"User-Agent", "Accept", "Accept-Language"}));
        EXPECT_EQ(testing::header_value(*req, "Accept"),
                  "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
        EXPECT_FALSE(testing::header_value(*req, "Authorization"));
        EXPECT_FALSE(testing::header_value(*req, "Cookie"));
    }
}

TEST_F(XWidgets, RedirectToAnotherHostArrivesWithoutAuthorization) {
    const std::string path = "/2/users/by/username/moved?user.fields=public_metrics";
    // The peer replaces {PORT} with its own port, so the redirect leads back to the same peer
    // under another host name. The second request can then be inspected like the first.
    FakeWidgetPeer peer(
        json{{path, {{"status", 302}, {"headers", {{"location", "https://other.localhost:{PORT}/landing"}}}}},
         {"/landing",
          {{"status", 200}, {"body", R"({"data":{"id":"3","public_metrics":{"followers_count":4}}})"}}}});
    point_at(peer);
    Reply r = invoke("x_user_followers", {{"username", "moved"}, {"bearerToken", "secret-token"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, R"({"user_id":"3","followers":4})");
    // Requests come out in arrival order: the original, then the redirected one.
    auto first = peer.next_request();
    auto second = peer.next_request();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(testing::header_value(*first, "Authorization"), "Bearer secret-token");
    EXPECT_EQ((*second)["host"], "other.localhost:" + std::to_string(peer.port()));
    // The token belongs to the first host; carrying it across would hand it to whichever host a
    // redirect names.
    EXPECT_FALSE(testing::header_value(*second, "Authorization"));
}

// The lower bound on the time shows that the command really waited for its timeout instead of
// failing at once, so this test takes at least nine seconds. The steady clock keeps changes to the
// system time out of the measurement.
TEST_F(XWidgets, StalledPeerGivesTheSendFailure) {
    FakeWidgetPeer peer(json{{"/2/users/by/username/slow?user.fields=public_metrics", {{"stall", true}}}});
    point_at(peer);
    const auto started = std::chrono::steady_clock::now();
    Reply r = invoke("x_user_followers", {{"username", "slow"}, {"bearerToken", "t"}});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.error().rfind("X fetch failed: ", 0), 0u) << r.error();
    // Leaving out the first letter accepts both "Timed out" and "timed out".
    EXPECT_NE(r.error().find("imed out"), std::string::npos) << r.error();
    EXPECT_GE(took, std::chrono::seconds(9));
}

// Shows that a widget waiting on the network does not hold up the router. The order of the replies
// is the evidence: the quick command must be recorded while the widget is still stuck.
TEST_F(XWidgets, ASyncCommandAfterAWaitingWidgetAnswersFirst) {
    FakeWidgetPeer peer(json{{"/slow", {{"stall", true}}}});
    point_at(peer);
    // The widget's reply can arrive on another thread, so order is read and written under this
    // lock.
    std::mutex mu;
    std::vector<std::string> order;
    std::promise<void> widget_done;
    router::CommandCall widget;
    widget.name = "x_public_follower_count";
    widget.args = {{"username", "slow"}};
    // The callback captures locals by reference, so the test has to wait for widget_done before it
    // ends.
    widget.reply = [&](bool, router::Answer) {
        std::lock_guard lock(mu);
        order.push_back("widget");
        widget_done.set_value();
    };
    ASSERT_TRUE(router::route_command(router::command_table(), nullptr, std::move(widget)));
    // Without this wait the quick command could run before the widget had sent anything, and the
    // order would prove nothing.
    ASSERT_TRUE(peer.next_request());  // the widget now waits on the peer

    router::CommandCall quick;
    quick.name = "dev_has_backup";
    quick.reply = [&](bool ok, router::Answer) {
        std::lock_guard lock(mu);
        order.push_back(ok ? "quick" : "quick failed");
    };
    ASSERT_TRUE(router::route_command(router::command_table(), nullptr, std::move(quick)));
    {
        std::lock_guard lock(mu);
        // There is no wait before this check, so the quick command must have replied by the time
        // route_command returned.
        EXPECT_EQ(order, std::vector<std::string>{"quick"});
    }
    peer.stop();  // the widget's exchange breaks off now
    auto done = widget_done.get_future();
    // The bounded wait turns a reply that never comes into a failure instead of a hang.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The promise is set while the callback still holds the lock, so taking it here waits until
    // the callback has let go.
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"quick", "widget"}));
}

// The status line says 201 but the body stops short. That must be reported as a read failure, with
// a different prefix from a failed send, and not as a post that succeeded.
TEST_F(XWidgets, ReadFailureAfterTheHead) {
    FakeWidgetPeer peer(json{{"/2/tweets", {{"status", 201}, {"body", "{\"da"}, {"cut_body", true}}}});
    point_at(peer);
    Reply r = invoke("x_post_tweet", post_args("hi"));
    EXPECT_EQ(r.error().rfind("X read failed: ", 0), 0u) << r.error();
}

// Every error sentence that needs no reply from the service, in one table.
TEST_F(XWidgets, ErrorSentences) {
    FakeWidgetPeer peer(json::object());
    // Takes the arguments by value, so each case changes one field of its own copy and post stays
    // whole.
    const auto creds = [](json a, const char* key, const char* value) {
        a[key] = value;
        return a;
    };
    const json post = post_args("hi");
    // Several rows pin the order of the checks. With text and credentials both blank, the text is
    // reported. An absent key fails with the argument error, while a blank one gets the
    // credentials sentence. The name ".." is refused outright because percent encoding leaves dots
    // alone, and a line feed in the token is refused because it could begin a new header.
    struct Case {
        const char* what;
        // When false, both host variables stay unset for the case.
        bool point_at_peer;
        std::string command;
        json args;
        std::string error;  // exact, or a prefix when it ends in "*"
    } cases[] = {
        {"blank text, blank credentials", true, "x_post_tweet",
         {{"text", " \n\t"}, {"apiKey", ""}, {"apiSecret", ""}, {"accessToken", ""}, {"accessSecret", ""}},
         "tweet text required"},
        {"blank apiKey", true, "x_post_tweet", creds(post, "apiKey", " "), kCredentialsMessage},
        {"blank apiSecret", true, "x_post_tweet", creds(post, "apiSecret", "\u3000"), kCredentialsMessage},
        {"blank accessToken", true, "x_post_tweet", creds(post, "accessToken", "\n"), kCredentialsMessage},
        {"blank accessSecret", true, "x_post_tweet", creds(post, "accessSecret", ""), kCredentialsMessage},
        {"missing key", true, "x_post_tweet", {{"text", "hi"}},
         "invalid args `apiKey` for command `x_post_tweet`: command x_post_tweet missing required key apiKey"},
        {"no API host", false, "x_post_tweet", post,
         "X post failed: DRAVIK_X_API_HOST is not set; set it to the service's host name"},
        {"at sign alone", true, "x_user_followers", {{"username", " @ "}, {"bearerToken", "t"}},
         "username required"},
        {"blanks alone", true, "x_public_follower_count", {{"username", " \u00a0 "}}, "username required"},
        {"dot segment", true, "x_public_follower_count", {{"username", "@.."}}, "username required"},
        {"blank token", true, "x_user_followers", {{"username", "jack"}, {"bearerToken", "  "}},
         "bearer_token required"},
        {"token with a line feed", true, "x_user_followers",
         {{"username", "jack"}, {"bearerToken", "ab\ncd"}},
         "X fetch failed: a request header holds a line break or NUL character"},
        {"no API host for followers", false, "x_user_followers",
         {{"username", "jack"}, {"bearerToken", "t"}},
         "X fetch failed: DRAVIK_X_API_HOST is not set; set it to the service's host name"},
        {"no web host", false, "x_public_follower_count", {{"username", "jack"}},
         "X profile fetch failed: DRAVIK_X_WEB_HOST is not set; set it to the service's host name"},
        {"profile 404", true, "x_public_follower_count", {{"username", "@gone "}}, "X HTTP 404 for @gone"},
        {"nobody listening", true, "x_user_followers", {{"username", "jack"}, {"bearerToken", "t"}},
         "X fetch failed: *"},
    };
    for (const auto& c : cases) {
        // Reset for each case, because the hosts set for the previous one would otherwise remain.
        env.unset("DRAVIK_X_API_HOST");
        env.unset("DRAVIK_X_WEB_HOST");
        if (c.point_at_peer) point_at(peer);
        if (std::string(c.what) == "nobody listening") {
            // Replaces the API host set just above with a loopback port where no server is
            // expected, so the connection fails without reaching the peer. The system's wording
            // varies, hence the prefix match.
            env.set("DRAVIK_X_API_HOST", "127.0.0.1:1");
        }
        Reply r = invoke(c.command, c.args);
        // Stops at an unexpected success, since error() would then return a placeholder instead of
        // a sentence.
        ASSERT_FALSE(r.ok) << c.what;
        if (c.error.back() == '*')
            EXPECT_EQ(r.error().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << c.what << ": " << r.error();
        else
            EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // Only the 404 reached the service.
    auto req = peer.next_request(std::chrono::milliseconds(500));
    ASSERT_TRUE(req);
    EXPECT_EQ((*req)["path"], "/gone");
    // If a check moved to after the send, its request would turn up here or take the place of
    // "/gone" above.
    EXPECT_FALSE(peer.next_request(std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace qv::widgets
