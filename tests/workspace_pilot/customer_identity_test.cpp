// The identity proof against a fake customer authority over https: the
// answer checks, the one shared retry and the pending record in the
// credential store across calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "platform/credential_store.hpp"
#include "tools/support/fake_team_host.hpp"
#include "tools/support/test_tls.hpp"
#include "workspace_pilot/customer_authority.hpp"
#include "workspace_pilot/customer_support.hpp"
#include "workspace_pilot/pilot_support.hpp"

namespace qv::workspace_pilot {
namespace {

using Json = nlohmann::json;
const std::string kRef = "workspace-import-session-join1";
// The pending record sits under the reference given to prove_customer_identity plus this suffix,
// so the tests can read, age or remove it directly in the store.
const std::string kEntry = kRef + "-customer-identity";
const std::string kToken = "access.token-1";

// One fake authority serves the whole suite, while gtest builds a new fixture object, and with it
// an empty store_, for each test. Pending records therefore cannot pass between tests, but
// recorded requests could, which is why SetUp clears them.
class CustomerIdentity : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { authority_ = new testing::FakeTeamHost(true); }
    static void TearDownTestSuite() {
        delete authority_;
        authority_ = nullptr;
    }
    void SetUp() override {
        platform::set_credential_store(store_);
        env_.set("DRAVIK_TEAM_CA_FILE", testing::test_tls().ca_cert.string());
        env_.set("DRAVIK_CUSTOMER_AUTHORITY_ORIGIN", authority_->endpoint());
        authority_->clear_requests();
        // The same account id as the default `sub` of answer(), so a test that changes neither
        // gets a proof for the signed-in account.
        testing::sign_in_team_account("acct-1");
    }
    void TearDown() override {
        (void)accounts::reset_verified_account();
        // The store is installed process-wide, so it has to be taken out again before the next
        // test installs its own.
        platform::set_credential_store(nullptr);
    }
    // Different code letters give invitations with different ids for the same customer. No server
    // of this fixture listens at the endpoint, since the proof only involves the authority.
    Json invitation(char code = 'A') const {
        return testing::customer_invitation("https://127.0.0.1:9", code);
    }
    // The authority answers `variants` one after the other.
    void answer(const std::vector<std::string>& variants, const std::string& sub = "acct-1") {
        // The binding is built from invitation 'A' whatever is proved later; calls with 'B' still
        // succeed, so the binding does not depend on the code letter. The last entry has to go on
        // answering once the sequence is used up: ThePendingAttemptAcrossCalls makes four calls on
        // a single "valid".
        Json seq = Json::array();
        for (const auto& v : variants)
            seq.push_back({{"identity",
                            {{"binding", testing::fake_binding(invitation())},
                             {"sub", sub},
                             {"variant", v}}}});
        authority_->set_routes({{"POST /v1/customer-authority/identity", {{"sequence", seq}}}});
    }
    std::string prove(const Json& inv, const std::string& device = "device-1",
                      const std::string& token = kToken) {
        // Success and failure are folded into one string, so a table can hold "ok" beside the
        // exact error sentences.
        auto r = prove_customer_identity(inv, device, kRef, token, std::nullopt);
        return r ? "ok" : r.error();
    }
    Json record() {
        auto text = store_->read("quorvel", kEntry);
        // A failed read and an absent entry both come back as a null Json; only a stored text is
        // parsed.
        if (!text || !*text) return nullptr;
        return Json::parse(**text);
    }
    // Attempt ids in order of arrival since the last clear_requests(), counting retries as well as
    // first requests.
    std::vector<std::string> attempts() {
        std::vector<std::string> out;
        for (const auto& r : authority_->requests())
            out.push_back(Json::parse(r["body"].get<std::string>())["attemptId"]);
        return out;
    }

