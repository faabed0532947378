// workspace_pilot_request through the real router against a scripted Team
// host, with a verified account and a joined connection: what reaches the
// host, what never does, the invitation object and the rechecks.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "app/router.hpp"
#include "tools/support/command_call.hpp"
#include "tools/support/fake_team_host.hpp"
#include "tools/support/test_tls.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/customer_invitation.hpp"
#include "workspace_pilot/customer_support.hpp"
#include "workspace_pilot/pilot_support.hpp"
#include "workspace_pilot/session_support.hpp"

namespace qv::workspace_pilot {
namespace {

using Json = nlohmann::json;

// Sends workspace_pilot_request through the real command table and checks both ends: the reply the
// page gets and the requests a fake host recorded. The fixture signs in, saves a connection to
// ws_1 with a stored token and scripts only the capabilities route; tests add further routes,
// build arguments with args() and send them. Where a refusal is expected, the request log shows
// how far the command got before it stopped. The customer test at the end does without the fixture
// and sets up its own host, account and connection.
const char* kCaps = "GET /v1/workspaces/ws_1/capabilities";
const std::string kUnsupported = "Unsupported host operation";

// The capabilities answer for an ordinary member. Its areas hold only tasks and its role is not
// owner, which is what the refusals of contacts and payment alerts rest on. Each call builds a new
// object, so a test may change its copy.
Json document() {
    return {{"version", 1},       {"workspaceId", "ws_1"}, {"userId", "user-1"},
            {"enrollment", true}, {"areas", {"tasks"}},    {"role", "member"},
            {"deviceRenewal", false}};
}

class WorkspaceRequest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::sign_in_team_account("acct-1");
        business_ = testing::unique_business_id("request");
        c_ = testing::test_connection(business_, host_.endpoint());
        ASSERT_TRUE(save_connection(business_, c_));
        testing::store_secret(c_.credential_ref, "tok-1");
        // With only this route scripted, a test that expects a record request to succeed has to
        // add the route for it.
        host_.set_routes({{kCaps, {{"json", document()}}}});
    }
    void TearDown() override {
        testing::remove_pilot_entries(business_);
        (void)accounts::reset_verified_account();
    }
    // Holds just the four arguments each request here starts from. Tests add recordId, body,
    // requestId and expectedBinding themselves, so leaving them out is covered as well.
    Json args(const std::string& resource, const std::string& method) const {
        return {{"businessId", business_}, {"workspaceId", "ws_1"}, {"resource", resource},
                {"method", method}};
    }
    testing::CommandReply send(const Json& a) {
        return testing::call_command(router::command_table(), "workspace_pilot_request", a);
    }
    // Shortens a reply to "ok" or its refusal sentence. A refusal that is not a string would throw
    // here and fail the test.
    std::string outcome(const Json& a) {
        auto r = send(a);
        return r.ok ? "ok" : r.value.get<std::string>();
    }
    std::vector<std::string> sent() const { return testing::sent_requests(host_); }

    testing::TempHome home_;
    testing::FakeTeamHost host_;
    std::string business_;
    // The connection as it was saved. Tests take the binding text from it, and save changed copies
    // to act as a replacement.
    Connection c_;
};

TEST_F(WorkspaceRequest, AnAllowedRequestAndItsHeaders) {
    // Mixes an integer, a fraction, a string and a null to show that the host's answer comes back
    // unchanged.
    const Json answer = {{"id", "r_1"}, {"items", {1, 2.5, "x"}}, {"z", nullptr}};
    host_.route("POST /v1/workspaces/ws_1/tasks/r_1", {{"json", answer}});
    Json a = args("tasks", "POST");
    a["recordId"] = "r_1";
    a["body"] = {{"title", "Call"}};
    a["requestId"] = "req-7";
    // The page may name the connection it was opened with. This text matches the saved one, so the
    // request goes through; a text that differs in one character is refused in a later test.
    a["expectedBinding"] = compact_connection_text(c_);
    auto r = send(a);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, answer);
    ASSERT_EQ(sent(), (std::vector<std::string>{kCaps, "POST /v1/workspaces/ws_1/tasks/r_1"}));
    // Entry 0 is the capabilities GET, which goes out before the record request.
    const Json req = host_.requests()[1];
    EXPECT_EQ(req["headers"]["authorization"], "Bearer tok-1");
    EXPECT_EQ(req["headers"]["idempotency-key"], "req-7");
    EXPECT_EQ(req["headers"]["content-type"], "application/json");
    EXPECT_EQ(req["body"], R"({"title":"Call"})");

    // No request id and a null body: neither header goes out.
    host_.clear_requests();
    host_.route("GET /v1/workspaces/ws_1/tasks", {{"json", Json::array()}});
    a = args("tasks", "GET");
    a["body"] = nullptr;
    a["requestId"] = nullptr;
    // A null binding counts as none given, so it is not compared with the saved connection.
    a["expectedBinding"] = nullptr;
    ASSERT_EQ(outcome(a), "ok");
    const Json get = host_.requests().back();
    EXPECT_FALSE(get["headers"].contains("idempotency-key"));
    EXPECT_FALSE(get["headers"].contains("content-type"));
}

