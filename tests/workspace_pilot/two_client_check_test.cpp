// workspace_pilot_check through the router against a scripted Team host: the
// nine requests with their bodies, keys and credentials, the outcomes of a
// round trip that goes wrong, and the cleanup after each of them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "tools/support/fake_reply.hpp"
#include "tools/support/fake_team_host.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/pilot_support.hpp"
#include "workspace_pilot/session_support.hpp"
#include "workspace_pilot/two_client_check.hpp"

namespace qv::workspace_pilot {
// Runs workspace_pilot_check against a fake host that answers from a route table and records what
// it receives. The fixture saves a connection for a fresh business, stores the owner's token and
// scripts answers for a passing run. A test replaces single routes, runs the check, then compares
// the reply and the recorded requests with what it expects. Replaced routes and the request log
// both outlast a check, so a test that runs several has to restore the one and clear the other
// where it matters.
void register_commands(router::CommandTable& t);
namespace {

using Json = nlohmann::json;

const std::string kWs = "/v1/workspaces/ws_1";
// The capabilities answer that lets the check go on. The role must be "owner", and the enrolment
// route below answers with the same user id; changing either one gets a refusal in the tests
// further down.
const Json kOwnerDocument = {{"version", 1},       {"workspaceId", "ws_1"}, {"userId", "user-1"},
                             {"enrollment", true}, {"areas", {"tasks"}},    {"role", "owner"},
                             {"deviceRenewal", false}};
// One task before and after the edit: version 3 becomes 4 and done goes from 0 to 1. Here done is
// an integer, and the check is expected to refuse true and 1.0 in its place.
const Json kTask = {{"id", "t-1"}, {"title", "x"}, {"version", 3}, {"done", 0}};
const Json kDoneTask = {{"id", "t-1"}, {"title", "x"}, {"version", 4}, {"done", 1}};

class TwoClientCheck : public testing::FakeReplyTest {
  protected:
    TwoClientCheck() : FakeReplyTest(register_commands) {}
    void SetUp() override {
        FakeReplyTest::SetUp();
        business_ = testing::unique_business_id("check");
        testing::sign_in_team_account("acct-1");
        Connection c = testing::test_connection(business_, host_.endpoint());
        ASSERT_TRUE(save_connection(business_, c));
        // The connection names its credential by reference. The token is stored under that name
        // and shows up at the host as "Bearer owner-token".
        testing::store_secret(c.credential_ref, "owner-token");
        // Both listings use the same route, so a sequence answers the first with the open task and
        // the second with the completed one. The device id is made during the check, hence the
        // star in its removal path.
        routes_ = {
            {"GET " + kWs + "/capabilities", {{"json", kOwnerDocument}}},
            {"POST " + kWs + "/invitations",
             {{"status", 201}, {"json", {{"code", "code-1"}, {"invitationId", "inv-1"}}}}},
            {"POST /v1/enroll",
             {{"json", {{"workspaceId", "ws_1"}, {"userId", "user-1"}, {"deviceId", "d"}}}}},
            {"POST " + kWs + "/tasks", {{"status", 201}, {"json", kTask}}},
            {"GET " + kWs + "/tasks",
             {{"sequence", Json::array({{{"json", Json::array({kTask})}},
                                        {{"json", Json::array({kDoneTask})}}})}}},
            {"PATCH " + kWs + "/tasks/t-1", {{"json", kDoneTask}}},
            {"DELETE " + kWs + "/tasks/t-1", {{"json", {{"deleted", true}}}}},
            {"DELETE " + kWs + "/tasks/*", {{"json", {{"deleted", true}}}}},
            {"DELETE " + kWs + "/devices/*", {{"json", {{"removed", true}}}}},
            {"DELETE " + kWs + "/invitations/inv-1", {{"json", {{"revoked", true}}}}},
        };
        host_.set_routes(routes_);
    }
    // Also called by hand between the cases of the table-driven test, so it has to work more than
    // once within one test.
    void TearDown() override {
        testing::remove_pilot_entries(business_);
        (void)accounts::reset_verified_account();
    }
    // Changes one entry and sends the entire table again. Earlier replacements therefore stay in
    // force until SetUp rebuilds the routes, which some tests rely on and others have to undo.
    void route(const std::string& key, const Json& answer) {
        routes_[key] = answer;
        host_.set_routes(routes_);
    }
    Answer check(const std::string& workspace = "ws_1") {
        return call("workspace_pilot_check", {{"businessId", business_}, {"workspaceId", workspace}});
    }
    // A refusal's value is the bare sentence as a JSON string, so it is compared as a whole, not
    // searched for a part.
    void expect_refused(const Answer& a, const std::string& sentence) {
        EXPECT_FALSE(a.ok) << a.value;
        EXPECT_EQ(a.value, Json(sentence));
    }
    // "METHOD path" of each request, the temporary device's path shown as
    // "<device>".
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (auto line : testing::sent_requests(host_)) {
            const std::string devices = "DELETE " + kWs + "/devices/";
            // rfind from position 0 is a prefix test. The mask covers whatever follows the prefix,
            // so a test that cares about the id itself compares the recorded path with the
            // enrolled device.
            if (line.rfind(devices, 0) == 0) line = devices + "<device>";
            out.push_back(line);
        }
        return out;
    }

