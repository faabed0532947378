/*
 * Checks the process-wide verified account and the scopes that threads enter to work under it. A
 * scope belongs to the thread that entered it and is tied to the account's generation at that
 * time; a reset or another account ends it, while renewing the same unexpired account keeps it
 * going. Snapshots carry that generation to other threads, where a scope can be entered from them.
 * The last tests run a backend child inside and outside a scope to see what becomes of its output.
 */
#include "accounts/verified_account.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "accounts/accounts_support.hpp"
#include "backend/account_scope.hpp"
#include "backend/backend_fixtures.hpp"
#include "backend/runner.hpp"

namespace qv::accounts {
namespace {

using testing::kAccountA;
using testing::kAccountB;

using testing::k403;
using testing::kNow;

// The fixed clock is a member, so it is in place before SetUp resets the account. Time then moves
// only when a test calls set(), which makes exact expiry checks possible.
class VerifiedAccountTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(reset_verified_account().ok()); }
    testing::FixedAccountClock clock_{kNow};
};

TEST(SignInSentence, IsTheOneSentence) {
    EXPECT_EQ(sign_in_required_error().message,
              "403: Sign in with the verified Team account for this saved connection");
    // 69 counts the whole sentence, including the "403: " in front.
    EXPECT_EQ(kSignInRequired.size(), 69u);
}

// A check outside a scope passes because there is nothing to compare, so code that uses no account
// keeps working. Asking for the account, a snapshot or a scope does need one.
TEST_F(VerifiedAccountTest, WithoutAnAccountOnlyScopelessChecksPass) {
    EXPECT_TRUE(check_account_scope().ok());
    EXPECT_FALSE(verified_team_account_signed_in());
    EXPECT_EQ(require_verified_account().error(), k403);
    EXPECT_EQ(verified_account_snapshot().error(), k403);
    EXPECT_EQ(enter_verified_account_scope().error(), k403);
}

TEST_F(VerifiedAccountTest, AResetRefusesEveryScopeEnteredBeforeIt) {
    testing::sign_in_directly(kAccountA, kNow + 100);
    EXPECT_TRUE(verified_team_account_signed_in());
    {
        auto guard = enter_verified_account_scope();
        ASSERT_TRUE(guard.ok());
        EXPECT_TRUE(check_account_scope().ok());
        // The reset runs on another thread to show that account state is shared, although scopes
        // are not. Joining at once makes sure it is done before the check.
        std::thread([] { ASSERT_TRUE(reset_verified_account().ok()); }).join();
        EXPECT_EQ(check_account_scope().error(), k403);
        // The same account back a moment later: the old scope stays refused.
        testing::sign_in_directly(kAccountA, kNow + 100);
        EXPECT_EQ(check_account_scope().error(), k403);
    }
    // The guard has left its block, so the thread has no scope again and the check passes as it
    // does without an account.
    EXPECT_FALSE(in_account_scope());
    EXPECT_TRUE(check_account_scope().ok());
}

TEST_F(VerifiedAccountTest, ExpiryIsTheStatesAndHasNoLeeway) {
    testing::sign_in_directly(kAccountA, kNow + 10);
    // Keeps the first expiry, kNow + 10, even after the renewal below moves the state's to kNow +
    // 50. At kNow + 20 the two disagree, and entering from the snapshot must follow the state.
    // That entry uses a thread of its own so that it does not nest in the scope held here.
    auto snapshot = verified_account_snapshot();
    ASSERT_TRUE(snapshot.ok());
    auto guard = enter_verified_account_scope();
    ASSERT_TRUE(guard.ok());
    // Renewing the same unexpired account keeps the generation and extends
    // the running scope.
    testing::sign_in_directly(kAccountA, kNow + 50);
    clock_.set(kNow + 20);
    EXPECT_TRUE(check_account_scope().ok());
    // The snapshot's own expiry has passed; the state's has not.
    std::thread([&] { EXPECT_TRUE(enter_account_scope_for_snapshot(*snapshot).ok()); }).join();
    // Exactly the expiry second: the account is valid up to kNow + 50 but not at it.
    clock_.set(kNow + 50);
    EXPECT_EQ(check_account_scope().error(), k403);
    EXPECT_FALSE(verified_team_account_signed_in());
}

TEST_F(VerifiedAccountTest, ExpectedAccountsAreComparedByteForByte) {
    testing::sign_in_directly(kAccountA, kNow + 100);
    std::string upper = kAccountA;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(enter_verified_account_scope(std::string_view(upper)).error(), k403);
    // The guard is a temporary that ends with this statement, so the calls after it run outside a
    // scope.
    EXPECT_TRUE(enter_verified_account_scope(std::string_view(kAccountA)).ok());
    EXPECT_EQ(require_verified_account_id(upper).error(), k403);
    EXPECT_TRUE(require_verified_account_id(kAccountA).ok());
    auto id = require_verified_account();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, kAccountA);
}

TEST_F(VerifiedAccountTest, ASnapshotOfAnotherGenerationOrAccountIsRefused) {
    testing::sign_in_directly(kAccountA, kNow + 100);
    auto snapshot = verified_account_snapshot();
    ASSERT_TRUE(snapshot.ok());
    // Right generation, wrong account. The second half turns this round: the same account signs in
    // again after a reset, so just the generation differs.
    auto wrong_account = *snapshot;
    wrong_account.account_id = kAccountB;
    EXPECT_EQ(enter_account_scope_for_snapshot(wrong_account).error(), k403);
    ASSERT_TRUE(reset_verified_account().ok());
    testing::sign_in_directly(kAccountA, kNow + 100);
    EXPECT_EQ(enter_account_scope_for_snapshot(*snapshot).error(), k403);
}

