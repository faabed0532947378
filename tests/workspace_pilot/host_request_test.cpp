// The host request channel against a scripted Team host on loopback (http,
// and https with the test CA), the host address rule, the safe identifier
// rule and the failure classes.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "backend/backend_fixtures.hpp"
#include "tools/support/fake_team_host.hpp"
#include "tools/support/test_tls.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/pilot_support.hpp"

namespace qv::workspace_pilot {
namespace {

using Json = nlohmann::json;
// A std::string copy, so the constant fits the tables' string fields and compares directly with
// what outcome() returns.
const std::string kUnavailable(kHostUnavailable);

TEST(HostAddress, TheRuleAndItsNormalForm) {
    struct Case {
        std::string text;
        std::string answer;  // the normalised address, or the sentence
    };
    const std::string https(kUseHttps);
    // One trailing slash is removed and the letter case is kept. Plain http passes only for the
    // literal loopback addresses: "localhost" is refused although it usually means the same
    // machine. A path, query, fragment or user part is refused even over https. Text that doesn't
    // parse as an address with a host gets the other sentence.
    const std::vector<Case> cases = {
        {"https://h.test", "https://h.test"},
        {"https://h.test/", "https://h.test"},
        {"HTTPS://H.Test:8443/", "HTTPS://H.Test:8443"},
        {"https://10.0.0.5:1", "https://10.0.0.5:1"},
        {"http://127.0.0.1:5000/", "http://127.0.0.1:5000"},
        {"http://[::1]:7000", "http://[::1]:7000"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"http://localhost:5000", https},
        {"http://192.168.1.4", https},
        {"http://h.test", https},
        {"ftp://h.test", https},
        {"https://h.test/api", https},
        {"https://h.test//", https},
        {"https://h.test/?x=1", https},
        {"https://h.test/#top", https},
        {"https://user@h.test", https},
        {"https://:pw@h.test", https},
        {"not a url", "Invalid host address"},
        {"", "Invalid host address"},
        {"https://", "Invalid host address"},
    };
    for (const auto& c : cases) {
        auto r = validate_host_address(c.text);
        EXPECT_EQ(r ? *r : r.error(), c.answer) << c.text;
    }
}

TEST(SafeIdentifier, Table) {
    // Accepted are 1 to 100 ASCII letters, digits, "_" and "-"; 100 characters pass and 101 fail.
    // The last row gives its length explicitly, because a plain literal would end at the NUL and
    // test just "a", which is safe.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a", true},
        {"ws_1-A9", true},
        {std::string(100, 'z'), true},
        {"", false},
        {std::string(101, 'z'), false},
        {"a b", false},
        {"a.b", false},
        {"\xC3\xA9", false},
        {"a/b", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [text, safe] : cases) EXPECT_EQ(is_safe_identifier(text), safe) << text;
}

TEST(FailureClass, OnlyTheFirstFourCharactersCount) {
    // The colon is part of the match: "403:" is enough on its own, while "4030: odd" has "0" in
    // fourth place and counts as offline. "40" and the empty text are shorter than the compared
    // part and must not be read past their end.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"401: expired", "access-denied"},
        {"403: Sign in", "access-denied"},
        {"403:", "access-denied"},
        {"404: gone", "offline"},
        {"4030: odd", "offline"},
        {"40", "offline"},
        {"", "offline"},
        {kUnavailable, "offline"},
        {"The host returned an invalid response", "offline"},
    };
    for (const auto& [text, state] : cases) EXPECT_EQ(failure_class(text), state) << text;
}

// Sends requests to two hosts shared by the suite, one over http and one over https. get() is the
// bare request without token, body or idempotency key, and outcome() turns a result into one
// comparable string.
class HostRequest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        host_ = new testing::FakeTeamHost(false);
        tls_host_ = new testing::FakeTeamHost(true);
    }
    static void TearDownTestSuite() {
        delete host_;
        delete tls_host_;
    }
    void SetUp() override {
        // An empty object drops the routes of the previous test. Only the http host is reset; the
        // https host keeps its routes and requests, so a second test using it would have to clear
        // them itself.
        host_->set_routes(Json::object());
        host_->clear_requests();
        env_.set("DRAVIK_TEAM_CA_FILE", testing::test_tls().ca_cert.string());
    }
    // The timeout and the signed-in account live outside the fixture and would leak into the next
    // test. TearDown also runs after a failed assertion, so they are reset here and not at the end
    // of the tests.
    void TearDown() override {
        set_host_request_timeout_for_tests(std::nullopt);
        (void)accounts::reset_verified_account();
    }
    static Result<Json> get(const std::string& path) {
        return host_http_request(host_->endpoint(), path, "GET", std::nullopt, nullptr,
                                 std::nullopt);
    }
    // The "ok " prefix keeps a successful JSON text from being mistaken for an error sentence.
    static std::string outcome(const Result<Json>& r) { return r ? "ok " + r->dump() : r.error(); }

    static testing::FakeTeamHost* host_;
    static testing::FakeTeamHost* tls_host_;
    testing::ScopedEnv env_;
};
testing::FakeTeamHost* HostRequest::host_ = nullptr;
testing::FakeTeamHost* HostRequest::tls_host_ = nullptr;