    testing::FakeTeamHost host_;
    Json routes_;
    std::string business_;
};

TEST_F(TwoClientCheck, NineRequestsInOrderWithTheirBodiesKeysAndCredentials) {
    auto a = check();
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, Json({{"message", kTwoClientPassed}}));
    const auto r = host_.requests();
    // Stops here on a wrong count, because the reads below index r up to 8. The message lists what
    // was sent instead.
    ASSERT_EQ(r.size(), 9u) << Json(sent()).dump();
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          "GET " + kWs + "/capabilities", "POST " + kWs + "/invitations",
                          "POST /v1/enroll", "POST " + kWs + "/tasks", "GET " + kWs + "/tasks",
                          "PATCH " + kWs + "/tasks/t-1", "GET " + kWs + "/tasks",
                          "DELETE " + kWs + "/tasks/t-1", "DELETE " + kWs + "/devices/<device>"}));
    // Bodies are recorded as text. Parsing an empty one would throw, so this is used only for the
    // requests that carry a body: 1, 2, 3, 5 and 7.
    const auto body = [&](std::size_t i) { return Json::parse(r[i]["body"].get<std::string>()); };
    const auto header = [&](std::size_t i, const char* name) {
        return r[i]["headers"].contains(name) ? r[i]["headers"][name].get<std::string>() : "<none>";
    };
    EXPECT_EQ(body(1), Json({{"kind", "device"}, {"role", "member"}, {"name", "Temporary second client"}}));
    const Json enrol = body(2);
    // The check makes up the token and the device id itself, so they are read from the enrolment
    // and then looked for in the later requests.
    const std::string second = enrol["sessionToken"];
    const std::string device = enrol["deviceId"];
    EXPECT_EQ(second.size(), 43u);
    EXPECT_EQ(device.size(), 43u);
    EXPECT_NE(second, device);
    // Comparing the whole object also shows that no further field goes out with the enrolment.
    EXPECT_EQ(enrol, Json({{"code", "code-1"}, {"sessionToken", second}, {"deviceId", device},
                           {"deviceName", "Temporary two-client check"}}));
    EXPECT_EQ(body(3), Json({{"title", "Disposable two-client connection check"}}));
    // The edit names version 3, which both the creation and the first listing answered.
    EXPECT_EQ(body(5), Json({{"done", true}, {"version", 3}}));
    // The removal carries the version of the completed record.
    EXPECT_EQ(body(7), Json({{"version", 4}}));
    // Ties the removal to the device that was enrolled, which the masked list above cannot show.
    EXPECT_EQ(r[8]["path"], kWs + "/devices/" + device);

    // One key is made for creating the task, and the edit and the removal add a suffix to it. The
    // three writes to the task thus carry related but different keys, and the key is neither the
    // token nor the device id.
    const std::string key = header(3, "idempotency-key");
    EXPECT_EQ(key.size(), 43u);
    EXPECT_NE(key, second);
    EXPECT_NE(key, device);
    const std::vector<std::string> keys = {"<none>", "<none>", "<none>", key, "<none>",
                                           key + "-edit", "<none>", key + "-cleanup", "<none>"};
    const std::string owner = "Bearer owner-token";
    // Enrolment goes out without a credential, since the new token is only being handed over
    // there. The second client then creates the task (3) and lists it after the edit (6); the
    // other requests use the owner's token.
    const std::vector<std::string> auth = {owner, owner, "<none>", "Bearer " + second, owner,
                                           owner, "Bearer " + second, owner, owner};
    for (std::size_t i = 1; i < 9; ++i) {
        EXPECT_EQ(header(i, "idempotency-key"), keys[i]) << i;
        EXPECT_EQ(header(i, "authorization"), auth[i]) << i;
    }
    EXPECT_EQ(header(0, "authorization"), owner);
}

