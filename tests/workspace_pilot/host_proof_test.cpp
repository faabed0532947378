// The customer host proof against the fake Team host over https, with a real
// Ed25519 key and each way a host can answer wrongly.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/support/fake_team_host.hpp"
#include "tools/support/test_tls.hpp"
#include "workspace_pilot/customer_support.hpp"
#include "workspace_pilot/host_proof.hpp"

namespace qv::workspace_pilot {
namespace {

using Json = nlohmann::json;

// One https host serves the whole suite. A test scripts its answer with serve() or set_routes,
// then prove() runs the check and reduces it to "ok" or the error sentence, so tables can compare
// plain strings.
class HostProof : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { host_ = new testing::FakeTeamHost(true); }
    static void TearDownTestSuite() {
        delete host_;
        host_ = nullptr;
    }
    // Only the recorded requests are cleared between tests. Routes stay, so each test has to
    // script the host before its first proof.
    void SetUp() override {
        // The client accepts the fake host's certificate only through this CA file; without it,
        // proofs would fail on the connection and not on their content.
        env_.set("DRAVIK_TEAM_CA_FILE", testing::test_tls().ca_cert.string());
        host_->clear_requests();
    }
    Json invitation() const { return testing::customer_invitation(host_->endpoint()); }
    // The values in extra are merged last and win over the defaults. A row with its own "seed"
    // thus replaces kHostSeed while the binding still comes from the real invitation, which gives
    // the key mismatch; "keySize" is simply added.
    void serve(const std::string& variant, Json extra = Json::object()) {
        Json spec = {{"seed", testing::kHostSeed},
                     {"binding", testing::fake_binding(invitation())},
                     {"variant", variant}};
        spec.update(extra);
        host_->set_routes({{"POST /v1/customer/host-proof", {{"hostProof", spec}}}});
    }
    std::string prove(const Json& target) {
        auto r = verify_customer_host(target);
        return r ? "ok" : r.error();
    }

    static testing::FakeTeamHost* host_;
    testing::ScopedEnv env_;
};
testing::FakeTeamHost* HostProof::host_ = nullptr;

TEST_F(HostProof, EachAnswerOfTheHostAndItsSentence) {
    const std::string different = "Host proof has a different customer, address or challenge";
    struct Case {
        std::string variant;
        Json extra;
        std::string answer;
    };
    // The rows cover the key's text, its kind, its match with the invitation, the signed content
    // and the signature. A key size of 1024 is the last one accepted and 1025 the first refused.
    // The four rows that share one sentence show that the caller isn't told which part differed.
    const std::vector<Case> cases = {
        {"valid", Json::object(), "ok"},
        {"lineBreaks", Json::object(), "ok"},
        {"valid", {{"keySize", 1024}}, "ok"},
        {"valid", {{"keySize", 1025}}, "Invalid host public key"},
        {"rsa", Json::object(), "Host must prove its Ed25519 identity"},
        {"p256", Json::object(), "Host must prove its Ed25519 identity"},
        {"valid",
         {{"seed", "0000000000000000000000000000000000000000000000000000000000000001"}},
         "Host key does not match this customer invitation"},
        {"tenthMember", Json::object(), different},
        {"floatEpoch", Json::object(), different},
        {"staleNonce", Json::object(), different},
        {"endpointPath", Json::object(), different},
        {"reserialised", Json::object(), "Host signature could not be verified"},
        {"paddedSignature", Json::object(), "Invalid host signature"},
        {"standardSignature", Json::object(), "Invalid host signature"},
    };
    for (const auto& c : cases) {
        serve(c.variant, c.extra);
        // The extra values are printed too, because four rows share the variant "valid".
        EXPECT_EQ(prove(invitation()), c.answer) << c.variant << " " << c.extra.dump();
    }
}

TEST_F(HostProof, TheRequestCarriesAFreshNonceAndTheOriginOnly) {
    serve("valid");
    Json with_path = invitation();
    // The slash must be dropped before the address is sent: the scripted binding has none, and the
    // recorded endpoint is compared without it.
    with_path["endpoint"] = host_->endpoint() + "/";
    EXPECT_EQ(prove(with_path), "ok");
    EXPECT_EQ(prove(invitation()), "ok");
    auto requests = host_->requests();
    // One request for each proof; a client that retried or reused an earlier proof would change
    // this count.
    ASSERT_EQ(requests.size(), 2u);
    const Json first = Json::parse(requests[0]["body"].get<std::string>());
    const Json second = Json::parse(requests[1]["body"].get<std::string>());
    EXPECT_EQ(first["endpoint"], host_->endpoint());
    EXPECT_EQ(first["nonce"].get<std::string>().size(), 43u);
    EXPECT_NE(first["nonce"], second["nonce"]);
    EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
    EXPECT_FALSE(requests[0]["headers"].contains("idempotency-key"));
}

TEST_F(HostProof, AnswersWithoutTheirPartsAndBadTargets) {
    struct Case {
        Json answer;
        std::string sentence;
    };
    // A key in good form that isn't the invitation's. It serves the last answer below, where it
    // must pass the form checks that the table's rows fail and stop only at the comparison with
    // the invitation.
    const std::string pem = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA" + std::string(43, 'A') +
                            "=\n-----END PUBLIC KEY-----\n";
    // A key that is absent or not a string counts as missing; a string that isn't a complete,
    // well-formed PEM block counts as invalid.
    const std::vector<Case> cases = {
        {Json::object(), "Host public key missing"},
        {{{"publicKey", 5}}, "Host public key missing"},
        {{{"publicKey", "MCowBQYDK2VwAyEA"}}, "Invalid host public key"},
        {{{"publicKey", "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----"}},
         "Invalid host public key"},
        // Canonical padding only: the unused low bits must be zero.
        {{{"publicKey", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA" + std::string(42, 'A') +
                            "B=\n-----END PUBLIC KEY-----"}},
         "Invalid host public key"},
    };
    for (const auto& c : cases) {
        // The "json" route sends the answer exactly as written, where serve() would have the host
        // build a proof.
        host_->set_routes({{"POST /v1/customer/host-proof", {{"json", c.answer}}}});
        EXPECT_EQ(prove(invitation()), c.sentence) << c.answer.dump();
    }
    // A key of another server is refused before the payload is looked at.
    host_->set_routes({{"POST /v1/customer/host-proof", {{"json", {{"publicKey", pem}}}}}});
    EXPECT_EQ(prove(invitation()), "Host key does not match this customer invitation");

    // One copy serves both bad targets: first without an endpoint, then with a plain http address
    // that isn't loopback.
    Json no_host = invitation();
    no_host.erase("endpoint");
    EXPECT_EQ(prove(no_host), "Invitation host missing");
    no_host["endpoint"] = "http://h.test";
    EXPECT_EQ(prove(no_host), "Use HTTPS for another computer, or a loopback address for this computer");
    host_->set_routes({{"POST /v1/customer/host-proof", {{"status", 500}, {"json", {{"error", "down"}}}}}});
    // A refusal by the host keeps its status and its own sentence and isn't reported as a missing
    // key.
    EXPECT_EQ(prove(invitation()), "500: down");
}

}  // namespace
}  // namespace qv::workspace_pilot
