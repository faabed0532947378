// workspace_pilot_join through the router, with a verified account, the
// session's Secret Service and a scripted Team host: a first join, a lost
// enrolment answer and a failed save both completed without a second
// enrolment, the pending joins it refuses, and the invitations refused
// before any file, credential or host is touched.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "workspace_pilot/join_host.hpp"
#include "workspace_pilot/join_support.hpp"
#include "workspace_pilot/pilot_support.hpp"
#include "workspace_pilot/session_support.hpp"

namespace qv::workspace_pilot {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// What the channel makes of an answer cut short.
const std::string kCutAnswer = "Cannot read host response";

// Fixture for joins of one owned business. The base class supplies the scripted host, the
// invitation and the store; this class fixes the business, so that repeated joins in a test meet
// the same files and session entry.
class PilotJoin : public testing::JoinCommandTest {
  protected:
    void SetUp() override {
        JoinCommandTest::SetUp();
        business_ = own_business("join");
        businesses({{{"id", business_}, {"name", "Corner Shop"}}});
    }
    // The default device name is padded with blanks so that the first-join test can show it
    // reaching the host untrimmed.
    Answer join(const Json& invitation, const std::string& device = " Desk ") {
        return call(
            "workspace_pilot_join",
            {{"businessId", business_}, {"invitation", invitation}, {"deviceName", device}});
    }
    Answer join() { return join(invitation()); }
    // The ASSERT leaves only this helper, not the calling test, so a failed join is reported here
    // and the caller's later checks still run. The last line reads the connection file, so the
    // answer has to match what was saved.
    void expect_connected(const Answer& a) {
        ASSERT_TRUE(a.ok) << a.value;
        EXPECT_EQ(a.value["status"], "connected") << a.value;
        EXPECT_EQ(a.value["capabilities"], member_document());
        EXPECT_EQ(a.value["connection"], read_json(connection_file()));
    }
    // Pending and finished joins are separate files in one folder: for a business "b" they are
    // b.pending.json and b.json. A test can therefore tell an interrupted join from a saved one by
    // which of them exists.
    fs::path progress() const { return pilots() / (business_ + ".pending.json"); }
    fs::path connection_file() const { return pilots() / (business_ + ".json"); }
    std::string session() { return entry("workspace-pilot-session-" + business_); }