TEST_F(TwoClientCheck, RefusalsBeforeAnyInvitation) {
    // The workspace is compared with the saved connection before the host is contacted, so the log
    // stays empty and needs no clearing for the next check.
    expect_refused(check("ws_2"), "Workspace changed; reopen this test");
    EXPECT_TRUE(sent().empty());
    Json member = kOwnerDocument;
    member["role"] = "member";
    route("GET " + kWs + "/capabilities", {{"json", member}});
    expect_refused(check(), "Only the owner can run the two-client check");
    // The role is known only from the host's answer, so this refusal costs one request, and no
    // invitation follows it.
    EXPECT_EQ(sent(), std::vector<std::string>{"GET " + kWs + "/capabilities"});

    // A new business id has no saved connection, which is refused with a sentence of its own.
    Answer none = call("workspace_pilot_check", {{"businessId", testing::unique_business_id("none")},
                                                 {"workspaceId", "ws_1"}});
    expect_refused(none, "Start the test host first");
}

TEST_F(TwoClientCheck, ARoundTripThatGoesWrongStillRemovesTaskAndDevice) {
    const std::string devices = "DELETE " + kWs + "/devices/<device>";
    const std::string task_removal = "DELETE " + kWs + "/tasks/t-1";
    // Each case replaces the answer of one route, named by key. The flag task_removed says whether
    // a task removal has to appear among the requests.
    struct Case {
        std::string name;
        std::string key;
        Json answer;
        std::string sentence;
        bool task_removed;
    };
    Json done_true = kDoneTask;
    done_true["done"] = true;
    // Once the creation was answered with success, the task has to be removed whichever later step
    // fails. The 403 is the one case where nothing was created, so no task removal is expected
    // there.
    const std::vector<Case> cases = {
        {"done true", "GET " + kWs + "/tasks",
         {{"sequence", Json::array({{{"json", Json::array({kTask})}},
                                    {{"json", Json::array({done_true})}}})}},
         "The second client did not see the completed task", true},
        // As text: a JSON round trip through the fake would make it 1.
        {"done 1.0", "GET " + kWs + "/tasks",
         {{"sequence", Json::array({{{"json", Json::array({kTask})}},
                                    {{"body", R"([{"id":"t-1","version":4,"done":1.0}])"}}})}},
         "The second client did not see the completed task", true},
        {"listing without the task", "GET " + kWs + "/tasks", {{"json", Json::array()}},
         "The first client did not see the second client's task", true},
        {"listing not an array", "GET " + kWs + "/tasks", {{"json", Json::object()}},
         "The first client did not see the second client's task", true},
        {"creation fails", "POST " + kWs + "/tasks", {{"status", 403}, {"json", {{"error", "No"}}}},
         "403: No", false},
        {"task without id", "POST " + kWs + "/tasks", {{"status", 201}, {"json", {{"version", 1}}}},
         "Test task identity missing", true},
    };
    for (const auto& c : cases) {
        // Gives each case a new business and the passing routes, so the answer replaced for one
        // case cannot carry over into the next.
        SetUp();
        route(c.key, c.answer);
        host_.clear_requests();
        expect_refused(check(), c.sentence);
        const auto s = sent();
        // Calling back() on an empty vector is undefined, so an empty log ends the test first.
        ASSERT_FALSE(s.empty()) << c.name;
        // The device removal comes last in each case, even when the task could not be created.
        EXPECT_EQ(s.back(), devices) << c.name;
        // A task answered without an id leaves nothing to put after the slash, so a removal sent
        // to the bare tasks path counts too.
        const bool removed = std::find(s.begin(), s.end(), task_removal) != s.end() ||
                             std::find(s.begin(), s.end(), "DELETE " + kWs + "/tasks/") != s.end();
        EXPECT_EQ(removed, c.task_removed) << c.name;
        TearDown();
    }
}

