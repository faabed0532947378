#pragma once
// The sign-in steps that change the verified account: used by the account
// sync only. Everything else reads the state through verified_account.hpp.
#include <cstdint>
#include <optional>
#include <string>

#include "accounts/verified_account.hpp"

namespace qv::accounts {

struct PendingSignIn {
    std::string account_id;
    uint64_t generation = 0;
    uint64_t sign_in_attempt = 0;
    uint64_t expires_at = 0;
    std::string access_token;
};

struct SyncAnswer {
    std::optional<std::string> account_id;  // none after a sign-out
    uint64_t epoch = 0;
};

inline constexpr std::string_view kAccountChangedDuringSignIn =
    "Account changed while sign-in was being verified";

// The state update of a sign-in preparation: a different, expired or absent
// account is cleared (generation raised); the same unexpired account stays.
// The attempt counter is raised in every case.
Result<PendingSignIn> begin_team_sign_in(std::string account_id, uint64_t expires_at,
                                         std::string access_token);
// Records the confirmed account if nothing moved since begin_team_sign_in.
Result<SyncAnswer> commit_verified_account(const PendingSignIn& pending);

// Test seam: a fixed clock in seconds (negative: before the epoch); none
// puts the system clock back.
void set_account_clock_for_tests(std::optional<int64_t> now);

}  // namespace qv::accounts