    std::string business_;
};

TEST_F(PilotJoin, AFirstJoinEnrolsOnceAndSavesAClientConnection) {
    const Answer a = join();
    expect_connected(a);
    const std::string token = session();
    EXPECT_EQ(token.size(), 43u);

    const std::string caps = "GET /v1/workspaces/" + workspace_ + "/capabilities";
    // The probe is refused, then the enrolment; the new connection is
    // checked before it is saved, and once more for the answer.
    EXPECT_EQ(testing::sent_requests(host_),
              (std::vector<std::string>{caps, "POST /v1/enroll", caps, caps}));
    const auto r = host_.requests();
    // The probe already carries the token, so the token has to be made and stored before the host
    // has heard of it. The enrolment that follows has no bearer header and hands the token over in
    // its body.
    EXPECT_EQ(r[0]["headers"]["authorization"], "Bearer " + token);
    EXPECT_FALSE(r[1]["headers"].contains("authorization"));
    const auto sent = enrolments();
    ASSERT_EQ(sent.size(), 1u);
    const std::string device = sent[0]["deviceId"];
    EXPECT_EQ(device.size(), 43u);
    // Both values are 43 characters long, so the size checks alone would not notice one value
    // being used for both.
    EXPECT_NE(device, token);
    // Comparing the whole body means an extra or missing member fails too, not just a wrong value.
    EXPECT_EQ(sent[0], (Json{{"code", "code-1"},
                             {"deviceId", device},
                             {"deviceName", " Desk "},
                             {"sessionToken", token}}));

    const Json saved = read_json(connection_file());
    EXPECT_EQ(saved["businessId"], business_);
    EXPECT_EQ(saved["name"], "Corner Shop");
    EXPECT_EQ(saved["workspaceId"], workspace_);
    EXPECT_EQ(saved["endpoint"], host_.endpoint());
    // The file holds the name of the store entry, not the token itself.
    EXPECT_EQ(saved["credentialRef"], "workspace-pilot-session-" + business_);
    EXPECT_EQ(saved["userId"], "member-7");
    EXPECT_EQ(saved["deviceId"], device);
    EXPECT_EQ(saved["isHost"], false);
    EXPECT_EQ(saved["localAccountId"], testing::kJoinAccount);
    EXPECT_FALSE(saved.contains("customerBinding"));
    // The exact listing also proves that the pending file is gone once the connection is saved.
    EXPECT_EQ(pilot_files(), std::vector<std::string>{business_ + ".json"});

    // Joined: refused until the business is disconnected.
    expect_refused(join(), kAlreadyConnected);
    // Still one: the refusal came before another enrolment was sent.
    EXPECT_EQ(enrolments().size(), 1u);
    // Disconnecting must name the binding it expects to end, so the current one is fetched first.
    const Answer binding = call("workspace_pilot_binding", {{"businessId", business_}});
    ASSERT_TRUE(binding.ok) << binding.value;
    const Answer gone =
        call("workspace_pilot_disconnect",
             {{"businessId", business_}, {"expectedBinding", binding.value["bindingId"]}});
    ASSERT_TRUE(gone.ok) << gone.value;
    expect_connected(join());
    ASSERT_EQ(enrolments().size(), 2u);
    // Disconnecting ends the old identity. The second join has to make a new device, and the token
    // it sends must be the one now in the store.
    EXPECT_NE(enrolments()[1]["deviceId"], device);
    EXPECT_EQ(enrolments()[1]["sessionToken"], session());
}

TEST_F(PilotJoin, ALostEnrolmentAnswerIsCompletedWithoutASecondEnrolment) {
    // The host enrols the device, then cuts the answer short.
    enrolling_host({{"cut", true}});
    // An empty device name is allowed and is sent as it is, not replaced by a default.
    expect_refused(join(invitation(), ""), kCutAnswer);
    const auto sent = enrolments();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["deviceName"], "");
    // The token is in the store although the join failed. Without it the retry could not present
    // itself as the device the host has already enrolled.
    EXPECT_EQ(sent[0]["sessionToken"], session());
    const Json pending = read_json(progress());
    std::vector<std::string> keys;
    for (const auto& [key, value] : pending.items()) keys.push_back(key);
    // The JSON object iterates in key order, hence the sorted list. Neither the invitation code
    // nor the session token may be written to this file.
    EXPECT_EQ(keys, (std::vector<std::string>{"accountId", "deviceId", "endpoint", "workspaceId"}));
    EXPECT_EQ(pending["accountId"], testing::kJoinAccount);
    EXPECT_EQ(pending["deviceId"], sent[0]["deviceId"]);
    EXPECT_EQ(pending["endpoint"], host_.endpoint());
    EXPECT_EQ(pending["workspaceId"], workspace_);
    EXPECT_FALSE(fs::exists(connection_file()));

    // The retry probes with the stored token, which the host now knows, so the join can finish
    // without spending the invitation again. The enrolment count stays at one and the device id is
    // the one first sent.
    expect_connected(join(invitation(), ""));
    EXPECT_EQ(enrolments().size(), 1u);
    EXPECT_EQ(read_json(connection_file())["deviceId"], sent[0]["deviceId"]);
    EXPECT_FALSE(fs::exists(progress()));
}

