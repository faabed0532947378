// workspace_pilot_disconnect through the router with the session's Secret
// Service: the marker, the entries removed in order, the binding and identity
// checks that come first, and the two locks it waits for.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "platform/credential_store.hpp"
#include "tools/support/fake_reply.hpp"
#include "tools/support/failing_store.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/disconnect.hpp"
#include "workspace_pilot/pilot_locks.hpp"
#include "workspace_pilot/pilot_support.hpp"
#include "workspace_pilot/session_support.hpp"

namespace qv::workspace_pilot {
// Declared outside the unnamed namespace below; inside it this would name a different function,
// local to this test, and the link would fail.
void register_commands(router::CommandTable& t);
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The order matters: it is the order in which disconnecting removes the entries, and the failed
// deletion test works out from it which ones must be left.
const std::vector<std::string> kSuffixes = {"",
                                            "-renewal",
                                            "-customer-device",
                                            "-customer-identity",
                                            "-owner-recovery",
                                            "-owner-recovery-proof-customer-identity"};

class PilotDisconnect : public testing::FakeReplyTest {
  protected:
    PilotDisconnect() : FakeReplyTest(register_commands) {}
    // The base class goes first, then the connection is saved before its file is read. The text
    // kept in file_text_ lets tests show that disconnecting leaves that file byte for byte the
    // same.
    void SetUp() override {
        FakeReplyTest::SetUp();
        business_ = testing::unique_business_id("disc");
        testing::sign_in_team_account("acct-1");
        conn_ = testing::test_connection(business_, "https://team.test");
        ASSERT_TRUE(save_connection(business_, conn_));
        for (const auto& s : kSuffixes) testing::store_secret(conn_.credential_ref + s, "secret" + s);
        file_ = home_.data_dir() / "workspace-pilots" / (business_ + ".json");
        file_text_ = testing::read_file(file_);
    }
    // Dropping the test's store comes first, because a FailingStore still in place would refuse
    // the removals that follow.
    void TearDown() override {
        platform::set_credential_store(nullptr);
        for (const auto& s : kSuffixes)
            (void)platform::credential_store()->remove("quorvel", conn_.credential_ref + s);
        pilot_setup_lock().clear_poison_for_tests();
        connection_renewal_lock().clear_poison_for_tests();
        (void)accounts::reset_verified_account();
    }
    Answer disconnect(const std::string& binding) {
        return call("workspace_pilot_disconnect",
                    {{"businessId", business_}, {"expectedBinding", binding}});
    }
    // Builds the binding from conn_ as it stands at the call, so a test that edits and saves conn_
    // sends a matching binding without further work.
    Answer disconnect() { return disconnect(compact_connection_text(conn_)); }
    // Lists the suffixes whose entries still exist, in the order of kSuffixes, so the result can
    // be compared with a slice of that list.
    std::vector<std::string> left() const {
        std::vector<std::string> out;
        for (const auto& s : kSuffixes)
            if (testing::stored_secret(conn_.credential_ref + s) != "<none>") out.push_back(s);
        return out;
    }
    fs::path marker() const { return file_.parent_path() / (business_ + ".disconnected"); }
    // A refusal's value is the bare sentence as a JSON string, not an object with an error member.
    void expect_refused(const Answer& a, const std::string& sentence) {
        EXPECT_FALSE(a.ok) << a.value;
        EXPECT_EQ(a.value, Json(sentence));
    }
    // Nothing written, nothing removed.
    void expect_untouched() {
        EXPECT_FALSE(fs::exists(marker()));
        EXPECT_EQ(left().size(), kSuffixes.size());
    }

    std::string business_;
    Connection conn_;
    fs::path file_;
    std::string file_text_;
};

// The saved connection file stays; it is the marker beside it that makes loading fail afterwards.
// The second call finds the entries already gone and must give the same answer.
TEST_F(PilotDisconnect, WritesTheMarkerRemovesEveryEntryAndCanRunAgain) {
    const Json expected = {{"businessId", business_}, {"workspaceId", "ws_1"}, {"disconnected", true}};
    auto a = disconnect();
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, expected);
    EXPECT_EQ(testing::read_file(marker()), "{\n  \"workspaceId\": \"ws_1\"\n}");
    EXPECT_EQ(testing::read_file(file_), file_text_);
    EXPECT_TRUE(left().empty());
    auto loaded = load_saved_connection(business_);
    EXPECT_FALSE(loaded);

    a = disconnect();
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, expected);
    EXPECT_EQ(testing::read_file(file_), file_text_);
}