    static testing::FakeTeamHost* authority_;
    std::shared_ptr<platform::CredentialStore> store_ = platform::make_memory_credential_store();
    testing::ScopedEnv env_;
};
testing::FakeTeamHost* CustomerIdentity::authority_ = nullptr;

TEST_F(CustomerIdentity, AValidProofAndWhatTheAuthorityWasSent) {
    answer({"valid"});
    auto r = prove_customer_identity(invitation(), "device-1", kRef, kToken, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["accountId"], "acct-1");
    EXPECT_TRUE((*r)["expiresAt"].is_number_unsigned());
    const std::string proof = (*r)["identityProof"];
    // Two dots mean three parts; the "fourParts" variant further down is refused.
    EXPECT_EQ(std::count(proof.begin(), proof.end(), '.'), 2);
    auto requests = authority_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/v1/customer-authority/identity");
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer " + kToken);
    EXPECT_FALSE(requests[0]["headers"].contains("idempotency-key"));
    const Json body = Json::parse(requests[0]["body"].get<std::string>());
    // The attempt id is drawn by the code under test, so the expected object borrows it from the
    // body. The comparison still proves the other three values and that no further field, such as
    // the token, is sent.
    EXPECT_EQ(body, Json({{"workspaceId", "ws-1"},
                          {"invitationId", invitation()["invitationId"]},
                          {"deviceId", "device-1"},
                          {"attemptId", body["attemptId"]}}));
    EXPECT_EQ(body["attemptId"].get<std::string>().size(), 43u);
    const Json saved = record();
    EXPECT_EQ(saved["attemptId"], body["attemptId"]);
    EXPECT_EQ(saved["deviceId"], "device-1");
    EXPECT_EQ(saved["accountId"], "acct-1");
    // The saved expiry is what a later call judges the record by, so it must equal the one handed
    // to the caller.
    EXPECT_EQ(saved["expiresAt"], (*r)["expiresAt"]);
}

TEST_F(CustomerIdentity, EachWrongAnswerAndItsSentence) {
    struct Case {
        std::vector<std::string> variants;
        std::string sub;
        std::string answer;
        // How many requests the authority must have seen: 1 when the answer is final at once, 2
        // when the retry was used.
        std::size_t requests;
    };
    const std::string failed =
        "Customer authority identity verification failed; retry after checking your sign-in";
    const std::string other = "Authority identity belongs to another invitation or device";
    const std::string binding = "Authority returned a different or unavailable customer binding";
    // A 409 and an expired proof draw on the same single retry. With {"409", "expired", "valid"}
    // the 409 uses it up, the expired answer ends the call after 2 requests, and "valid" is never
    // asked for. Answers that are malformed or name another binding get no retry. The last row is
    // a proper proof for an account other than the signed-in one.
    const std::vector<Case> cases = {
        {{"409", "valid"}, "acct-1", "ok", 2},
        {{"409", "409"}, "acct-1", failed, 2},
        {{"expired", "valid"}, "acct-1", "ok", 2},
        {{"expired", "expired"}, "acct-1", "Authority identity expired; retry joining", 2},
        {{"409", "expired", "valid"}, "acct-1", "Authority identity expired; retry joining", 2},
        {{"otherNonce"}, "acct-1", other, 1},
        {{"otherInvitation"}, "acct-1", other, 1},
        {{"revoked"}, "acct-1", binding, 1},
        {{"revokedMissing"}, "acct-1", binding, 1},
        {{"fourParts"}, "acct-1", "Invalid authority identity proof", 1},
        {{"paddedMiddle"}, "acct-1", "Invalid authority identity proof", 1},
        {{"nonJson"}, "acct-1", "Invalid authority identity proof", 1},
        {{"valid"}, std::string(257, 's'), other, 1},
        {{"valid"}, "", other, 1},
        {{"valid"}, "acct-2", std::string(accounts::kSignInRequired), 1},
    };
    // Each case starts without a record and without recorded requests; otherwise an attempt or
    // proved account from the previous row would be carried on and the counts would add up.
    for (const auto& c : cases) {
        (void)store_->remove("quorvel", kEntry);
        authority_->clear_requests();
        answer(c.variants, c.sub);
        EXPECT_EQ(prove(invitation()), c.answer) << c.variants[0] << " " << c.sub.size();
        const auto sent = attempts();
        EXPECT_EQ(sent.size(), c.requests) << c.variants[0];
        if (sent.size() == 2) {
            EXPECT_NE(sent[0], sent[1]) << "a retry draws a new attempt";
        }
        // The record holds the attempt last sent, and an account only once proved.
        ASSERT_TRUE(record().is_object());
        EXPECT_EQ(record()["attemptId"], sent.back());
        EXPECT_EQ(record().contains("accountId"), c.answer == "ok");
    }

    // A 256-byte account id is still an account id.
    const std::string long_sub(256, 's');
    (void)accounts::reset_verified_account();
    // The verified account must match the long `sub`, or the call would end in the sign-in
    // sentence as in the "acct-2" row. Together with the 257-byte row this fixes the limit at
    // exactly 256.
    testing::sign_in_team_account(long_sub);
    (void)store_->remove("quorvel", kEntry);
    answer({"valid"}, long_sub);
    EXPECT_EQ(prove(invitation()), "ok");
}

// The steps form one chain on one record, and the requests are never cleared, so the indexes run
// through: 0 and 1 for the repeated call, 2 for invitation 'B', 3 after the stale expiry, 4 and 5
// for the 409 and its retry.
TEST_F(CustomerIdentity, ThePendingAttemptAcrossCalls) {
    answer({"valid"});
    ASSERT_EQ(prove(invitation()), "ok");
    ASSERT_EQ(prove(invitation()), "ok");
    auto sent = attempts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]) << "nothing changed: the same attempt";

    // A new invitation id draws a new attempt and keeps the proved account.
    ASSERT_EQ(prove(invitation('B')), "ok");
    sent = attempts();
    EXPECT_NE(sent[2], sent[1]);
    EXPECT_EQ(record()["invitationId"], invitation('B')["invitationId"]);

    // A stored proof that has expired draws a new attempt.
    Json stale = record();
    // A time just after the epoch is long past, while every other field stays valid, so only the
    // expiry can cause the new attempt.
    stale["expiresAt"] = 1;
    ASSERT_TRUE(store_->write("quorvel", kEntry, stale.dump()));
    ASSERT_EQ(prove(invitation('B')), "ok");
    sent = attempts();
    EXPECT_NE(sent[3], sent[2]);

    // After a 409 the new attempt is the one kept.
    answer({"409", "valid"});
    ASSERT_EQ(prove(invitation('B')), "ok");
    sent = attempts();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[4], sent[3]) << "nothing changed before the 409";
    EXPECT_NE(sent[5], sent[4]);
    EXPECT_EQ(record()["attemptId"], sent[5]);

    // The proved account stays: another verified account is refused.
    (void)accounts::reset_verified_account();
    testing::sign_in_team_account("acct-2");
    // The authority and the sign-in now agree on "acct-2", which leaves the account stored in the
    // record as the only ground for refusal. A new invitation id does not release it.
    answer({"valid"}, "acct-2");
    EXPECT_EQ(prove(invitation('C')),
              "Sign in with the same account used for this pending customer join");
    EXPECT_EQ(record()["accountId"], "acct-1");

    // Another device's pending join.
    EXPECT_EQ(prove(invitation('C'), "device-2"), "A different customer device join is pending");
}

