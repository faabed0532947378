// The device session against a scripted Team host: the capability document's
// checks, the lock-free quick path, the refresh token registration and the
// renewal with its stored pending values, and the connection status answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "tools/support/fake_team_host.hpp"
#include "util/json_encode.hpp"
#include "workspace_pilot/device_session.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/pilot_locks.hpp"
#include "workspace_pilot/pilot_support.hpp"
#include "workspace_pilot/session_support.hpp"

namespace qv::workspace_pilot {
namespace {

using Json = nlohmann::json;

// A document that passes every check for the fixture's connection. The deviceRenewal flag decides
// whether the client registers a refresh token with the host.
Json document(bool renewal = true) {
    return {{"version", 1},          {"workspaceId", "ws_1"}, {"userId", "user-1"},
            {"enrollment", true},    {"areas", {"notes", "tasks"}}, {"role", "owner"},
            {"deviceRenewal", renewal}};
}

Json answer(const Json& body, int status = 200) { return {{"status", status}, {"json", body}}; }
// The client reports such a refusal as status and text joined, so 401 with "Session expired"
// becomes "401: Session expired".
Json refusal(int status, const std::string& error) { return answer({{"error", error}}, status); }

// These strings are both the keys of the scripted routes and the form in which sent() lists the
// requests, so a test can compare the two directly.
const char* kCaps = "GET /v1/workspaces/ws_1/capabilities";
const char* kRegister = "POST /v1/workspaces/ws_1/session";
const char* kRenew = "POST /v1/workspaces/ws_1/session/renew";
// The renewal answer that fits the fixture's connection; a different device or a userId of another
// type makes the client reject it.
const Json kRenewed = {{"workspaceId", "ws_1"}, {"userId", "user-1"}, {"deviceId", "device-1"}};

class DeviceSession : public ::testing::Test {
  protected:
    // The connection belongs to acct-1, so that account has to be signed in before a fetch gets as
    // far as the host. The session token is stored under the plain credential_ref.
    void SetUp() override {
        testing::sign_in_team_account("acct-1");
        business_ = testing::unique_business_id("session");
        c_ = testing::test_connection(business_, host_.endpoint());
        testing::store_secret(c_.credential_ref, "tok-1");
    }
    // The request timeout, the lock's poison and the verified account outlive the fixture, so each
    // is reset here or it would leak into the next test.
    void TearDown() override {
        testing::remove_pilot_entries(business_);
        set_host_request_timeout_for_tests(std::nullopt);
        connection_renewal_lock().clear_poison_for_tests();
        (void)accounts::reset_verified_account();
    }
    std::string renewal() const { return testing::stored_secret(c_.credential_ref + "-renewal"); }
    std::string session() const { return testing::stored_secret(c_.credential_ref); }
    std::string identity() const { return connection_identity_text(c_); }
    void put_record(const Json& record) {
        testing::store_secret(c_.credential_ref + "-renewal", record.dump());
    }
    // A registered record with no renewal under way. The JSON library sorts object keys, so dump()
    // gives one fixed text that tests can compare with the stored record.
    Json ready_record(const std::string& refresh = "refresh-1") const {
        return {{"identity", identity()}, {"refreshToken", refresh}, {"ready", true}};
    }
    // Folds the result into one string, "ok" or the error sentence, so a single comparison covers
    // both outcomes.
    std::string fetch() {
        auto doc = fetch_connection_capabilities(c_);
        return doc ? "ok" : doc.error();
    }
    std::vector<std::string> sent() const { return testing::sent_requests(host_); }

    testing::TempHome home_;
    testing::FakeTeamHost host_;
    std::string business_;
    Connection c_;
};

// With no record stored, the first fetch goes through the lock: it reads the document, registers a
// new refresh token using the current session and stores the record as ready.
TEST_F(DeviceSession, FirstRegistrationThenTheQuickPathWithoutTheLock) {
    host_.set_routes({{kCaps, answer(document())}, {kRegister, answer({{"ok", true}})}});
    ASSERT_EQ(fetch(), "ok");
    ASSERT_EQ(sent(), (std::vector<std::string>{kCaps, kRegister}));
    const auto requests = host_.requests();
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer tok-1");
    EXPECT_EQ(requests[1]["headers"]["authorization"], "Bearer tok-1");
    const Json body = Json::parse(requests[1]["body"].get<std::string>());
    ASSERT_TRUE(body["refreshToken"].is_string());
    EXPECT_EQ(body["refreshToken"].get<std::string>().size(), 43u);
    // Comparing the full text also proves that the stored token is the one the host received and
    // that no pending values are left behind.
    EXPECT_EQ(renewal(), R"({"identity":")" + identity() + R"(","ready":true,"refreshToken":")" +
                             body["refreshToken"].get<std::string>() + "\"}");

