// workspace_customer_import through the router, with a verified account, the
// session's Secret Service, a scripted customer host (host proof, an
// enrolment that requires an identity proof, owner-invitation challenge and
// renew), a fake customer authority over https and the recording fake
// backend: a first import, one repeated after success, plain imports kept
// away from customer connections, expired and renewed owner invitations, a
// re-issued invitation, another server pending, and a host whose proof fails.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "platform/credential_store.hpp"
#include "tools/support/test_tls.hpp"
#include "workspace_pilot/customer_support.hpp"
#include "workspace_pilot/join_support.hpp"
#include "workspace_pilot/pilot_support.hpp"
#include "workspace_pilot/session_support.hpp"

namespace qv::workspace_pilot {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A distinctive text, so that expect_token_only_at_the_authority() can find a copy of it by plain
// search.
const std::string kAccessToken = "team.access-token.h59";
const Json kNoBusinesses = {{"success", true}, {"data", Json::array()}};
// Appended to session_name(), these give the credential entries an import may hold while it is
// under way; the empty suffix is the session entry itself. temporary_left() only sees what is
// listed here, so a new kind of temporary entry must be added.
const std::vector<std::string> kJoinSuffixes = {"", "-customer-device", "-customer-identity",
                                                "-owner-recovery",
                                                "-owner-recovery-proof-customer-identity"};

// Adds the customer side to the plain join fixture: host_ plays the customer's server and
// authority_ the identity service. Tests script both, run the command through import(), then look
// at the requests, the progress file and the credential entries.
class CustomerImport : public testing::JoinCommandTest {
  protected:
    static void SetUpTestSuite() { authority_ = new testing::FakeTeamHost(true); }
    static void TearDownTestSuite() {
        delete authority_;
        authority_ = nullptr;
    }
    void SetUp() override {
        // The base class goes first because the routes below are built from its workspace_ and
        // host_.
        JoinCommandTest::SetUp();
        env_.set("DRAVIK_TEAM_CA_FILE", testing::test_tls().ca_cert.string());
        env_.set("DRAVIK_CUSTOMER_AUTHORITY_ORIGIN", authority_->endpoint());
        authority_->clear_requests();
        // A single route without a sequence answers every identity request alike, however many
        // proofs an import asks for.
        authority_->set_routes({{"POST /v1/customer-authority/identity",
                                 {{"identity",
                                   {{"binding", testing::fake_binding(invitation('A'))},
                                    {"sub", testing::kJoinAccount}}}}}});
        for (const auto& s : kJoinSuffixes) (void)entry(session_name() + s);
        customer_host();
    }
    void TearDown() override {
        // Names of repeat records have a tail that is not known in advance, so they are found by
        // listing the store. This happens before the base TearDown, while entries_ and the store
        // are still as the test left them.
        for (const auto& e : std::vector<std::string>(entries_))
            if (e.starts_with("workspace-pilot-session-"))
                for (const auto& name : repeat_entries(e))
                    (void)platform::credential_store()->remove("quorvel", name);
        JoinCommandTest::TearDown();
    }