TEST_F(WorkspaceRequest, ARefusalSendsNothingButTheCapabilityGet) {
    EXPECT_EQ(outcome(args("contacts", "GET")),
              "This business server does not support the requested records; no local fallback was used");
    EXPECT_EQ(outcome(args("payment-alerts", "GET")),
              "Payment alerts require the owner and a supported server");
    // Two refused calls, two capability GETs: each call asks the host again, and neither goes on
    // to the records.
    EXPECT_EQ(sent(), (std::vector<std::string>{kCaps, kCaps}));
}

TEST_F(WorkspaceRequest, CapabilitiesAndBusinessLifecycle) {
    Json a = args("capabilities", "GET");
    // A null body is accepted like a missing one, while the empty object further down is refused.
    a["body"] = nullptr;
    auto r = send(a);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, document());
    const std::string caps = "Unsupported capabilities operation";
    // The method is matched with its case, so "get" is not taken for "GET".
    EXPECT_EQ(outcome(args("capabilities", "get")), caps);
    a = args("capabilities", "GET");
    a["body"] = Json::object();
    EXPECT_EQ(outcome(a), caps);
    a = args("capabilities", "GET");
    a["recordId"] = "x";
    EXPECT_EQ(outcome(a), caps);
    // Only the accepted call reached the host; the three refused ones were turned down before the
    // GET.
    EXPECT_EQ(sent(), (std::vector<std::string>{kCaps}));

    host_.clear_requests();
    host_.route("DELETE /v1/workspaces/ws_1/business-lifecycle", {{"json", {{"deleted", true}}}});
    r = send(args("business-lifecycle", "DELETE"));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, Json({{"deleted", true}}));
    // Unlike a record request, this one goes straight to its own path without a capabilities GET
    // before it.
    EXPECT_EQ(sent(), (std::vector<std::string>{"DELETE /v1/workspaces/ws_1/business-lifecycle"}));
    const std::string lifecycle = "Unsupported business lifecycle operation";
    EXPECT_EQ(outcome(args("business-lifecycle", "PATCH")), lifecycle);
    a = args("business-lifecycle", "GET");
    a["recordId"] = "x";
    EXPECT_EQ(outcome(a), lifecycle);
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(WorkspaceRequest, NothingUncheckedFromThePageReachesThePath) {
    struct Case {
        std::string resource, method;
        Json record;
    };
    // The first five rows try record ids with a slash, a space, no characters, 101 characters and
    // a parent path. The rows with a null record vary the method or the resource name instead,
    // including its case.
    const std::vector<Case> cases = {
        {"tasks", "GET", "a/b"},    {"tasks", "GET", "a b"},         {"tasks", "GET", ""},
        {"tasks", "GET", std::string(101, 'r')}, {"tasks", "GET", "../x"}, {"tasks", "PUT", nullptr},
        {"tasks", "get", nullptr},  {"Tasks", "GET", nullptr},       {"TASKS", "GET", nullptr},
        {"unknown", "GET", nullptr}, {"", "GET", nullptr},
    };
    for (const auto& c : cases) {
        Json a = args(c.resource, c.method);
        a["recordId"] = c.record;
        EXPECT_EQ(outcome(a), kUnsupported) << c.resource << " " << c.method << " " << c.record;
    }
    // Not even the capabilities GET was sent, so these arguments are checked before the host is
    // contacted.
    EXPECT_TRUE(host_.requests().empty());
    // The longest id that passes: 100 characters go through, where 101 were refused above.
    host_.route("GET /v1/workspaces/ws_1/tasks/" + std::string(100, 'r'), {{"json", 1}});
    Json a = args("tasks", "GET");
    a["recordId"] = std::string(100, 'r');
    EXPECT_EQ(outcome(a), "ok");
}

