// Owner recovery against a fake customer host (host proof, challenge, renew)
// and a fake customer authority, both over https: the recovery record across
// calls and each way the host can answer wrongly.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "platform/credential_store.hpp"
#include "tools/support/fake_team_host.hpp"
#include "tools/support/test_tls.hpp"
#include "workspace_pilot/customer_support.hpp"
#include "workspace_pilot/owner_recovery.hpp"
#include "workspace_pilot/pilot_support.hpp"

namespace qv::workspace_pilot {
namespace {

using Json = nlohmann::json;
// The tests look into the credential store under these names directly, so they must match the
// names that the recovery forms from the reference it is given: the reference plus a suffix for
// the record, and a longer suffix for the identity proof.
const std::string kRef = "workspace-import-session-ws-1-acct-1";
const std::string kRecord = kRef + "-owner-recovery";
const std::string kProofRecord = kRef + "-owner-recovery-proof-customer-identity";
const std::string kToken = "access.token-1";
const std::string kDevice = "device-1";

// The two fake servers live for the whole suite, while the credential store and the environment
// belong to one test. Routes and recorded requests would therefore carry over from test to test if
// SetUp did not replace and clear them.
class OwnerRecovery : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        host_ = new testing::FakeTeamHost(true);
        authority_ = new testing::FakeTeamHost(true);
    }
    static void TearDownTestSuite() {
        delete host_;
        delete authority_;
        host_ = authority_ = nullptr;
    }
    // The environment takes its values from the running fakes: the authority's origin and the
    // certificate that signs for both. Requests are cleared before any test asks, so the counts in
    // the tests start at zero. The default routes then describe a recovery that succeeds.
    void SetUp() override {
        platform::set_credential_store(store_);
        env_.set("DRAVIK_TEAM_CA_FILE", testing::test_tls().ca_cert.string());
        env_.set("DRAVIK_CUSTOMER_AUTHORITY_ORIGIN", authority_->endpoint());
        host_->clear_requests();
        authority_->clear_requests();
        testing::sign_in_team_account("acct-1");
        authority_->set_routes(
            {{"POST /v1/customer-authority/identity",
              {{"identity", {{"binding", testing::fake_binding(current())}, {"sub", "acct-1"}}}}}});
        serve(renewed());
    }
    void TearDown() override {
        (void)accounts::reset_verified_account();
        platform::set_credential_store(nullptr);
    }
    // Both invitations are for the same host and differ in the letter alone, which gives them
    // different ids. `current` is what the owner holds, `renewed` what the host is to hand out.
    Json current() const { return testing::customer_invitation(host_->endpoint(), 'A'); }
    Json renewed() const { return testing::customer_invitation(host_->endpoint(), 'B'); }
    // The host proves itself and answers `challenge` and `renew`; by default
    // a challenge for the renewed invitation's id.
    void serve(const Json& renew, Json challenge = nullptr,
               const std::string& proof_variant = "valid") {
        // A null challenge selects the default. A case that wants a wrong challenge passes the
        // whole object.
        if (challenge.is_null())
            challenge = {{"invitationId", renewed()["invitationId"]},
                         {"workspaceId", "ws-1"},
                         {"deviceId", kDevice}};
        // A `renew` value with a "status" member is taken as a complete route answer, as with
        // {"status": 503, "json": ...}; any other value is wrapped as the JSON body of a plain
        // answer. An invitation must not have a "status" member for this to work.
        host_->set_routes({{"POST /v1/customer/host-proof",
                            {{"hostProof",
                              {{"seed", testing::kHostSeed},
                               {"binding", testing::fake_binding(current())},
                               {"variant", proof_variant}}}}},
                           {"POST /v1/customer/owner-invitation-challenge", {{"json", challenge}}},
                           {"POST /v1/customer/owner-invitation-renew",
                            renew.contains("status") ? renew : Json{{"json", renew}}}});
    }
    // The result is folded into one string so that tables can compare it: the error text on
    // failure, "renewed" for exactly the expected invitation, and otherwise the dumped JSON, which
    // then shows up in the failure message.
    std::string recover(const Json& invitation, const std::string& device = kDevice) {
        auto r = recover_owner_invitation(invitation, device, kRef, kToken);
        if (!r) return r.error();
        return *r == renewed() ? "renewed" : r->dump();
    }
    // A failed read and an absent entry both come back as JSON null. The double dereference goes
    // through the result and then the optional inside it. Text that isn't JSON would throw here,
    // so the test that stores such text compares the raw string instead.
    Json record() {
        auto text = store_->read("quorvel", kRecord);
        if (!text || !*text) return nullptr;
        return Json::parse(**text);
    }
    std::vector<std::string> host_paths() {
        std::vector<std::string> out;
        for (const auto& r : host_->requests()) out.push_back(r["path"]);
        return out;
    }
    // The first request to the path wins, so a test that wants the body of a second round has to
    // clear the requests in between. Null means the path was not asked for.
    Json host_body(const std::string& path) {
        for (const auto& r : host_->requests())
            if (r["path"] == path) return Json::parse(r["body"].get<std::string>());
        return nullptr;
    }

