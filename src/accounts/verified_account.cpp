/*
 * Holds the process-wide verified account and the per-thread scopes that pin work to it. Signing
 * in is a begin step and a later commit, matched by two counters, and a reset in between makes the
 * commit fail. Entering a scope copies the state into thread-local storage and returns a guard
 * that puts the previous scope back. Later checks on that thread compare the copy with the live
 * state, so work started under one account stops once that account is cleared or replaced.
 */
#include "accounts/verified_account.hpp"

#include <atomic>
#include <chrono>

#include "accounts/sign_in_state.hpp"
#include "backend/account_scope.hpp"

namespace qv::accounts {
namespace {

// generation rises when an account is cleared or a sign-in begins with none, and invalidates
// scopes. sign_in_attempt also rises when the same account signs in again, and invalidates only
// pending sign-ins. Without an account, expires_at is 0.
struct VerifiedAccountState {
    std::optional<std::string> account_id;
    uint64_t generation = 0;
    uint64_t sign_in_attempt = 0;
    uint64_t expires_at = 0;
};

// Where both locks are needed, this one is taken before g_state_lock; the reverse order could
// deadlock.
std::mutex g_sign_in_lock;
std::mutex g_state_lock;  // guards g_state; held for field reads and writes only
VerifiedAccountState g_state;

// Belongs to one thread: work handed to another thread starts without a scope and has to enter one
// there.
thread_local std::optional<VerifiedAccountSnapshot> t_scope;

std::atomic<bool> g_fixed_clock{false};
std::atomic<int64_t> g_fixed_now{0};

Error forbidden() {
    return sign_in_required_error();
}

VerifiedAccountSnapshot copy_of(const VerifiedAccountState& s) {
    return {s.account_id.value_or(""), s.generation, s.sign_in_attempt, s.expires_at};
}

// The checks the entering and requiring calls make on a copy of the state.
Result<void> require_live(const VerifiedAccountState& s) {
    if (!s.account_id) return forbidden();
    QV_TRY_ASSIGN(uint64_t now, account_clock_now());
    if (s.expires_at <= now) return forbidden();
    return {};
}

}  // namespace

struct ScopeAccess {
    static AccountScopeGuard install(VerifiedAccountSnapshot scope) {
        // Whatever code enters a scope, the backend runner re-checks it.
        install_account_scope_check();
        // The old scope moves into the guard before being overwritten, so nested scopes unwind to
        // the outer one.
        AccountScopeGuard guard(std::move(t_scope));
        t_scope = std::move(scope);
        return guard;
    }
    static void restore(std::optional<VerifiedAccountSnapshot> previous) {
        t_scope = std::move(previous);
    }
};

AccountScopeGuard::AccountScopeGuard(std::optional<VerifiedAccountSnapshot> previous)
    : previous_(std::move(previous)) {}

AccountScopeGuard::AccountScopeGuard(AccountScopeGuard&& other) noexcept
    : previous_(std::move(other.previous_)), armed_(other.armed_) {
    // A moved-from optional still holds a value, so this flag is what keeps the source guard from
    // restoring a second time.
    other.armed_ = false;
}

// Must run on the thread that entered the scope, since it writes that thread's t_scope, and nested
// guards must end in reverse order.
AccountScopeGuard::~AccountScopeGuard() {
    if (armed_) ScopeAccess::restore(std::move(previous_));
}

Error sign_in_required_error() {
    return err(std::string(kSignInRequired));
}

Result<uint64_t> account_clock_now() {
    int64_t secs;
    if (g_fixed_clock.load()) {
        secs = g_fixed_now.load();
    } else {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        // Tested before the cast, which rounds toward zero: half a second before the epoch would
        // become 0 and pass the check below.
        if (since.count() < 0) return err(std::string(kInvalidAccountClock));
        secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    }
    if (secs < 0) return err(std::string(kInvalidAccountClock));
    return static_cast<uint64_t>(secs);
}

void set_account_clock_for_tests(std::optional<int64_t> now) {
    // The value is stored before the flag, so a reader that sees the fixed clock switched on also
    // finds its time.
    if (now) g_fixed_now.store(*now);
    g_fixed_clock.store(now.has_value());
}

// A thread without a scope passes. Inside one, a scope entered at generation 4 is refused once a
// reset has made it 5. Callers must not hold g_state_lock, which is taken here and is not
// recursive.
Result<void> check_account_scope() {
    if (!t_scope) return {};
    std::lock_guard lock(g_state_lock);
    const auto& scope = *t_scope;
    if (scope.generation != g_state.generation) return forbidden();
    if (!g_state.account_id) return forbidden();
    if (scope.account_id.empty()) return forbidden();
    if (*g_state.account_id != scope.account_id) return forbidden();
    QV_TRY_ASSIGN(uint64_t now, account_clock_now());
    // Uses the live expiry and not the scope's copy, so renewing the same account's sign-in also
    // extends scopes already running.
    if (g_state.expires_at <= now) return forbidden();
    return {};
}

Result<std::string> require_verified_account() {
    QV_TRY(check_account_scope());
    VerifiedAccountState copy;
    {
        std::lock_guard lock(g_state_lock);
        copy = g_state;
    }
    QV_TRY_ASSIGN(uint64_t now, account_clock_now());
    if (copy.expires_at <= now || !copy.account_id) return forbidden();
    return *copy.account_id;
}

Result<void> require_verified_account_id(std::string_view account_id) {
    QV_TRY(check_account_scope());
    VerifiedAccountState copy;
    {
        std::lock_guard lock(g_state_lock);
        copy = g_state;
    }
    if (!copy.account_id || *copy.account_id != account_id) return forbidden();
    return require_live(copy);
}

Result<VerifiedAccountSnapshot> verified_account_snapshot() {
    QV_TRY(check_account_scope());
    VerifiedAccountState copy;
    {
        std::lock_guard lock(g_state_lock);
        copy = g_state;
    }
    QV_TRY(require_live(copy));
    return copy_of(copy);
}

Result<AccountScopeGuard> enter_verified_account_scope(
    std::optional<std::string_view> expected_account) {
    QV_TRY(check_account_scope());
    VerifiedAccountState copy;
    {
        std::lock_guard lock(g_state_lock);
        copy = g_state;
    }
    QV_TRY(require_live(copy));
    // Compared with the same copy that is installed below, so a change of account in between
    // cannot slip in a different one.
    if (expected_account && *expected_account != *copy.account_id) return forbidden();
    return ScopeAccess::install(copy_of(copy));
}

Result<AccountScopeGuard> enter_account_scope_for_snapshot(
    const VerifiedAccountSnapshot& snapshot) {
    QV_TRY(check_account_scope());
    // Held until the scope is installed, so the state cannot change between comparison and copy.
    std::lock_guard lock(g_state_lock);
    if (snapshot.generation != g_state.generation) return forbidden();
    // An empty snapshot id stands for "no account": equal only to no account.
    std::optional<std::string_view> snap_id;
    if (!snapshot.account_id.empty()) snap_id = snapshot.account_id;
    std::optional<std::string_view> state_id;
    if (g_state.account_id) state_id = *g_state.account_id;
    if (snap_id != state_id) return forbidden();
    QV_TRY_ASSIGN(uint64_t now, account_clock_now());
    // Also turns away the case where neither side has an account: the ids match, but expires_at is
    // then 0, which is never later than now.
    if (g_state.expires_at <= now) return forbidden();
    return ScopeAccess::install(copy_of(g_state));
}

bool in_account_scope() {
    return t_scope.has_value();
}

// Raising both counters invalidates running scopes and pending sign-ins alike. The new generation
// is what the sync reports as the epoch.
Result<uint64_t> reset_verified_account() {
    std::lock_guard sign_in(g_sign_in_lock);
    std::lock_guard lock(g_state_lock);
    g_state.generation += 1;
    g_state.sign_in_attempt += 1;
    g_state.account_id.reset();
    g_state.expires_at = 0;
    return g_state.generation;
}

bool verified_team_account_signed_in() {
    VerifiedAccountState copy;
    {
        std::lock_guard lock(g_state_lock);
        copy = g_state;
    }
    // A clock failure counts as not signed in.
    return require_live(copy).ok();
}

std::mutex& sign_in_lock() {
    return g_sign_in_lock;
}

void install_account_scope_check() {
    static std::once_flag once;
    std::call_once(once,
                   [] { backend::set_account_scope_check([] { return check_account_scope(); }); });
}

Result<PendingSignIn> begin_team_sign_in(std::string account_id, uint64_t expires_at,
                                         std::string access_token) {
    std::lock_guard sign_in(g_sign_in_lock);
    std::lock_guard lock(g_state_lock);
    if (!g_state.account_id) {
        g_state.generation += 1;
    } else if (*g_state.account_id == account_id) {
        // While the same account is unexpired, its generation stays, so scopes already running
        // survive a token renewal.
        QV_TRY_ASSIGN(uint64_t now, account_clock_now());
        if (g_state.expires_at <= now) {
            g_state.generation += 1;
            g_state.account_id.reset();
            g_state.expires_at = 0;
        }
    } else {
        g_state.generation += 1;
        g_state.account_id.reset();
        g_state.expires_at = 0;
    }
    // Of two overlapping sign-ins with attempts 7 and 8, only 8 can still commit.
    g_state.sign_in_attempt += 1;
    return PendingSignIn{std::move(account_id), g_state.generation, g_state.sign_in_attempt,
                         expires_at, std::move(access_token)};
}

Result<SyncAnswer> commit_verified_account(const PendingSignIn& pending) {
    std::lock_guard sign_in(g_sign_in_lock);
    std::lock_guard lock(g_state_lock);
    if (g_state.generation != pending.generation ||
        g_state.sign_in_attempt != pending.sign_in_attempt)
        return err(std::string(kAccountChangedDuringSignIn));
    QV_TRY_ASSIGN(uint64_t now, account_clock_now());
    // The token may have expired while the service was being asked.
    if (pending.expires_at <= now) return err(std::string(kAccountChangedDuringSignIn));
    // The generation is left alone: begin_team_sign_in already raised it if the account was
    // absent, expired or different, and raising it here would break scopes of a renewed account.
    g_state.account_id = pending.account_id;
    g_state.expires_at = pending.expires_at;
    return SyncAnswer{pending.account_id, g_state.generation};
}

}  // namespace qv::accounts