TEST_F(VerifiedAccountTest, AClockBeforeTheEpochIsReported) {
    testing::sign_in_directly(kAccountA, kNow + 100);
    auto guard = enter_verified_account_scope();
    ASSERT_TRUE(guard.ok());
    // A time that cannot be used is reported as such, not as the 403 sentence, so that a clock
    // problem does not look like a missing sign-in.
    clock_.set(-5);
    EXPECT_EQ(account_clock_now().error(), "Invalid account clock");
    EXPECT_EQ(check_account_scope().error(), "Invalid account clock");
}

// Every thread nests a second scope inside its first and leaves the inner
// one by return on even rounds and by an exception on odd ones; the outer
// scope must be back each time, and no scope may leak out of a thread.
TEST_F(VerifiedAccountTest, GuardsRestoreTheOuterScopeOnEveryPathOnEveryThread) {
    testing::sign_in_directly(kAccountA, kNow + 100);
    auto snapshot = verified_account_snapshot();
    ASSERT_TRUE(snapshot.ok());
    // The worker threads count failures here and the main thread checks the sum after joining
    // them. That covers 8 threads with 200 rounds each, 1600 nested entries.
    std::atomic<int> failures{0};
    // The guard is local to this lambda, so it is destroyed both on return and while the exception
    // unwinds.
    auto inner = [&](bool throw_out) {
        auto guard = enter_account_scope_for_snapshot(*snapshot);
        if (!guard.ok()) ++failures;
        if (!in_account_scope()) ++failures;
        if (throw_out) throw std::runtime_error("inner work failed");
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            if (in_account_scope()) ++failures;  // never inherited
            for (int round = 0; round < 200; ++round) {
                auto outer = enter_verified_account_scope();
                if (!outer.ok()) {
                    ++failures;
                    // Without an outer scope there is nothing for the inner one to restore, so the
                    // round is counted as failed and left.
                    continue;
                }
                try {
                    inner(round % 2 == 1);
                } catch (const std::runtime_error&) {
                }
                // Being in a scope is not enough: the check must pass too, which shows that the
                // restored scope is still a valid one.
                if (!in_account_scope() || !check_account_scope().ok()) ++failures;
            }
            if (in_account_scope()) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(in_account_scope());
}

// Entering inside a scope checks the outer scope first, and the inner
// guard brings the outer scope back rather than none.
TEST_F(VerifiedAccountTest, NestedScopesCheckAndRestoreTheOuterOne) {
    testing::sign_in_directly(kAccountA, kNow + 100);
    auto outer = enter_verified_account_scope();
    ASSERT_TRUE(outer.ok());
    {
        auto inner = enter_verified_account_scope(std::string_view(kAccountA));
        ASSERT_TRUE(inner.ok());
    }
    EXPECT_TRUE(in_account_scope());
    // The guard is still held, so this thread stays in a scope of account A's generation after
    // account B signs in. A new scope is refused for that reason, although B could be entered from
    // a thread without one.
    ASSERT_TRUE(reset_verified_account().ok());
    testing::sign_in_directly(kAccountB, kNow + 100);
    EXPECT_EQ(enter_verified_account_scope().error(), k403) << "the stale outer scope refuses";
    EXPECT_EQ(check_account_scope().error(), k403);
}

class AccountScopeAroundBackendRuns : public VerifiedAccountTest {
  protected:
    void SetUp() override {
        // This override replaces the base SetUp, so the account reset has to be called explicitly.
        // The scope check is then installed for the backend runs.
        VerifiedAccountTest::SetUp();
        install_account_scope_check();
    }
    testing::TempHome home_;
    testing::BackendTree tree_{(std::string(QV_SOURCE_DIR) + "/tests/accounts/fake_account_backend.js")};
};

// Nobody is signed in here. The run still succeeds, and "slept" in the output shows that the child
// really ran.
TEST_F(AccountScopeAroundBackendRuns, ARunOutsideAScopeIsNotAffected) {
    testing::ScopedEnv env({{"FAKE_SLEEP_MS", "0"}});
    auto r = backend::run_node_api({"social-posts-save"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE(r->find("\"slept\""), std::string::npos);
}

TEST_F(AccountScopeAroundBackendRuns, AnAccountChangeWhileTheChildRunsDiscardsItsOutput) {
    testing::sign_in_directly(kAccountA, kNow + 1000);
    auto dir = testing::make_temp_dir("qv-started-");
    testing::ScopedEnv env(
        {{"FAKE_SLEEP_MS", "1500"}, {"FAKE_STARTED_FILE", (dir / "started").string()}});
    auto snapshot = verified_account_snapshot();
    ASSERT_TRUE(snapshot.ok());
    // Scopes are not inherited by threads, so the snapshot is taken here and the scope entered on
    // the thread that runs the child. The guard lives until the run returns, so the check after
    // the child's work still sees it.
    auto run = std::async(std::launch::async, [&]() -> Result<std::string> {
        auto guard = enter_account_scope_for_snapshot(*snapshot);
        if (!guard) return std::move(guard).take_error();
        return backend::run_node_api({"social-posts-save"});
    });
    for (int i = 0; i < 1200 && !std::filesystem::exists(dir / "started"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(std::filesystem::exists(dir / "started")) << "the child did not start";
    // The child has started and sleeps for 1500 ms, so the change falls between the start of the
    // run and its end. Doing it earlier could make entering the scope fail, which gives the same
    // error without testing the discarded output.
    testing::sign_in_directly(kAccountB, kNow + 1000);  // another account while it runs
    auto r = run.get();
    ASSERT_FALSE(r.ok()) << "output was not discarded: " << r.value();
    EXPECT_EQ(r.error(), k403);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::accounts