TEST_F(WorkspaceRequest, TheCommandsOwnSentences) {
    struct Case {
        Json change;  // merged into the arguments
        std::string sentence;
    };
    std::string binding = compact_connection_text(c_);
    std::string one_off = binding;
    // Same length, with only the last character replaced, so a comparison of the length or the
    // beginning alone would not notice it.
    one_off.back() = ' ';
    const std::vector<Case> cases = {
        {{{"workspaceId", "WS_1"}}, "Workspace changed; reopen this operation"},
        {{{"workspaceId", "ws_2"}}, "Workspace changed; reopen this operation"},
        {{{"expectedBinding", one_off}}, "Business connection changed; reopen this operation"},
        {{{"businessId", business_ + "x"}}, "Connect this business to a test host first"},
        {{{"businessId", "../x"}}, "Invalid business"},
        {{{"resource", "capabilities"}, {"method", "POST"}}, "Unsupported capabilities operation"},
        {{{"resource", "business-lifecycle"}, {"method", "POST"}},
         "Unsupported business lifecycle operation"},
        {{{"resource", "tasks"}, {"method", "OPTIONS"}}, kUnsupported},
    };
    for (const auto& c : cases) {
        Json a = args("tasks", "GET");
        // update() overwrites the named keys and keeps the others, so each row departs from a
        // valid request only in what it lists.
        a.update(c.change);
        EXPECT_EQ(outcome(a), c.sentence) << c.change;
    }
    EXPECT_TRUE(host_.requests().empty());
    // The owner's account, and a required argument of the wrong type.
    (void)accounts::reset_verified_account();
    // The arguments are the valid ones again, so the missing account alone causes this refusal.
    EXPECT_EQ(outcome(args("tasks", "GET")), std::string(accounts::kSignInRequired));
    // Signs in again; otherwise the sign-in sentence could hide the one about the argument type.
    testing::sign_in_team_account("acct-1");
    Json a = args("tasks", "GET");
    a["method"] = 5;
    auto r = send(a);
    EXPECT_FALSE(r.ok);
    // Only the argument's name is looked for, which leaves the wording of the message open.
    EXPECT_NE(r.value.get<std::string>().find("method"), std::string::npos) << r.value;
    EXPECT_TRUE(host_.requests().empty());
}

TEST_F(WorkspaceRequest, PlainInvitationObjects) {
    // The extra id is there to be dropped: the reply to the page keeps code and expiresAt and
    // gains the endpoint and the workspace id.
    host_.route("POST /v1/workspaces/ws_1/invitations",
                {{"json", {{"code", "c-1"}, {"expiresAt", "2027-01-01T00:00:00Z"}, {"id", 9}}}});
    host_.route("GET /v1/workspaces/ws_1/invitations", {{"json", {{"code", "c-1"}, {"id", 9}}}});
    auto r = send(args("invitations", "POST"));
    ASSERT_TRUE(r.ok) << r.value;
    // Compares the serialized text. nlohmann's default object sorts its keys, so the order they
    // are written in here does not matter.
    EXPECT_EQ(r.value.dump(), Json({{"code", "c-1"},
                                    {"endpoint", host_.endpoint()},
                                    {"expiresAt", "2027-01-01T00:00:00Z"},
                                    {"workspaceId", "ws_1"}})
                                  .dump());
    // When an invitation endpoint is set, it takes the place of the connection's own endpoint in
    // the reply.
    c_.invitation_endpoint = "https://join.example.test";
    ASSERT_TRUE(save_connection(business_, c_));
    r = send(args("invitations", "POST"));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["endpoint"], "https://join.example.test");
    r = send(args("invitations", "GET"));
    ASSERT_TRUE(r.ok) << r.value;
    // Only a created invitation is reshaped. A listing comes back as the host sent it, id
    // included.
    EXPECT_EQ(r.value, Json({{"code", "c-1"}, {"id", 9}}));
}