TEST_F(HostRequest, AnswersAndRefusalsAsATable) {
    // With its two quotes this is exactly the customer limit. A size of 65537 therefore holds
    // 65,535 letters, which is why the rows over the limit on other paths expect one more "x".
    const std::string big_text = std::string(65534, 'x');  // a JSON string of 65,536 bytes
    struct Case {
        std::string path;
        Json route;
        std::string outcome;
    };
    // The body must be JSON whatever the status, so an HTML 404 is an invalid response and not a
    // "404:" refusal. An "error" that isn't a string gives the general sentence. The same bytes
    // are decoded by a declared charset, repaired with a replacement character without one, and
    // refused on a customer path. The customer limit also covers customer-authority, but the match
    // is case-sensitive: "/v1/Customer" isn't limited.
    const std::vector<Case> cases = {
        {"/v1/ok", {{"json", {{"a", 1}}}}, R"(ok {"a":1})"},
        {"/v1/null", {{"body", "null"}}, "ok null"},
        {"/v1/created", {{"status", 201}, {"json", Json::array({1})}}, "ok [1]"},
        {"/v1/empty", {{"status", 204}, {"body", ""}}, "The host returned an invalid response"},
        {"/v1/moved",
         {{"status", 302}, {"location", "/v1/ok"}, {"json", {{"error", "moved"}}}},
         "302: moved"},
        {"/v1/missing",
         {{"status", 404}, {"json", {{"error", "No such workspace"}}}},
         "404: No such workspace"},
        {"/v1/broken", {{"status", 500}, {"json", {{"error", 7}}}}, "500: Host request rejected"},
        {"/v1/plain", {{"status", 400}, {"json", Json::array()}}, "400: Host request rejected"},
        {"/v1/html",
         {{"status", 404}, {"body", "<html>no</html>"}, {"contentType", "text/html"}},
         "The host returned an invalid response"},
        {"/v1/untyped", {{"json", {{"b", true}}}, {"contentType", nullptr}}, R"(ok {"b":true})"},
        {"/v1/latin1",
         {{"base64", "eyJuIjoi6SJ9"}, {"contentType", "application/json; charset=ISO-8859-1"}},
         R"(ok {"n":"é"})"},
        {"/v1/bad-utf8", {{"base64", "eyJuIjoi6SJ9"}}, R"(ok {"n":"�"})"},
        {"/v1/cut", {{"cut", true}, {"size", 4000}}, "Cannot read host response"},
        {"/v1/customer/cut", {{"cut", true}, {"size", 4000}}, "Cannot read customer response"},
        {"/v1/customer/bad-utf8",
         {{"base64", "eyJuIjoi6SJ9"}},
         "Invalid customer response encoding"},
        {"/v1/customer/at-limit", {{"size", 65536}}, "ok \"" + big_text + "\""},
        {"/v1/customer/over", {{"size", 65537}}, "Customer response exceeded its size limit"},
        {"/v1/customer-authority/over",
         {{"size", 65537}},
         "Customer response exceeded its size limit"},
        {"/v1/Customer/over", {{"size", 65537}}, "ok \"" + big_text + "x\""},
        {"/v1/workspaces/w/over", {{"size", 65537}}, "ok \"" + big_text + "x\""},
    };
    // All routes are installed together, so "/v1/ok" can answer while the redirect row runs and a
    // followed redirect would show up as a request.
    Json routes = Json::object();
    for (const auto& c : cases) routes["GET " + c.path] = c.route;
    host_->set_routes(routes);
    for (const auto& c : cases) EXPECT_EQ(outcome(get(c.path)), c.outcome) << c.path;
    // The redirect was not followed.
    std::size_t ok_requests = 0;
    // The comparison adds 1 for each match. The table's first row accounts for one request;
    // following the redirect would make it two.
    for (const auto& r : host_->requests()) ok_requests += r["path"] == "/v1/ok";
    EXPECT_EQ(ok_requests, 1u);
}