    static testing::FakeTeamHost* host_;
    static testing::FakeTeamHost* authority_;
    // The fixture is constructed anew for each test, and this initializer with it, so no recovery
    // record survives into the next test.
    std::shared_ptr<platform::CredentialStore> store_ = platform::make_memory_credential_store();
    testing::ScopedEnv env_;
};
testing::FakeTeamHost* OwnerRecovery::host_ = nullptr;
testing::FakeTeamHost* OwnerRecovery::authority_ = nullptr;

const std::string kChallengePath = "/v1/customer/owner-invitation-challenge";
const std::string kRenewPath = "/v1/customer/owner-invitation-renew";

TEST_F(OwnerRecovery, ARecoveryThenTheSameRenewedInvitationWithoutAsking) {
    ASSERT_EQ(recover(current()), "renewed");
    // The order matters as much as the set: the host proves itself before it learns the invitation
    // id, and the challenge comes before the renewal that depends on it.
    EXPECT_EQ(host_paths(),
              (std::vector<std::string>{"/v1/customer/host-proof", kChallengePath, kRenewPath}));
    const Json challenge = host_body(kChallengePath);
    // The attempt id is new in each recovery, so it is compared with itself. The line still pins
    // the other two values and shows that nothing else is sent.
    EXPECT_EQ(challenge, Json({{"invitationId", current()["invitationId"]},
                               {"attemptId", challenge["attemptId"]},
                               {"deviceId", kDevice}}));
    EXPECT_EQ(challenge["attemptId"].get<std::string>().size(), 43u);
    Json renew = host_body(kRenewPath);
    ASSERT_TRUE(renew["identityProof"].is_string());
    // With the proof taken out, the renewal must equal the challenge request, which means both
    // carry the same attempt id, device and old invitation id.
    renew.erase("identityProof");
    EXPECT_EQ(renew, challenge);
    // The access token goes to the authority only; its identity request names
    // the renewed invitation's id.
    for (const auto& r : host_->requests()) {
        EXPECT_FALSE(r["headers"].contains("authorization")) << r["path"];
        EXPECT_FALSE(r["headers"].contains("idempotency-key")) << r["path"];
    }
    auto identity = authority_->requests();
    ASSERT_EQ(identity.size(), 1u);
    EXPECT_EQ(identity[0]["headers"]["authorization"], "Bearer " + kToken);
    EXPECT_EQ(Json::parse(identity[0]["body"].get<std::string>())["invitationId"],
              renewed()["invitationId"]);
    EXPECT_TRUE(store_->read("quorvel", kProofRecord).value().has_value());
    // The record keeps the old id and the device beside the new invitation. Those are what a later
    // call is matched against before the saved invitation is handed back.
    EXPECT_EQ(record(), Json({{"attemptId", challenge["attemptId"]},
                              {"deviceId", kDevice},
                              {"invitation", renewed()},
                              {"oldInvitationId", current()["invitationId"]}}));

    // Completed: the host proves itself again, nothing else is asked.
    host_->clear_requests();
    authority_->clear_requests();
    ASSERT_EQ(recover(current()), "renewed");
    EXPECT_EQ(host_paths(), std::vector<std::string>{"/v1/customer/host-proof"});
    EXPECT_TRUE(authority_->requests().empty());
}

TEST_F(OwnerRecovery, AFailedRenewIsRepeatedWithTheSameAttempt) {
    serve({{"status", 503}, {"json", {{"error", "busy"}}}});
    EXPECT_EQ(recover(current()), "503: busy");
    const Json first = host_body(kChallengePath);
    // The attempt is saved before the outcome is known; a record without "invitation" is a
    // recovery that was started and not completed.
    ASSERT_FALSE(record().contains("invitation"));
    host_->clear_requests();
    serve(renewed());
    ASSERT_EQ(recover(current()), "renewed");
    // An equal attempt id shows that the second call took up the saved record. A fresh attempt
    // would have drawn another id.
    EXPECT_EQ(host_body(kChallengePath)["attemptId"], first["attemptId"]);
}

