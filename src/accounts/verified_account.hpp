#pragma once
// The verified Team account and the per-thread account scope.
//
// At most one Team account is verified at a time (the page's access token,
// confirmed by the hosted sign-in service). Work that belongs to it enters a
// scope on the thread that does the work; the scope remembers the generation
// it was entered under, and every later check_account_scope() on that thread
// refuses once the account was cleared, replaced or expired.
//
//   auto guard = enter_verified_account_scope();   // or ..._for_snapshot
//   if (!guard) return guard.take_error();
//   ... long step ...
//   QV_TRY(check_account_scope());
//
// The guard puts the thread's previous scope back when it goes out of scope,
// on return and during unwinding. Scopes are never inherited by other
// threads: hand a VerifiedAccountSnapshot over and enter it there.
//
// Lock order: sign_in_lock(), then the verified-account state or the
// connection-revisions lock. The state's own lock is never held across a
// network request or a child process.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::accounts {

// Every refusal of the account scope.
inline constexpr std::string_view kSignInRequired =
    "403: Sign in with the verified Team account for this saved connection";
inline constexpr std::string_view kInvalidAccountClock = "Invalid account clock";

struct VerifiedAccountSnapshot {
    std::string account_id;
    uint64_t generation = 0;
    uint64_t sign_in_attempt = 0;
    uint64_t expires_at = 0;  // seconds since the Unix epoch
};

// Restores the thread's previous scope when destroyed. Move-only; an empty
// (moved-from) guard restores nothing.
class AccountScopeGuard {
  public:
    AccountScopeGuard(AccountScopeGuard&& other) noexcept;
    AccountScopeGuard& operator=(AccountScopeGuard&&) = delete;
    AccountScopeGuard(const AccountScopeGuard&) = delete;
    AccountScopeGuard& operator=(const AccountScopeGuard&) = delete;
    ~AccountScopeGuard();

  private:
    friend struct ScopeAccess;
    AccountScopeGuard(std::optional<VerifiedAccountSnapshot> previous);
    std::optional<VerifiedAccountSnapshot> previous_;
    bool armed_ = true;
};

Error sign_in_required_error();

// Seconds since the Unix epoch; "Invalid account clock" before it.
Result<uint64_t> account_clock_now();

// Succeeds on a thread without a scope; inside one, refuses when the verified
// account changed, was cleared or expired since the scope was entered.
Result<void> check_account_scope();
// The verified, unexpired account id (after check_account_scope).
Result<std::string> require_verified_account();
// As require_verified_account, and the account must be `account_id`.
Result<void> require_verified_account_id(std::string_view account_id);
// A copy of the verified account for work handed to another thread.
Result<VerifiedAccountSnapshot> verified_account_snapshot();

// Enters a scope of the verified account on this thread; with an expected id
// the account must be exactly that one.
Result<AccountScopeGuard> enter_verified_account_scope(
    std::optional<std::string_view> expected_account = std::nullopt);
// Enters a scope of a snapshot taken earlier (on this or another thread).
Result<AccountScopeGuard> enter_account_scope_for_snapshot(const VerifiedAccountSnapshot& snapshot);

// Whether this thread runs inside an account scope.
bool in_account_scope();

// Signs the verified account out; answers the new generation.
Result<uint64_t> reset_verified_account();

// True when a verified, unexpired Team account is signed in right now. For
// callers that only gate a feature on it (no scope is entered).
bool verified_team_account_signed_in();

// Serialises resets, sign-ins and the account-connection operations. Take it
// before any other account lock.
std::mutex& sign_in_lock();

// Installs check_account_scope as the backend runner's re-check. Idempotent.
void install_account_scope_check();

}  // namespace qv::accounts
