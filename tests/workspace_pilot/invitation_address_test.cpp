// workspace_pilot_invitation_address through the router: the hosting
// connection and owner checks, blank clears, HTTPS only, and the address
// proven at a fake HTTPS host (test CA) before it is stored.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "tools/support/fake_reply.hpp"
#include "tools/support/fake_team_host.hpp"
#include "tools/support/test_env.hpp"
#include "tools/support/test_tls.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/pilot_support.hpp"
#include "workspace_pilot/session_support.hpp"

namespace qv::workspace_pilot {
void register_commands(router::CommandTable& t);
namespace {

using Json = nlohmann::json;

// Serves as the route key on both fake hosts, so the saved address and the proposed one are asked
// for the same document.
const std::string kCaps = "GET /v1/workspaces/ws_1/capabilities";
// Describes the owner; the member case copies it and changes the role alone.
const Json kOwnerDocument = {{"version", 1},       {"workspaceId", "ws_1"}, {"userId", "user-1"},
                             {"enrollment", true}, {"areas", {"tasks"}},    {"role", "owner"},
                             {"deviceRenewal", false}};

// Two hosts play different parts: host_ is the address the saved connection already uses, and tls_
// is the HTTPS address proposed for invitations. Keeping them apart lets a test see which of the
// two was contacted.
class InvitationAddress : public testing::FakeReplyTest {
  protected:
    InvitationAddress() : FakeReplyTest(register_commands) {}
    void SetUp() override {
        FakeReplyTest::SetUp();
        // Names the test CA's certificate, without which the certificate presented by tls_ would
        // not be accepted.
        env_.set("DRAVIK_TEAM_CA_FILE", testing::test_tls().ca_cert.string());
        business_ = testing::unique_business_id("addr");
        testing::sign_in_team_account("acct-1");
        host_.route(kCaps, {{"json", kOwnerDocument}});
        conn_ = testing::test_connection(business_, host_.endpoint());
        conn_.is_host = true;
        // A recognisable old value: after a refusal the tests read it back to prove that nothing
        // was overwritten.
        conn_.invitation_endpoint = "https://old.test";
        ASSERT_TRUE(save_connection(business_, conn_));
        testing::store_secret(conn_.credential_ref, "owner-token");
    }
    void TearDown() override {
        testing::remove_pilot_entries(business_);
        (void)accounts::reset_verified_account();
    }
    Answer set(const std::string& address) {
        return call("workspace_pilot_invitation_address",
                    {{"businessId", business_}, {"workspaceId", "ws_1"}, {"address", address}});
    }
    // Reads the file again instead of trusting the answer. An empty result means that the
    // connection has no invitation address; a missing or unreadable record is reported as a
    // failure in its own right.
    std::optional<std::string> stored() {
        auto c = load_saved_connection(business_);
        EXPECT_TRUE(c && *c);
        return c && *c ? (*c)->invitation_endpoint : std::nullopt;
    }
    void expect_refused(const Answer& a, const std::string& sentence) {
        EXPECT_FALSE(a.ok) << a.value;
        EXPECT_EQ(a.value, Json(sentence));
    }

    testing::ScopedEnv env_;
    testing::FakeTeamHost host_;
    testing::FakeTeamHost tls_{true};
    std::string business_;
    Connection conn_;
};

TEST_F(InvitationAddress, ABlankAddressClearsWithoutContactingAnotherAddress) {
    auto a = set("   ");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["status"], "connected") << a.value;
    // Accepts a connection without the member as well as one that holds null.
    EXPECT_FALSE(a.value["connection"].contains("invitationEndpoint") &&
                 !a.value["connection"]["invitationEndpoint"].is_null());
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_TRUE(tls_.requests().empty());
}

TEST_F(InvitationAddress, AnHttpsAddressIsStoredOnlyOnceItServesTheDocument) {
    // host_ does serve the right document, but over plain HTTP, so the scheme alone causes this
    // refusal.
    expect_refused(set(host_.endpoint()), "A laptop invitation needs an HTTPS address");
    EXPECT_EQ(stored(), "https://old.test");

    // It refuses this device's session: nothing stored.
    tls_.route(kCaps, {{"status", 401}, {"json", {{"error", "Session is invalid or has ended"}}}});
    expect_refused(set(tls_.endpoint()), "401: Session is invalid or has ended");
    EXPECT_EQ(stored(), "https://old.test");

    tls_.route(kCaps, {{"json", kOwnerDocument}});
    // Drops the refused attempt, so the count below shows that a successful change takes a single
    // request to the new address.
    tls_.clear_requests();
    // The blanks and the closing slash must be gone from what is stored, which is compared with
    // the bare endpoint.
    auto a = set("  " + tls_.endpoint() + "/ ");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(stored(), tls_.endpoint());
    ASSERT_EQ(tls_.requests().size(), 1u);
    EXPECT_EQ(tls_.requests()[0]["headers"]["authorization"], "Bearer owner-token");
    EXPECT_EQ(a.value["connection"]["invitationEndpoint"], tls_.endpoint());
}

TEST_F(InvitationAddress, AClientConnectionAndAMemberAreRefused) {
    const std::string select = "Select the hosting business before configuring its invitation address";
    auto a = call("workspace_pilot_invitation_address",
                  {{"businessId", business_}, {"workspaceId", "ws_2"}, {"address", ""}});
    expect_refused(a, select);
    Json member = kOwnerDocument;
    member["role"] = "member";
    // The role comes from the host's current document, so changing the route is enough to turn the
    // owner into a member; the saved connection stays as it was.
    host_.route(kCaps, {{"json", member}});
    expect_refused(set(""), "Only the owner can configure the invitation address");
    EXPECT_EQ(stored(), "https://old.test");

    conn_.is_host = false;
    ASSERT_TRUE(save_connection(business_, conn_));
    // The owner document is back in place, so this refusal can come only from is_host being false.
    host_.route(kCaps, {{"json", kOwnerDocument}});
    expect_refused(set(""), select);
    EXPECT_EQ(stored(), "https://old.test");

    a = call("workspace_pilot_invitation_address",
             {{"businessId", testing::unique_business_id("none")}, {"workspaceId", "ws_1"}, {"address", ""}});
    expect_refused(a, "Start the host first");
}

}  // namespace
}  // namespace qv::workspace_pilot