TEST_F(OwnerRecovery, WrongChallengesAndRenewedInvitations) {
    const std::string changed = "Renewed owner invitation binding changed";
    Json upper = {{"invitationId", renewed()["invitationId"]},
                  {"workspaceId", "ws-1"},
                  {"deviceId", kDevice}};
    // get_ref hands out the string inside the JSON value, so the letters are changed in place. The
    // id then differs from the valid one in case alone.
    for (auto& ch : upper["invitationId"].get_ref<std::string&>()) ch = std::toupper(ch);
    Json other_workspace = {{"invitationId", renewed()["invitationId"]},
                            {"workspaceId", "ws-2"},
                            {"deviceId", kDevice}};
    Json other_device = {{"invitationId", renewed()["invitationId"]},
                         {"workspaceId", "ws-1"},
                         {"deviceId", "device-2"}};
    Json other_binding = renewed();
    other_binding["activationId"] = "act_10";
    Json other_address = renewed();
    other_address["endpoint"] = "https://127.0.0.1:9";
    Json invalid = renewed();
    invalid.erase("code");
    // The last field tells where the recovery stopped: 2 requests are the host proof and the
    // challenge, so the renewal was not sent; 3 means the renewed invitation arrived and was
    // turned down.
    struct Case {
        std::string name;
        Json renew;
        Json challenge;
        std::string answer;
        std::size_t host_requests;
    };
    const std::vector<Case> cases = {
        {"an upper-case challenge id", renewed(), upper, "Invalid owner recovery challenge", 2},
        {"no challenge id", renewed(), Json{{"workspaceId", "ws-1"}, {"deviceId", kDevice}},
         "Invalid owner recovery challenge", 2},
        {"a challenge for another workspace", renewed(), other_workspace,
         "Owner recovery challenge binding changed", 2},
        {"a challenge for another device", renewed(), other_device,
         "Owner recovery challenge binding changed", 2},
        {"another invitation id than the challenge's",
         testing::customer_invitation(host_->endpoint(), 'C'), nullptr, changed, 3},
        {"another binding", other_binding, nullptr, changed, 3},
        {"another address", other_address, nullptr, changed, 3},
        {"no code", invalid, nullptr, "Unsupported customer invitation or authority", 3},
    };
    // The record is removed at the start of each round because an earlier case leaves its attempt
    // behind, and each case is meant to start from nothing.
    for (const auto& c : cases) {
        (void)store_->remove("quorvel", kRecord);
        host_->clear_requests();
        serve(c.renew, c.challenge);
        EXPECT_EQ(recover(current()), c.answer) << c.name;
        EXPECT_EQ(host_->requests().size(), c.host_requests) << c.name;
        // Saved and started, never completed.
        ASSERT_TRUE(record().is_object()) << c.name;
        EXPECT_FALSE(record().contains("invitation")) << c.name;
    }
}

TEST_F(OwnerRecovery, StoredRecordsThatAreNotThisRecovery) {
    ASSERT_EQ(recover(current()), "renewed");
    // The cases are made from a record that a real recovery wrote, so each altered copy differs in
    // just the one member under test.
    const Json done = record();
    struct Case {
        std::string name;
        std::string text;
        Json invitation;
        std::string device;
        std::string answer;
    };
    Json other_device = done;
    other_device["deviceId"] = "device-2";
    Json moved = done;
    moved["invitation"]["activationId"] = "act_10";
    Json broken = done;
    broken["invitation"].erase("code");
    // This answer covers a record for another device or old invitation, and also "[1]", which
    // parses but has no members to match. Text that doesn't parse gets its own answer.
    const std::string pending = "A different owner invitation recovery is pending";
    const std::vector<Case> cases = {
        {"not JSON", "{\"attemptId\":", current(), kDevice, "Invalid saved owner recovery"},
        {"another device", other_device.dump(), current(), kDevice, pending},
        {"from another device", done.dump(), current(), "device-2", pending},
        {"another old invitation", done.dump(),
         testing::customer_invitation(host_->endpoint(), 'D'), kDevice, pending},
        {"not an object", "[1]", current(), kDevice, pending},
        {"a renewed invitation for another server", moved.dump(), current(), kDevice,
         "Saved owner recovery binding changed"},
        {"a renewed invitation no longer valid", broken.dump(), current(), kDevice,
         "Unsupported customer invitation or authority"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(store_->write("quorvel", kRecord, c.text));
        host_->clear_requests();
        EXPECT_EQ(recover(c.invitation, c.device), c.answer) << c.name;
        // A refused record stays byte for byte as it was stored; the raw text is compared because
        // one of the cases isn't JSON.
        EXPECT_EQ(**store_->read("quorvel", kRecord), c.text) << c.name << ": kept";
        // The loop allows a host proof but doesn't demand one. What it rules out is a challenge or
        // a renewal being sent for a record that does not fit.
        for (const auto& path : host_paths()) EXPECT_EQ(path, "/v1/customer/host-proof") << c.name;
    }
}

TEST_F(OwnerRecovery, NothingBeyondTheHostProofBeforeItHolds) {
    serve(renewed(), nullptr, "staleNonce");
    EXPECT_EQ(recover(current()), "Host proof has a different customer, address or challenge");
    EXPECT_EQ(host_paths(), std::vector<std::string>{"/v1/customer/host-proof"});
    EXPECT_TRUE(record().is_null());

    Json bad = current();
    // The id has been replaced while the code stayed, so the two no longer belong together. This
    // is found without asking the host, as the request count below shows.
    bad["invitationId"] = std::string(64, 'a');
    EXPECT_EQ(recover(bad), "Customer invitation code does not match its identity");
    env_.set("DRAVIK_CUSTOMER_AUTHORITY_ORIGIN", "http://127.0.0.1:9");
    EXPECT_EQ(recover(current()), "Customer authority must use a configured HTTPS origin");
    // The requests were not cleared after the first call, so a count of one means that neither the
    // mismatched invitation nor the plain http origin led to a request.
    EXPECT_EQ(host_->requests().size(), 1u);
    EXPECT_TRUE(authority_->requests().empty());
    EXPECT_TRUE(record().is_null());
}

}  // namespace
}  // namespace qv::workspace_pilot