TEST_F(CustomerIdentity, RefusedBeforeAnyRequest) {
    // The authority would accept, so a request that slipped through would give "ok" instead of the
    // expected sentence.
    answer({"valid"});
    struct Case {
        std::string token;
        std::string answer;
    };
    const std::string sign_in = "Sign in to verify your Team account";
    // Control characters, blanks, non-ASCII bytes, an empty token and one of 8193 bytes are
    // refused. The no-break space literal is split before "b", because the hex escape would
    // otherwise take the "b" as another digit.
    const std::vector<Case> cases = {
        {kToken + "\n", sign_in},
        {"", sign_in},
        {"a b", sign_in},
        {"a\xc2\xa0" "b", sign_in},
        {std::string(8193, 't'), sign_in},
    };
    for (const auto& c : cases) EXPECT_EQ(prove(invitation(), "device-1", c.token), c.answer);
    Json bad = invitation();
    // The invitation id still belongs to the original code, so the two no longer fit together.
    bad["code"] = std::string(43, 'Z');
    EXPECT_EQ(prove(bad), "Customer invitation code does not match its identity");
    env_.set("DRAVIK_CUSTOMER_AUTHORITY_ORIGIN", "http://127.0.0.1:9");
    EXPECT_EQ(prove(invitation()), kAuthorityNotHttps);
    EXPECT_TRUE(authority_->requests().empty());
    // Refusal comes before the record is written too, so no pending attempt is left behind.
    EXPECT_TRUE(record().is_null());
    // An 8192-byte token is still one.
    env_.set("DRAVIK_CUSTOMER_AUTHORITY_ORIGIN", authority_->endpoint());
    EXPECT_EQ(prove(invitation(), "device-1", std::string(8192, 't')), "ok");
}

TEST(CustomerAuthorityOrigin, Table) {
    struct Case {
        std::optional<std::string> value;
        std::string answer;
    };
    // A trailing slash is dropped and a port kept, but a path is refused. Plain http to loopback
    // gets a different sentence from plain http to another computer, and neither is accepted.
    const std::vector<Case> cases = {
        {std::nullopt, kAuthorityNotHttps},
        {"https://authority.test", "https://authority.test"},
        {"https://authority.test:8443/", "https://authority.test:8443"},
        {"http://authority.test",
         "Use HTTPS for another computer, or a loopback address for this computer"},
        {"http://127.0.0.1:5000", kAuthorityNotHttps},
        {"https://authority.test/v2",
         "Use HTTPS for another computer, or a loopback address for this computer"},
    };
    for (const auto& c : cases) {
        // The variable is set anew for each row; an empty optional stands for the unset case.
        testing::ScopedEnv env{{"DRAVIK_CUSTOMER_AUTHORITY_ORIGIN", c.value}};
        auto r = customer_authority_origin();
        EXPECT_EQ(r ? *r : r.error(), c.answer) << c.value.value_or("<unset>");
    }
}

}  // namespace
}  // namespace qv::workspace_pilot