TEST_F(PilotJoin, AFailedSaveIsResumedWithoutASecondEnrolment) {
    // A disconnected business joins again, but its connection file cannot
    // be replaced (a folder stands in its place).
    fs::create_directories(connection_file() / "in-the-way");
    testing::write_file(pilots() / (business_ + ".disconnected"), "");
    expect_refused(join(), "Cannot save connection");
    // The host has accepted the device before the save fails, so the pending file and the token
    // must outlive the error.
    ASSERT_EQ(enrolments().size(), 1u);
    const std::string pending = testing::read_file(progress());
    const std::string token = session();

    // The folder has a child, so plain remove would fail; remove_all clears the way for the retry.
    fs::remove_all(connection_file());
    expect_connected(join());
    EXPECT_EQ(enrolments().size(), 1u);
    EXPECT_EQ(session(), token);
    EXPECT_EQ(read_json(connection_file())["deviceId"], Json::parse(pending)["deviceId"]);
    // A successful save clears the ".disconnected" marker written above as well as the pending
    // file.
    EXPECT_EQ(pilot_files(), std::vector<std::string>{business_ + ".json"});
}

TEST_F(PilotJoin, APendingJoinRefusesAnotherAccountWorkspaceOrAddress) {
    // A refused enrolment leaves its pending file and token behind, which gives the refusals below
    // something to collide with.
    host_.route("POST /v1/enroll",
                {{"status", 401}, {"json", {{"error", "Invitation is invalid or expired"}}}});
    expect_refused(join(), "401: Invitation is invalid or expired");
    const std::string pending = testing::read_file(progress());
    const std::string token = session();
    // Taken after the failed join, so the comparison at the end shows that the three refusals sent
    // nothing to the host, not even a probe.
    const std::size_t requests = host_.requests().size();

    const std::string other = "A different host connection is pending for this business";
    // Each copy changes one member, so workspace and address are each shown to be enough for a
    // refusal.
    Json workspace = invitation();
    workspace["workspaceId"] = "ws_other";
    expect_refused(join(workspace), other);
    Json address = invitation();
    address["endpoint"] = "https://team.example.test";
    expect_refused(join(address), other);

    (void)accounts::reset_verified_account();
    testing::sign_in_team_account(testing::kOtherJoinAccount);
    // The invitation is the original one; only the signed-in account differs. The 403 is worded
    // locally, as the unchanged request count shows.
    expect_refused(join(), "403: The pending invitation belongs to another or unverified account");

    EXPECT_EQ(testing::read_file(progress()), pending);
    EXPECT_EQ(session(), token);
    EXPECT_EQ(host_.requests().size(), requests);
}

TEST_F(PilotJoin, AFailedJoinIsCancelledByDisconnectingTheBusiness) {
    host_.route("POST /v1/enroll",
                {{"status", 401}, {"json", {{"error", "Invitation is invalid or expired"}}}});
    expect_refused(join(), "401: Invitation is invalid or expired");
    const std::string pending = testing::read_file(progress());
    const std::string first_device = Json::parse(pending)["deviceId"];
    Json other = invitation();
    other["workspaceId"] = "ws_other";
    expect_refused(join(other), "A different host connection is pending for this business");

    // With no saved connection there is no binding to name, so the empty text is what cancels a
    // pending join, and any connection's binding, here "{}", is refused.
    const auto disconnect = [&](const std::string& binding) {
        return call("workspace_pilot_disconnect",
                    {{"businessId", business_}, {"expectedBinding", binding}});
    };
    // Kept: for a binding of a connection there is none of, and for another
    // Team account.
    expect_refused(disconnect("{}"), "Business connection changed; reopen Business Details");
    (void)accounts::reset_verified_account();
    testing::sign_in_team_account(testing::kOtherJoinAccount);
    expect_refused(disconnect(""),
                   "403: The pending invitation belongs to another or unverified account");
    (void)accounts::reset_verified_account();
    testing::sign_in_team_account(testing::kJoinAccount);
    EXPECT_EQ(testing::read_file(progress()), pending);
    EXPECT_NE(session(), "<none>");

    const Answer cancelled = disconnect("");
    ASSERT_TRUE(cancelled.ok) << cancelled.value;
    // No connection was ever saved here, yet the answer still names the workspace of the pending
    // join.
    EXPECT_EQ(
        cancelled.value,
        (Json{{"businessId", business_}, {"workspaceId", workspace_}, {"disconnected", true}}));
    EXPECT_EQ(pilot_files(), std::vector<std::string>{});
    EXPECT_EQ(session(), "<none>");
    // Cancelling is not repeatable: with the pending file gone there is nothing left to
    // disconnect.
    expect_refused(disconnect(""), "No saved connection");

    // The next join starts afresh: a new device, enrolled once.
    enrolling_host();
    expect_connected(join());
    const auto sent = enrolments();
    // Two, because the enrolment refused with 401 was also a request the host recorded; index 1 is
    // the new one.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1]["deviceId"], first_device);
    EXPECT_EQ(read_json(connection_file())["deviceId"], sent[1]["deviceId"]);
}