TEST_F(HostRequest, HeadersCarryOnlyWhatThePilotSends) {
    // The star stands for any method, so one route answers the POST, the DELETE and the PATCH.
    host_->route("* /v1/enroll", {{"json", {{"ok", true}}}});
    const Json body = {{"code", "c"}, {"deviceName", "Desk top"}};
    // The endpoint ends in a slash and the path starts with one. The request must still arrive at
    // "/v1/enroll", or the route wouldn't match.
    ASSERT_TRUE(host_http_request(host_->endpoint() + "/", "/v1/enroll", "POST", std::string("tok"),
                                  &body, std::string("req-1")));
    ASSERT_TRUE(host_http_request(host_->endpoint(), "/v1/enroll", "DELETE", std::nullopt, nullptr,
                                  std::nullopt));
    ASSERT_TRUE(host_http_request(host_->endpoint(), "/v1/enroll", "PATCH", std::nullopt, &body,
                                  std::nullopt));
    const auto requests = host_->requests();
    ASSERT_EQ(requests.size(), 3u);
    const Json& post = requests[0];
    EXPECT_EQ(post["method"], "POST");
    EXPECT_EQ(post["body"], R"({"code":"c","deviceName":"Desk top"})");
    EXPECT_EQ(post["headers"]["authorization"], "Bearer tok");
    EXPECT_EQ(post["headers"]["idempotency-key"], "req-1");
    EXPECT_EQ(post["headers"]["content-type"], "application/json");
    // HTTP client libraries often add headers like these on their own, so their absence has to be
    // checked and can't be assumed.
    for (const char* absent : {"accept", "expect", "user-agent", "cookie"})
        EXPECT_FALSE(post["headers"].contains(absent)) << absent;
    const Json& del = requests[1];
    EXPECT_EQ(del["method"], "DELETE");
    EXPECT_EQ(del["body"], "");
    // Without a body there must be neither a content type nor a length, and without a token or
    // request id no header for them, not even an empty one.
    for (const char* absent :
         {"content-type", "content-length", "authorization", "idempotency-key", "accept"})
        EXPECT_FALSE(del["headers"].contains(absent)) << absent;
    // PATCH carries the content type as POST does: it goes with the body, not with one method.
    EXPECT_EQ(requests[2]["method"], "PATCH");
    EXPECT_EQ(requests[2]["headers"]["content-type"], "application/json");
}

TEST_F(HostRequest, RequestsThatNeverLeave) {
    // The route exists so that a request which did get out would be answered normally and change
    // the outcome.
    host_->route("GET /v1/ok", {{"json", 1}});
    struct Case {
        std::string endpoint, method;
        std::optional<std::string> token;
        std::string outcome;
    };
    // The method is checked for form, so an empty one or one with a blank is refused. A token with
    // a line break would start a second header line; that request is dropped with the same
    // sentence as an unreachable host.
    const std::vector<Case> cases = {
        {host_->endpoint(), "", std::nullopt, "Unsupported request"},
        {host_->endpoint(), "GE T", std::nullopt, "Unsupported request"},
        {"http://localhost:1", "GET", std::nullopt, std::string(kUseHttps)},
        {"nothing", "GET", std::nullopt, "Invalid host address"},
        {host_->endpoint(), "GET", std::string("a\r\nX-Injected: 1"), kUnavailable},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(host_http_request(c.endpoint, "/v1/ok", c.method, c.token, nullptr,
                                            std::nullopt)),
                  c.outcome)
            << c.method;
    // This covers the rows that point at this host; the two address rows name other targets and
    // are judged by their sentence alone.
    EXPECT_TRUE(host_->requests().empty());
}