TEST_F(PilotDisconnect, LeftoverRepeatIdentitiesGoAndANeighbourBusinessKeepsItsEntries) {
    // What a customer import's already-connected test keeps per invitation.
    const std::vector<std::string> repeats = {conn_.credential_ref + "-repeat-inv_1-customer-identity",
                                              conn_.credential_ref + "-repeat--customer-identity"};
    // The second name has an empty invitation id between its two hyphens, and it has to be removed
    // as well.
    for (const auto& r : repeats) testing::store_secret(r, "{}");
    // A business whose id begins with ours + "-repeat-" has entries that
    // share that prefix.
    const std::string neighbour = business_ + "-repeat-x";
    Connection n = testing::test_connection(neighbour, "https://team.test");
    ASSERT_TRUE(save_connection(neighbour, n));
    const std::vector<std::string> kept = {n.credential_ref, n.credential_ref + "-renewal"};
    // Matching by prefix alone would take these two along. They lack the "-customer-identity"
    // ending that the leftover entries have.
    for (const auto& k : kept) testing::store_secret(k, "theirs");

    auto a = disconnect();
    ASSERT_TRUE(a.ok) << a.value;
    for (const auto& r : repeats) EXPECT_EQ(testing::stored_secret(r), "<none>") << r;
    for (const auto& k : kept) EXPECT_EQ(testing::stored_secret(k), "theirs") << k;
    // TearDown clears only the entries of this test's own connection, so the neighbour's are
    // removed here.
    for (const auto& k : kept) (void)platform::credential_store()->remove("quorvel", k);
}

TEST_F(PilotDisconnect, AChangedConnectionIsRefusedAndNothingWritten) {
    // The file is intact but the caller's binding names another device, as when the connection was
    // replaced after the caller last read it.
    Connection stale = conn_;
    stale.device_id = "device-0";
    expect_refused(disconnect(compact_connection_text(stale)), kConnectionChanged);
    expect_untouched();

    // A file of another business, or naming another business's credentials.
    struct Case {
        const char* name;
        Connection c;
    };
    Connection foreign = conn_;
    foreign.business_id = "other";
    Connection other_ref = conn_;
    other_ref.credential_ref = "workspace-pilot-session-other";
    // File and binding agree in these cases, so comparing the two is not enough. The refusal has
    // to come from checking the connection against the business that was asked for.
    for (const auto& c : {Case{"businessId", foreign}, Case{"credentialRef", other_ref}}) {
        testing::write_file(file_, connection_file_text(c.c));
        expect_refused(disconnect(compact_connection_text(c.c)), kConnectionChanged);
        expect_untouched();
    }

    fs::remove(file_);
    expect_refused(disconnect(), "No saved connection");
    // An empty object is valid JSON but lacks the connection's members, which gives a different
    // sentence from a missing file.
    testing::write_file(file_, "{}");
    expect_refused(disconnect(), "Invalid saved connection");
    expect_untouched();
}

// The stale binding is tried first and gets the "changed" sentence, although the saved file
// already says host. That fixes the order of the two checks.
TEST_F(PilotDisconnect, AHostConnectionIsRefusedOnlyAfterItsBindingMatched) {
    conn_.is_host = true;
    ASSERT_TRUE(save_connection(business_, conn_));
    Connection stale = conn_;
    stale.is_host = false;
    expect_refused(disconnect(compact_connection_text(stale)), kConnectionChanged);
    expect_refused(disconnect(), "This computer hosts the business; move hosting before disconnecting it");
    expect_untouched();
}

TEST_F(PilotDisconnect, AFailedDeletionStopsAfterTheMarkerAndTheRetryRemovesTheRest) {
    auto failing = std::make_shared<testing::FailingStore>(platform::credential_store());
    // Two removals succeed and the third fails. That takes the plain entry and "-renewal", leaving
    // the four from "-customer-device" on.
    failing->fail_removals_after(2);
    platform::set_credential_store(failing);
    expect_refused(disconnect(), kCleanupNeedsRetry);
    // The marker is written before the first removal, so a half-finished disconnect already counts
    // as disconnected and can be run again.
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(left(), (std::vector<std::string>(kSuffixes.begin() + 2, kSuffixes.end())));

    // A null store brings the default one back, and the retry then removes the four remaining
    // entries.
    platform::set_credential_store(nullptr);
    auto a = disconnect();
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(left().empty());
}

TEST_F(PilotDisconnect, WaitsForARunningStartAndARunningRenewal) {
    // Each lock is held by itself in its own round, so a disconnect that skipped either one would
    // finish early and fail that round.
    for (PilotLock* lock : {&pilot_setup_lock(), &connection_renewal_lock()}) {
        // Declared outside the block on purpose: the future of an async call waits in its
        // destructor, and it must not do so while the lock is still held.
        std::future<Answer> pending;
        {
            auto held = lock->lock();
            ASSERT_TRUE(held);
            pending = std::async(std::launch::async, [this] { return disconnect(); });
            // Still running after 200 ms means the call is waiting, and the full count below shows
            // that it removed nothing before getting the lock.
            EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
            EXPECT_EQ(left().size(), kSuffixes.size());
        }
        // The lock was released at the end of the block above; calling get() inside it would wait
        // forever.
        auto a = pending.get();
        EXPECT_TRUE(a.ok) << a.value;
        EXPECT_TRUE(left().empty());
        // Puts the entries back so that the round for the second lock again has something to
        // remove.
        for (const auto& s : kSuffixes) testing::store_secret(conn_.credential_ref + s, "again");
    }
}

}  // namespace
}  // namespace qv::workspace_pilot