TEST_F(PilotJoin, ARejoinThatFailedGoesWithTheNextDisconnect) {
    expect_connected(join());
    // EXPECT is used because ASSERT cannot be used in a lambda that returns a value.
    const auto binding = [&] {
        const Answer b = call("workspace_pilot_binding", {{"businessId", business_}});
        EXPECT_TRUE(b.ok) << b.value;
        return b.value["bindingId"].get<std::string>();
    };
    // Fetched while connected and used for both disconnects: the failed rejoin must not change
    // which binding the business answers to.
    const std::string held = binding();
    const auto disconnect = [&] {
        return call("workspace_pilot_disconnect",
                    {{"businessId", business_}, {"expectedBinding", held}});
    };
    ASSERT_TRUE(disconnect().ok);
    host_.route("POST /v1/enroll",
                {{"status", 401}, {"json", {{"error", "Invitation is invalid or expired"}}}});
    expect_refused(join(), "401: Invitation is invalid or expired");
    ASSERT_TRUE(fs::exists(progress()));

    const Answer again = disconnect();
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_FALSE(fs::exists(progress()));
    EXPECT_EQ(session(), "<none>");
    // The connection file and its marker stay, unlike after a cancelled first join, which leaves
    // no files. Only the pending join and its session are removed.
    EXPECT_EQ(pilot_files(),
              (std::vector<std::string>{business_ + ".disconnected", business_ + ".json"}));
}

TEST_F(PilotJoin, InvitationsRefusedBeforeAnythingIsTouched) {
    const auto with = [&](const char* key, const Json& value) {
        Json copy = invitation();
        copy[key] = value;
        return copy;
    };
    const auto without = [&](const char* key) {
        Json copy = invitation();
        copy.erase(key);
        return copy;
    };
    const std::string customer = "Customer invitations require signed account joining";
    // The table also fixes the order of the checks. A bare version 2 lacks an address but gets the
    // customer sentence, so that check comes before the one for the host, and plain text counts as
    // an invitation without a host.
    const std::vector<std::pair<Json, std::string>> cases = {
        {with("version", 2), customer},
        {with("kind", "customer-account"), customer},
        // Customer-shaped even without a usable address.
        {Json{{"version", 2}}, customer},
        {with("endpoint", "http://team.example.test:4100"),
         "Use HTTPS for another computer, or a loopback address for this computer"},
        {without("endpoint"), "Invitation host missing"},
        {Json("not an invitation"), "Invitation host missing"},
        {without("workspaceId"), "Invitation workspace missing"},
        {with("workspaceId", "ws.8"), "Invalid invitation workspace"},
    };
    // Inside the loop this name hides the fixture's invitation(). The session is checked after
    // each case, so a token stored too early is reported with the invitation that caused it.
    for (const auto& [invitation, sentence] : cases) {
        expect_refused(join(invitation), sentence);
        EXPECT_EQ(session(), "<none>") << invitation;
    }
    EXPECT_EQ(pilot_files(), std::vector<std::string>{});
    EXPECT_TRUE(host_.requests().empty());
}

}  // namespace
}  // namespace qv::workspace_pilot