    // A customer invitation to this test's workspace at the fake host.
    Json invitation(char code = 'A') const {
        Json i = testing::customer_invitation(host_.endpoint(), code);
        // The fixture's own workspace replaces the one from the helper, because session_name(),
        // progress() and the host's routes are all keyed by workspace_.
        i["workspaceId"] = workspace_;
        return i;
    }
    Json customer_document() const {
        Json doc = member_document();
        Json binding = testing::fake_binding(invitation());
        // Inside the capabilities document the binding has no workspaceId but names the account.
        // The first import test expects exactly this object in the saved connection.
        binding.erase("workspaceId");
        binding["accountId"] = testing::kJoinAccount;
        doc["role"] = "owner";
        doc["customerAdmission"] = {{"version", 1}};
        doc["customerBinding"] = binding;
        return doc;
    }
    // The host proves itself for `proof_binding`, refuses the probe until
    // this device enrolled, answers `enrolment` (a route or a sequence of
    // them) and renews the owner invitation into `renewed`.
    void customer_host(Json enrolment = nullptr, const std::string& proof_variant = "valid",
                       Json proof_binding = nullptr, char renewed = 'R') {
        // Null stands for the usual answer, since a default argument cannot call a member
        // function. Calling customer_host() again in mid-test changes how the host behaves while
        // progress and credentials stay.
        if (enrolment.is_null()) enrolment = enrols();
        if (proof_binding.is_null()) proof_binding = testing::fake_binding(invitation());
        // The challenge and the renew answer both come from this one invitation, so their ids
        // agree. The letter 'R' gives it another code than 'A', which lets a test tell from the
        // enrolment which invitation was used.
        const Json renewal = invitation(renewed);
        host_.set_routes(
            {{"POST /v1/customer/host-proof",
              {{"hostProof",
                {{"seed", testing::kHostSeed},
                 {"binding", proof_binding},
                 {"variant", proof_variant}}}}},
             {"GET /v1/workspaces/" + workspace_ + "/capabilities",
              {{"status", 401},
               {"json", {{"error", "Device is not enrolled"}}},
               {"whenEnrolled", {{"json", customer_document()}}}}},
             {"POST /v1/enroll", enrolment},
             {"POST /v1/customer/owner-invitation-challenge",
              {{"echo", {"deviceId"}},
               {"json", {{"invitationId", renewal["invitationId"]}, {"workspaceId", workspace_}}}}},
             {"POST /v1/customer/owner-invitation-renew", {{"json", renewal}}}});
    }
    Json enrols() const {
        return {{"enrols", true},
                {"requires", {"identityProof"}},
                {"json", {{"workspaceId", workspace_}, {"userId", "member-7"}}}};
    }
    static Json refused_expired() {
        return {{"status", 401}, {"json", {{"error", "Invitation is invalid or expired"}}}};
    }
    // The blanks around the device name are deliberate: the first import test expects the host to
    // receive them unchanged.
    Answer import(const Json& inv, bool recover = false, const std::string& local = "Client Co") {
        return call("workspace_customer_import", {{"invitation", inv},
                                                  {"deviceName", " Laptop "},
                                                  {"localName", local},
                                                  {"accessToken", kAccessToken},
                                                  {"recoverOwner", recover}});
    }
    // Two backend replies in order: an empty business list, then the created business with the id
    // the test chose. A test where the business already exists uses businesses() instead.
    void creates(const std::string& business) {
        next_replies(
            {kNoBusinesses, {{"success", true}, {"data", {{"id", business}, {"name", "x"}}}}});
    }
    std::string session_name() const {
        // Workspace and account both go into the name, as they do for the progress file, so an
        // import is resumed only for the same pair.
        return "workspace-import-session-" + workspace_ + "-" + testing::kJoinAccount;
    }
    fs::path progress() const {
        return pilots() / ("import-" + workspace_ + "-" + testing::kJoinAccount + ".pending.json");
    }
    // The import's temporary entries that are still stored.
    std::vector<std::string> temporary_left() {
        std::vector<std::string> out;
        for (const auto& s : kJoinSuffixes)
            if (entry(session_name() + s) != "<none>") out.push_back(s);
        return out;
    }
    // Entries kept under `credential_ref` + "-repeat-".
    static std::vector<std::string> repeat_entries(const std::string& credential_ref) {
        std::vector<std::string> out;
        auto names = platform::credential_store()->list("quorvel");
        // If the store cannot be listed, a marker is returned, so a test expecting no entries
        // fails instead of passing on an unread store.
        if (!names) return {"<cannot list>"};
        for (const auto& n : *names)
            if (n.starts_with(credential_ref + "-repeat-")) out.push_back(n);
        return out;
    }
    // Parsed bodies in order of arrival for exactly this path since the last clear_requests(). The
    // size tells how often a step ran and the index which pass it was.
    std::vector<Json> bodies(const std::string& path) const {
        std::vector<Json> out;
        for (const auto& r : host_.requests())
            if (r["path"] == path) out.push_back(Json::parse(r["body"].get<std::string>()));
        return out;
    }
    void expect_refused(const Answer& a, const std::string& sentence) {
        EXPECT_FALSE(a.ok) << a.value;
        EXPECT_EQ(a.value, Json(sentence));
    }
    // The access token reaches the authority and nothing else.
    void expect_token_only_at_the_authority() {
        // The whole recorded request is searched, headers included, not just the body. Files under
        // the data directory are searched as well, so a token written to progress or connection
        // files would be found.
        for (const auto& r : host_.requests())
            EXPECT_EQ(r.dump().find(kAccessToken), std::string::npos) << r["path"];
        for (const auto& r : authority_->requests())
            EXPECT_EQ(r["headers"]["authorization"], "Bearer " + kAccessToken);
        std::error_code ec;
        for (const auto& f : fs::recursive_directory_iterator(home_.data_dir(), ec)) {
            if (f.is_regular_file()) {
                EXPECT_EQ(testing::read_file(f.path()).find(kAccessToken), std::string::npos)
                    << f.path();
            }
        }
    }