TEST_F(TwoClientCheck, AFailedRemovalAfterAPassingRoundTripGivesTheCleanupSentence) {
    // The round trip itself passes here. The failed device removal alone turns the result into the
    // cleanup sentence.
    route("DELETE " + kWs + "/devices/*", {{"status", 500}, {"json", {{"error", "disk"}}}});
    expect_refused(check(), kCheckCleanupNeedsAttention);
    EXPECT_EQ(sent().size(), 9u);
    // The 500 would otherwise stay in the table, so the device route gets a new answer and the
    // task removal is now the one that fails.
    route("DELETE " + kWs + "/devices/*", {{"json", Json::object()}});
    route("DELETE " + kWs + "/tasks/t-1", {{"status", 409}, {"json", {{"error", "stale"}}}});
    host_.clear_requests();
    expect_refused(check(), kCheckCleanupNeedsAttention);
    // Nine is the count of a passing run, so a refused task removal neither cuts the sequence
    // short nor makes it longer.
    EXPECT_EQ(sent().size(), 9u);
}

TEST_F(TwoClientCheck, AnotherPersonOrAFailedEnrolmentLeavesNoDeviceAndNoInvitation) {
    const std::string devices = "DELETE " + kWs + "/devices/<device>";
    const std::string revoke = "DELETE " + kWs + "/invitations/inv-1";
    // The enrolment succeeds but names another person than user-1, so the check stops before it
    // creates a task.
    route("POST /v1/enroll", {{"json", {{"userId", "user-2"}}}});
    expect_refused(check(), "Second client did not retain the same person identity");
    auto s = sent();
    // Capabilities, invitation, enrolment and device removal make four. The invitation was used by
    // the enrolment, and no revocation is sent for it.
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[3], devices);

    route("POST /v1/enroll", {{"status", 410}, {"json", {{"error", "Invitation expired"}}}});
    host_.clear_requests();
    expect_refused(check(), "410: Invitation expired");
    s = sent();
    // A failed enrolment may leave the invitation open, so a revocation is added, and it goes out
    // before the device removal.
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[3], revoke);
    EXPECT_EQ(s[4], devices);

    // An invitation id that is no safe path part is not sent anywhere.
    route("POST " + kWs + "/invitations",
          {{"status", 201}, {"json", {{"code", "c"}, {"invitationId", "../x"}}}});
    host_.clear_requests();
    // The 410 for the enrolment is still in the table, and its sentence is what comes back. One
    // request fewer than before shows that the revocation was left out.
    expect_refused(check(), "410: Invitation expired");
    EXPECT_EQ(sent().size(), 4u);
}

}  // namespace
}  // namespace qv::workspace_pilot