TEST_F(HostRequest, UnreachableAndSilentHosts) {
    // A port nobody listens on: the fake's own, once it is gone.
    int dead_port = 0;
    {
        // The inner block ends the fake's life before the request, leaving a port number that was
        // free to bind a moment ago and now has no listener.
        testing::FakeTeamHost gone;
        dead_port = gone.port();
    }
    EXPECT_EQ(outcome(host_http_request("http://127.0.0.1:" + std::to_string(dead_port), "/v1/x",
                                        "GET", std::nullopt, nullptr, std::nullopt)),
              kUnavailable);
    // The silent host never answers, so the wait lasts as long as the timeout; 400 ms keeps the
    // test short.
    set_host_request_timeout_for_tests(std::chrono::milliseconds(400));
    host_->route("GET /v1/silent", {{"silent", true}});
    EXPECT_EQ(outcome(get("/v1/silent")), kUnavailable);
}

TEST_F(HostRequest, HttpsWithTheTeamCaFile) {
    tls_host_->route("GET /v1/ok", {{"json", {{"secure", true}}}});
    auto r = host_http_request(tls_host_->endpoint(), "/v1/ok", "GET", std::nullopt, nullptr,
                               std::nullopt);
    EXPECT_EQ(outcome(r), R"(ok {"secure":true})");
    // Without the test CA the certificate is not trusted, and nothing turns that off.
    env_.set("DRAVIK_TEAM_CA_FILE", std::nullopt);
    // Same host, same route, and only the variable has changed, so the CA setting has to take
    // effect for each request. A client that kept the earlier trust would still succeed here.
    r = host_http_request(tls_host_->endpoint(), "/v1/ok", "GET", std::nullopt, nullptr,
                          std::nullopt);
    EXPECT_EQ(outcome(r), kUnavailable);
}

TEST_F(HostRequest, AnAnswerOverTheCapIsRefused) {
    // This is 67,108,865 bytes, one more than 64 MiB. The path isn't a customer path, so the
    // general cap applies, and it reports the same sentence as a body that was cut off.
    host_->route("GET /v1/huge", {{"size", 64 * 1024 * 1024 + 1}});
    EXPECT_EQ(outcome(get("/v1/huge")), "Cannot read host response");
}

TEST_F(HostRequest, ASignOutMidRequestGivesThe403Sentence) {
    testing::sign_in_team_account("acct-1");
    // The scope stays alive until the test ends, so both requests run under "acct-1" even after
    // that account is signed out.
    auto scope = accounts::enter_verified_account_scope(std::string("acct-1"));
    ASSERT_TRUE(scope);
    // The answer takes 300 ms and the sign-out comes after about 100 ms, so the account changes
    // while the request is waiting. Bringing the two times closer would make the order uncertain
    // on a slow machine.
    host_->route("GET /v1/slow", {{"delayMs", 300}, {"json", 1}});
    std::thread sign_out([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)accounts::reset_verified_account();
    });
    auto r = get("/v1/slow");
    // A std::thread that is destroyed while still joinable ends the process, so it is joined
    // before anything is checked.
    sign_out.join();
    // The host did answer, yet the result is the sign-in sentence: the account is checked again
    // after the answer, and the answer is discarded.
    EXPECT_EQ(outcome(r), std::string(accounts::kSignInRequired));
    // Refused before anything is sent once the scope no longer holds.
    host_->clear_requests();
    EXPECT_EQ(outcome(get("/v1/slow")), std::string(accounts::kSignInRequired));
    EXPECT_TRUE(host_->requests().empty());
}

}  // namespace
}  // namespace qv::workspace_pilot