    static testing::FakeTeamHost* authority_;
    testing::ScopedEnv env_;
};
testing::FakeTeamHost* CustomerImport::authority_ = nullptr;

const std::string kProofPath = "/v1/customer/host-proof";
const std::string kChallengePath = "/v1/customer/owner-invitation-challenge";
const std::string kRenewPath = "/v1/customer/owner-invitation-renew";

TEST_F(CustomerImport, AFirstImportSavesTheCustomerBindingAndLeavesNoProgress) {
    const std::string business = own_business("first");
    creates(business);
    const Answer a = import(invitation());
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["businessId"], business);
    EXPECT_EQ(a.value["state"]["status"], "connected") << a.value;

    // The host proves itself before it is sent anything else.
    const auto sent = testing::sent_requests(host_);
    ASSERT_FALSE(sent.empty());
    // The host proof must come first because what follows carries the invitation code, a session
    // token and an identity proof.
    EXPECT_EQ(sent[0], "POST " + kProofPath);
    const auto enrolments = bodies("/v1/enroll");
    ASSERT_EQ(enrolments.size(), 1u);
    const Json& e = enrolments[0];
    EXPECT_EQ(e["code"], invitation()["code"]);
    EXPECT_EQ(e["deviceName"], " Laptop ");
    ASSERT_TRUE(e["identityProof"].is_string());
    // The import makes up the token and the device id itself, so they are taken from the enrolment
    // and then looked for in the credential entry, the connection file and the identity request.
    const std::string token = e["sessionToken"];
    const std::string device = e["deviceId"];

    const Json c = read_json(pilots() / (business + ".json"));
    EXPECT_EQ(c["customerBinding"], customer_document()["customerBinding"]);
    EXPECT_EQ(c["endpoint"], host_.endpoint());
    EXPECT_EQ(c["deviceId"], device);
    EXPECT_EQ(c["userId"], "member-7");
    EXPECT_EQ(c["localAccountId"], testing::kJoinAccount);
    EXPECT_EQ(entry("workspace-pilot-session-" + business), token);
    EXPECT_FALSE(fs::exists(progress()));
    // Success has to clear both traces of the import, the progress file and the temporary
    // credentials, leaving only the connection file and the permanent session entry.
    EXPECT_TRUE(temporary_left().empty());
    EXPECT_EQ(pilot_files(), std::vector<std::string>{business + ".json"});
    // The identity request names this device and the invitation.
    const auto asked = authority_->requests();
    ASSERT_FALSE(asked.empty());
    const Json identity = Json::parse(asked[0]["body"].get<std::string>());
    EXPECT_EQ(identity["deviceId"], device);
    EXPECT_EQ(identity["invitationId"], invitation()["invitationId"]);
    expect_token_only_at_the_authority();
}

TEST_F(CustomerImport, ARepeatAfterSuccessAnswersAtOnceAndLeavesNoRepeatRecord) {
    const std::string business = own_business("again");
    creates(business);
    ASSERT_TRUE(import(invitation()).ok);
    // From here the backend lists the business, as it would after the first import, so the repeat
    // can find it rather than create another.
    businesses({{{"id", business}, {"name", "Client Co"}}});
    // The raw text is kept for comparison, so even a rewrite with changed formatting would show.
    const std::string file = testing::read_file(pilots() / (business + ".json"));
    host_.clear_requests();
    authority_->clear_requests();

    const Answer a = import(invitation());
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["businessId"], business);
    EXPECT_EQ(a.value["state"]["status"], "connected");
    EXPECT_TRUE(bodies("/v1/enroll").empty());
    // The repeat still proves the account once with the authority, but does not enrol again.
    EXPECT_EQ(authority_->requests().size(), 1u);
    EXPECT_EQ(testing::read_file(pilots() / (business + ".json")), file);
    EXPECT_FALSE(fs::exists(progress()));
    EXPECT_TRUE(repeat_entries("workspace-pilot-session-" + business).empty());
    expect_token_only_at_the_authority();
}