TEST_F(WorkspaceRequest, AConnectionReplacedDuringTheRequest) {
    // The host holds its answer for 1.5 seconds, which leaves time to replace the connection while
    // the request is still open.
    host_.route("PATCH /v1/workspaces/ws_1/tasks/t1", {{"json", {{"ok", true}}}, {"delayMs", 1500}});
    Json a = args("tasks", "PATCH");
    a["recordId"] = "t1";
    // The call blocks until the host answers, so it runs on a thread of its own. It refers to a,
    // which outlives it because the future waits for the thread.
    auto pending = std::async(std::launch::async, [&] { return outcome(a); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until the host has logged both the capabilities GET and the PATCH. Saving sooner could
    // trip a check made before sending, which is not the case meant here.
    while (sent().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(sent().size(), 2u);
    Connection other = c_;
    // The name is the only change, and it is enough to make the connection count as another one.
    other.name = "Renamed";
    ASSERT_TRUE(save_connection(business_, other));
    // The PATCH has already reached the host by now; the page still gets the refusal instead of
    // the host's answer.
    EXPECT_EQ(pending.get(), "Business connection changed; reopen this operation");
}

TEST_F(WorkspaceRequest, A401FromTheHostRenewsTheSessionFirst) {
    // The renewal entry sits beside the token under the same reference with a suffix, and it
    // carries the identity text of the connection it belongs to.
    testing::store_secret(c_.credential_ref + "-renewal",
                          Json({{"identity", connection_identity_text(c_)},
                                {"ready", true},
                                {"refreshToken", "refresh-1"}})
                              .dump());
    // The capabilities route answers 401 twice and then with the document, so the command can
    // succeed only if it asks a third time.
    host_.set_routes(
        {{kCaps, {{"sequence", {{{"status", 401}, {"json", {{"error", "Session expired"}}}},
                                {{"status", 401}, {"json", {{"error", "Session expired"}}}},
                                {{"json", document()}}}}}},
         {"POST /v1/workspaces/ws_1/session/renew",
          {{"json", {{"workspaceId", "ws_1"}, {"userId", "user-1"}, {"deviceId", "device-1"}}}}},
         {"GET /v1/workspaces/ws_1/tasks", {{"json", Json::array({1})}}}});
    ASSERT_EQ(outcome(args("tasks", "GET")), "ok");
    const auto requests = host_.requests();
    // Three capability GETs, one renewal and the listing make five.
    ASSERT_EQ(requests.size(), 5u);
    // The new token is not known in advance, so it is read from the store and then compared with
    // the one the listing carried.
    const std::string renewed = testing::stored_secret(c_.credential_ref);
    EXPECT_NE(renewed, "tok-1");
    EXPECT_EQ(requests[4]["path"], "/v1/workspaces/ws_1/tasks");
    EXPECT_EQ(requests[4]["headers"]["authorization"], "Bearer " + renewed);
}

// A customer connection: its host proves itself first, and a created
// invitation comes back in the customer form.
TEST(CustomerWorkspaceRequest, TheCustomerInvitationObject) {
    testing::TempHome home;
    // Points the program at the test certificate authority, so that it can accept this host's
    // certificate.
    testing::ScopedEnv env{{"DRAVIK_TEAM_CA_FILE", testing::test_tls().ca_cert.string()}};
    testing::FakeTeamHost host(true);
    testing::sign_in_team_account("acct-1");
    const std::string business = testing::unique_business_id("customer");
    const Json invitation = testing::customer_invitation(host.endpoint());
    Json binding = testing::fake_binding(invitation);
    // The saved binding names the account, while the one given to the host for its proof below is
    // built without it.
    binding["accountId"] = "acct-1";
    Connection c = testing::test_connection(business, host.endpoint());
    c.workspace_id = "ws-1";
    // A customer connection carries its account inside the binding, so the local account id is
    // cleared.
    c.local_account_id.reset();
    c.customer_binding.assign(binding);
    ASSERT_TRUE(save_connection(business, c));
    testing::store_secret(c.credential_ref, "tok-1");
    Json doc = document();
    doc["workspaceId"] = "ws-1";
    // The host's document repeats the binding that was saved with the connection.
    doc["customerBinding"] = binding;
    Json proof = {{"seed", testing::kHostSeed},
                  {"binding", testing::fake_binding(invitation)},
                  {"variant", "valid"}};
    // The invitation answer holds only the code and the invitation id. The reply still has to
    // equal the full invitation of 11 fields, so the other nine come from somewhere else than this
    // answer.
    host.set_routes({{"POST /v1/customer/host-proof", {{"hostProof", proof}}},
                     {"GET /v1/workspaces/ws-1/capabilities", {{"json", doc}}},
                     {"POST /v1/workspaces/ws-1/invitations",
                      {{"json", {{"code", invitation["code"]}, {"invitationId", invitation["invitationId"]}}}}}});
    const Json args = {{"businessId", business}, {"workspaceId", "ws-1"},
                       {"resource", "invitations"}, {"method", "POST"}};
    auto r = testing::call_command(router::command_table(), "workspace_pilot_request", args);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, invitation);
    EXPECT_EQ(r.value.size(), 11u);

    host.route("POST /v1/workspaces/ws-1/invitations", {{"json", {{"code", invitation["code"]}}}});
    Json missing = invitation;
    missing["invitationId"] = nullptr;
    // The expected sentence is taken from the check itself, with a null standing for the id the
    // host now leaves out, so the test does not repeat the wording.
    const auto expected = check_customer_invitation(missing);
    // Makes sure there is an error to read before error() is called.
    ASSERT_FALSE(expected);
    r = testing::call_command(router::command_table(), "workspace_pilot_request", args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(expected.error()));
    // There is no fixture here, so the test removes its own entries and resets the account.
    testing::remove_pilot_entries(business);
    (void)accounts::reset_verified_account();
}

}  // namespace
}  // namespace qv::workspace_pilot