    // The next call costs one GET and takes no lock: it finishes while the
    // test holds the renewal lock.
    host_.clear_requests();
    auto held = connection_renewal_lock().lock();
    ASSERT_TRUE(held);
    // The fetch runs on a second thread because this one holds the lock. Had it needed the lock,
    // it would still be waiting after 10 seconds and the status would not be ready.
    auto quick = std::async(std::launch::async, [this] { return fetch(); });
    ASSERT_EQ(quick.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(quick.get(), "ok");
    EXPECT_EQ(sent(), (std::vector<std::string>{kCaps}));
}

// When the document says deviceRenewal is false, nothing is registered, and a later 401 is final
// because there is no refresh token to renew with.
TEST_F(DeviceSession, AHostWithoutRenewalNeverGetsARecord) {
    host_.set_routes({{kCaps, answer(document(false))}});
    ASSERT_EQ(fetch(), "ok");
    ASSERT_EQ(fetch(), "ok");
    EXPECT_EQ(renewal(), "<none>");
    host_.route(kCaps, refusal(401, "Session expired"));
    const Json status = classify_connection_failure(c_);
    EXPECT_EQ(status["status"], "access-denied");
    EXPECT_EQ(status["error"], "401: Session expired");
    EXPECT_EQ(status["connection"], json::to_json_value(c_));
    EXPECT_FALSE(status.contains("capabilities"));
    EXPECT_EQ(renewal(), "<none>");
    EXPECT_EQ(sent().size(), 3u);  // no renewal request
}

// A renewal from start to end: the request carries the old refresh token and two new values chosen
// by the client, which become the stored session and refresh token.
TEST_F(DeviceSession, A401IsRenewedAndTheNewSessionStored) {
    put_record(ready_record());
    // Three answers for three reads: the quick path gets the first 401, the repeat under the lock
    // gets the second, and the read after the renewal gets the document.
    host_.set_routes({{kCaps, {{"sequence", {refusal(401, "Session expired"),
                                             refusal(401, "Session expired"), answer(document())}}}},
                      {kRenew, answer(kRenewed)}});
    const Json status = classify_connection_failure(c_);
    ASSERT_EQ(status["status"], "connected") << status;
    EXPECT_EQ(status["capabilities"], document());
    ASSERT_EQ(sent(), (std::vector<std::string>{kCaps, kCaps, kRenew, kCaps}));
    const auto requests = host_.requests();
    const Json renew = requests[2];
    // The old session has been refused, so the renewal sends no bearer token and relies on the
    // refresh token in its body.
    EXPECT_FALSE(renew["headers"].contains("authorization"));
    const Json body = Json::parse(renew["body"].get<std::string>());
    EXPECT_EQ(body["refreshToken"], "refresh-1");
    const std::string next_session = body["sessionToken"];
    const std::string next_refresh = body["nextRefreshToken"];
    EXPECT_EQ(next_session.size(), 43u);
    EXPECT_NE(next_session, next_refresh);
    // The new session is tried on the host first; the stored token afterwards is the same value.
    EXPECT_EQ(requests[3]["headers"]["authorization"], "Bearer " + next_session);
    EXPECT_EQ(session(), next_session);
    // Equality with a plain ready record shows that the pending members were removed, not just
    // that the refresh token moved on.
    EXPECT_EQ(renewal(), ready_record(next_refresh).dump());
}

// After a timeout the client can't tell whether the host accepted the new values. They are stored
// as pending, so a retry offers the same pair instead of a second one the host might not know.
TEST_F(DeviceSession, ATimedOutRenewalIsSentAgainUnchanged) {
    put_record(ready_record());
    // The silent route gives no answer, so this short limit is what ends the request.
    set_host_request_timeout_for_tests(std::chrono::milliseconds(400));
    host_.set_routes({{kCaps, refusal(401, "Session expired")}, {kRenew, {{"silent", true}}}});
    EXPECT_EQ(fetch(), std::string(kHostUnavailable));
    // The session in use stays as it was; the new one exists only in the record until a renewal
    // succeeds.
    EXPECT_EQ(session(), "tok-1");
    const Json pending = Json::parse(renewal());
    ASSERT_TRUE(pending["pendingSession"].is_string());
    ASSERT_TRUE(pending["pendingRefresh"].is_string());
    EXPECT_EQ(pending["ready"], true);

    // With pending values the quick path is skipped, and the same values go
    // out again.
    host_.clear_requests();
    host_.set_routes({{kCaps, {{"sequence", {refusal(401, "Session expired"), answer(document())}}}},
                      {kRenew, answer(kRenewed)}});
    ASSERT_EQ(fetch(), "ok");
    // One read fewer than in the ordinary renewal, since the quick path's own GET does not happen
    // while values are pending.
    ASSERT_EQ(sent(), (std::vector<std::string>{kCaps, kRenew, kCaps}));
    const Json body = Json::parse(host_.requests()[1]["body"].get<std::string>());
    EXPECT_EQ(body, Json({{"refreshToken", "refresh-1"},
                          {"nextRefreshToken", pending["pendingRefresh"]},
                          {"sessionToken", pending["pendingSession"]}}));
    EXPECT_EQ(session(), pending["pendingSession"]);
}

// A rejected renewal leaves the old session and refresh token in place and keeps the pending
// values for the next attempt.
TEST_F(DeviceSession, RenewalAnswersAndFailuresKeepWhatWasStored) {
    struct Case {
        Json renew_answer;
        std::string failure;
    };
    Json other_device = kRenewed;
    other_device["deviceId"] = "device-2";
    Json numeric_user = kRenewed;
    // The number 1 in place of the text "user-1" checks that a member of the wrong type is treated
    // as a mismatch and not as a crash.
    numeric_user["userId"] = 1;
    const std::vector<Case> cases = {
        {answer(other_device), "Renewal returned a different workspace or device"},
        {answer(numeric_user), "Renewal returned a different workspace or device"},
        {answer(Json::object()), "Renewal returned a different workspace or device"},
        {refusal(401, "Refresh token unknown"), "401: Refresh token unknown"},
    };
    for (const auto& c : cases) {
        // Writes a fresh record each time, because the previous case left pending values that
        // would skip the quick path and be sent again.
        put_record(ready_record());
        host_.set_routes({{kCaps, refusal(401, "Session expired")}, {kRenew, c.renew_answer}});
        EXPECT_EQ(fetch(), c.failure) << c.renew_answer;
        EXPECT_EQ(session(), "tok-1");
        const Json record = Json::parse(renewal());
        EXPECT_EQ(record["refreshToken"], "refresh-1");
        EXPECT_TRUE(record["pendingSession"].is_string());
    }
    // One renewal per call: a new session that is refused too is the answer.
    put_record(ready_record());
    host_.clear_requests();
    host_.set_routes({{kCaps, refusal(401, "Session expired")}, {kRenew, answer(kRenewed)}});
    EXPECT_EQ(fetch(), "401: Session expired");
    EXPECT_EQ(sent(), (std::vector<std::string>{kCaps, kCaps, kRenew, kCaps}));
    // The renewal itself was accepted, but the read with the new session got a 401, so that
    // session was not installed over the old one.
    EXPECT_EQ(session(), "tok-1");
}

// The record's identity text ties it to one connection. If it differs, the refresh token is
// ignored on a 401 and replaced by a new registration once the host accepts the session.
TEST_F(DeviceSession, ARecordOfAnOldIdentityCountsAsNone) {
    Json old = ready_record();
    old["identity"] = "https://old.test|ws_1|user-1|device-1";
    put_record(old);
    host_.set_routes({{kCaps, refusal(401, "Session expired")}, {kRenew, answer(kRenewed)}});
    EXPECT_EQ(fetch(), "401: Session expired");
    EXPECT_EQ(sent(), (std::vector<std::string>{kCaps}));  // no quick path, no renewal

    host_.clear_requests();
    host_.set_routes({{kCaps, answer(document())}, {kRegister, answer({{"ok", true}})}});
    ASSERT_EQ(fetch(), "ok");
    EXPECT_EQ(sent(), (std::vector<std::string>{kCaps, kRegister}));
    const Json record = Json::parse(renewal());
    EXPECT_EQ(record["identity"], identity());
    // Registration makes a new token and does not carry over the one from the old identity.
    EXPECT_NE(record["refreshToken"], "refresh-1");
    EXPECT_EQ(record["ready"], true);
}

// The renew route would succeed here, so its absence from the requests shows that a 403 or 404
// does not start a renewal. A 403 is reported as access-denied, a 404 as offline.
TEST_F(DeviceSession, A403IsNeverRenewedAndA404IsOffline) {
    put_record(ready_record());
    host_.set_routes({{kCaps, refusal(403, "Device revoked")}, {kRenew, answer(kRenewed)}});
    const Json denied = classify_connection_failure(c_);
    EXPECT_EQ(denied["status"], "access-denied");
    EXPECT_EQ(denied["error"], "403: Device revoked");
    host_.route(kCaps, refusal(404, "No such workspace"));
    const Json gone = classify_connection_failure(c_);
    EXPECT_EQ(gone["status"], "offline");
    EXPECT_EQ(gone["error"], "404: No such workspace");
    for (const auto& s : sent()) EXPECT_EQ(s, kCaps);
    EXPECT_EQ(renewal(), ready_record().dump());
}

// Models a stop between storing the new session and updating the record. Because pendingSession
// equals the stored token, the renewal is known to have got that far, and only the record needs
// finishing.
TEST_F(DeviceSession, TheRepairFinishesAnInstalledRenewalWithoutTheHost) {
    Json half = ready_record();
    half["pendingSession"] = "tok-1";  // the stored session already is the new one
    half["pendingRefresh"] = "refresh-2";
    put_record(half);
    host_.set_routes({{kCaps, answer(document())}, {kRegister, answer({{"ok", true}})}});
    ASSERT_EQ(fetch(), "ok");
    // A single GET: the pending values rule out the quick path, and the repaired record is already
    // ready, so neither a renewal nor a registration follows.
    EXPECT_EQ(sent(), (std::vector<std::string>{kCaps}));
    // The pending refresh token has become the current one, and both pending members are gone.
    EXPECT_EQ(renewal(), ready_record("refresh-2").dump());
}

// Leaving the block by exception while the lock is held poisons it. Later attempts to lock then
// fail at once with the busy sentence.
TEST_F(DeviceSession, APoisonedRenewalLockRefusesOnlyTheLockedPath) {
    try {
        auto held = connection_renewal_lock().lock();
        ASSERT_TRUE(held);
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    host_.set_routes({{kCaps, answer(document())}});
    EXPECT_EQ(fetch(), "Connection renewal is busy");  // no record yet: the locked path
    put_record(ready_record());
    // A ready record lets the quick path answer without touching the poisoned lock; the 401 below
    // forces the locked path and brings the refusal back.
    EXPECT_EQ(fetch(), "ok");
    host_.route(kCaps, refusal(401, "Session expired"));
    EXPECT_EQ(fetch(), "Connection renewal is busy");
}

// Calls the document check directly with a token, so no record, lock or renewal plays a part in
// the outcomes.
TEST_F(DeviceSession, TheDocumentChecks) {
    struct Case {
        std::string key;
        Json value;  // null: the member is removed
        std::string outcome;
    };
    const std::string unsupported(kUnsupportedHost);
    // Types count as well as values: version 1.0 or "1" is refused where the integer 1 passes, and
    // enrollment must be true, not 1. A missing role or a deviceRenewal of "yes" does not refuse
    // the document.
    const std::vector<Case> cases = {
        {"version", 2, unsupported},
        {"version", 1.0, unsupported},
        {"version", "1", unsupported},
        {"version", nullptr, unsupported},
        {"workspaceId", "ws_2", unsupported},
        {"userId", "user-2", unsupported},
        {"userId", nullptr, unsupported},
        {"enrollment", false, unsupported},
        {"enrollment", 1, unsupported},
        {"areas", Json::array({"notes"}), unsupported},
        {"areas", "tasks", unsupported},
        {"customerBinding", Json{{"activationId", "a"}},
         "This saved connection requires verified customer account metadata"},
        {"customerBinding", Json::array(),
         "This saved connection requires verified customer account metadata"},
        {"role", nullptr, "ok"},
        {"deviceRenewal", "yes", "ok"},
    };
    for (const auto& c : cases) {
        Json doc = document(false);
        if (c.value.is_null())
            doc.erase(c.key);
        else
            doc[c.key] = c.value;
        // As text, so 1.0 stays a float on the wire.
        host_.route(kCaps, {{"body", doc.dump()}});
        auto r = fetch_capability_document(c_, "tok-1");
        EXPECT_EQ(r ? "ok" : r.error(), c.outcome) << c.key << " " << c.value;
    }
    // A null in the table means removal, so an explicit null needs its own case. It counts as no
    // customer binding, and the document comes back with the null still in it.
    Json with_null = document(false);
    with_null["customerBinding"] = nullptr;
    host_.route(kCaps, answer(with_null));
    auto r = fetch_capability_document(c_, "tok-1");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, with_null);
}

// Three local refusals in turn: a connection without an owner account, one owned by an account
// that is not signed in, and one whose stored entries are gone. The empty request list at the end
// shows that none of them reached the host.
TEST_F(DeviceSession, TheOwnersScopeComesFirst) {
    host_.set_routes({{kCaps, answer(document())}});
    Connection ownerless = c_;
    ownerless.local_account_id.reset();
    const Json status = classify_connection_failure(ownerless);
    EXPECT_EQ(status["status"], "access-denied");
    // rfind with position 0 tests for a prefix, so the rest of the sentence may change without
    // breaking this test.
    EXPECT_EQ(status["error"].get<std::string>().rfind("403: This older Team connection", 0), 0u);
    Connection foreign = c_;
    foreign.local_account_id = "acct-2";
    EXPECT_EQ(fetch_connection_capabilities(foreign).error(), std::string(accounts::kSignInRequired));
    testing::remove_pilot_entries(business_);
    EXPECT_EQ(fetch(), "This device needs to connect again");
    EXPECT_TRUE(host_.requests().empty());
}

}  // namespace
}  // namespace qv::workspace_pilot