TEST_F(CustomerImport, PlainImportsStayAwayFromCustomerInvitationsAndConnections) {
    const std::string business = own_business("plain");
    creates(business);
    ASSERT_TRUE(import(invitation()).ok);
    businesses({{{"id", business}, {"name", "Client Co"}}});
    host_.clear_requests();
    // Uses the plain import command, which takes neither an access token nor a recovery flag.
    const auto plain = [&](const Json& inv) {
        return call("workspace_pilot_import",
                    {{"invitation", inv}, {"localName", "Shop"}, {"deviceName", "Laptop"}});
    };
    // The base class's plain invitation has to be named in full, because this fixture's
    // invitation() hides it. The invitation itself is an ordinary one; the customer connection
    // already saved is what rules it out.
    expect_refused(plain(JoinCommandTest::invitation()),
                   "This customer connection requires a signed account invitation");
    expect_refused(plain(invitation('B')), "Customer invitations require signed account joining");
    // Both refusals are decided locally, before the host is contacted.
    EXPECT_TRUE(host_.requests().empty());
}

TEST_F(CustomerImport, AnExpiredInvitationWithoutOwnerRecovery) {
    // The host calls the invitation expired at enrolment, and without the recovery flag the import
    // stops there: one enrolment, no challenge.
    customer_host(refused_expired());
    expect_refused(import(invitation()), "CUSTOMER_INVITATION_EXPIRED");
    EXPECT_EQ(bodies("/v1/enroll").size(), 1u);
    EXPECT_TRUE(bodies(kChallengePath).empty());
    // Kept for the next attempt.
    EXPECT_TRUE(fs::exists(progress()));
}

TEST_F(CustomerImport, OwnerRecoveryRenewsBeforeTheFirstPassAndIsReused) {
    const std::string business = own_business("renewed");
    // The first attempt renews, then the host is unavailable for the
    // enrolment.
    customer_host({{"status", 503}, {"json", {{"error", "busy"}}}});
    // The host's status and error text are joined into the sentence shown to the user.
    expect_refused(import(invitation(), true), "503: busy");
    ASSERT_EQ(bodies(kChallengePath).size(), 1u);
    ASSERT_EQ(bodies(kRenewPath).size(), 1u);
    const auto first = bodies("/v1/enroll");
    ASSERT_EQ(first.size(), 1u);
    // The first enrolment already carries the code of 'R', so with the recovery flag the renewal
    // happens up front, without waiting for the host to call 'A' expired.
    EXPECT_EQ(first[0]["code"], invitation('R')["code"]);
    // The authority proved the renewed invitation's id during recovery, and
    // the renewed invitation for the enrolment.
    for (const auto& r : authority_->requests())
        EXPECT_EQ(Json::parse(r["body"].get<std::string>())["invitationId"],
                  invitation('R')["invitationId"]);

    // The next attempt reuses the saved renewal: no challenge, no renew.
    host_.clear_requests();
    // The host accepts enrolments again, while the progress and credentials of the failed attempt
    // are still there to be picked up.
    customer_host();
    creates(business);
    const Answer a = import(invitation(), true);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(bodies(kChallengePath).empty());
    EXPECT_TRUE(bodies(kRenewPath).empty());
    const auto second = bodies("/v1/enroll");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["code"], invitation('R')["code"]);
    // The device id survives the failed attempt too, so the host sees one device trying twice and
    // not two devices.
    EXPECT_EQ(second[0]["deviceId"], first[0]["deviceId"]);
    EXPECT_TRUE(temporary_left().empty());
    expect_token_only_at_the_authority();
}

TEST_F(CustomerImport, AFirstPassCalledExpiredResetsTheRecoveryAndPassesAgain) {
    const std::string business = own_business("twice");
    // The first enrolment is refused as expired and the second accepted. The import therefore runs
    // renew, enrol, reset, renew, enrol, which gives two challenges, two enrolments and, with one
    // proof for each of those four steps, four identity requests.
    customer_host({{"sequence", {refused_expired(), enrols()}}});
    creates(business);
    const Answer a = import(invitation(), true);
    ASSERT_TRUE(a.ok) << a.value;
    const auto challenges = bodies(kChallengePath);
    ASSERT_EQ(challenges.size(), 2u);
    EXPECT_NE(challenges[0]["attemptId"], challenges[1]["attemptId"]) << "the record was reset";
    // The second recovery starts from the invitation the user supplied, not from the renewed one
    // that was just refused.
    EXPECT_EQ(challenges[1]["invitationId"], invitation()["invitationId"]);
    const auto enrolments = bodies("/v1/enroll");
    ASSERT_EQ(enrolments.size(), 2u);
    EXPECT_EQ(enrolments[1]["deviceId"], enrolments[0]["deviceId"]);
    // An identity proof for each recovery and for each pass.
    EXPECT_EQ(authority_->requests().size(), 4u);
    EXPECT_TRUE(temporary_left().empty());
}

TEST_F(CustomerImport, ASecondExpiredPassEndsTheImport) {
    customer_host(refused_expired());
    expect_refused(import(invitation(), true), "CUSTOMER_INVITATION_EXPIRED");
    // Every enrolment is refused here, so the counts show the limit: one further recovery and pass
    // after the first, then the error is returned and progress stays for a later call.
    EXPECT_EQ(bodies(kChallengePath).size(), 2u);
    EXPECT_EQ(bodies("/v1/enroll").size(), 2u);
    EXPECT_TRUE(fs::exists(progress()));
}

TEST_F(CustomerImport, AReissuedInvitationKeepsTheDeviceAnotherServerIsRefused) {
    // A busy host leaves the import pending, which is the state both later invitations run into.
    customer_host({{"status", 503}, {"json", {{"error", "busy"}}}});
    expect_refused(import(invitation('A')), "503: busy");
    expect_refused(import(invitation('B')), "503: busy");
    const auto sent = bodies("/v1/enroll");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["deviceId"], sent[0]["deviceId"]);
    EXPECT_EQ(sent[1]["code"], invitation('B')["code"]);
    const Json pending = read_json(progress());
    // The progress file follows the newest invitation but leaves out its secret code. The device
    // id is not in it either, although both attempts sent the same one.
    EXPECT_EQ(pending["customerInvitation"]["invitationId"], invitation('B')["invitationId"]);
    EXPECT_FALSE(pending["customerInvitation"].contains("code"));
    EXPECT_FALSE(pending.contains("deviceId"));

    Json other = invitation('C');
    // Another activation makes this a different server binding for the same workspace. The host
    // proof is scripted for that same binding, so it passes, and the refusal can only come from
    // comparing with the pending import.
    other["activationId"] = "act_other";
    customer_host(nullptr, "valid", testing::fake_binding(other));
    host_.clear_requests();
    expect_refused(import(other),
                   "A different customer server binding is pending for this workspace");
    EXPECT_TRUE(bodies("/v1/enroll").empty());
    // The refused invitation must not overwrite the pending one, or the first join could no longer
    // be resumed.
    EXPECT_EQ(read_json(progress()), pending);
}

TEST_F(CustomerImport, AHostWhoseProofFailsReceivesNothingElse) {
    customer_host(nullptr, "staleNonce");
    // Recovery is requested on purpose: even the owner challenge has to wait until the host has
    // proved itself.
    expect_refused(import(invitation(), true),
                   "Host proof has a different customer, address or challenge");
    // Comparing the full list shows that the proof request was the only one sent; nothing was
    // stored or asked of the authority either.
    EXPECT_EQ(testing::sent_requests(host_), std::vector<std::string>{"POST " + kProofPath});
    EXPECT_TRUE(authority_->requests().empty());
    EXPECT_FALSE(fs::exists(progress()));
    EXPECT_TRUE(temporary_left().empty());
}

TEST_F(CustomerImport, WithoutAVerifiedAccountNothingIsImported) {
    (void)accounts::reset_verified_account();
    // The account check precedes even the host proof, so neither server hears of the attempt.
    expect_refused(import(invitation()), std::string(accounts::kSignInRequired));
    EXPECT_TRUE(host_.requests().empty());
    EXPECT_TRUE(authority_->requests().empty());
}

}  // namespace
}  // namespace qv::workspace_pilot
