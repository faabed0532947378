/*
 * Signs in by beginning a pending sign-in and committing it; a failed assertion returns from this
 * helper, not from the calling test.
 */
#include "tools/support/team_account.hpp"

#include <gtest/gtest.h>

#include "accounts/sign_in_state.hpp"
#include "accounts/verified_account.hpp"

namespace qv::testing {

void sign_in_team_account(const std::string& account) {
    auto now = accounts::account_clock_now();
    ASSERT_TRUE(now);
    auto pending = accounts::begin_team_sign_in(account, *now + 3600, "token");
    ASSERT_TRUE(pending) << pending.error();
    ASSERT_TRUE(accounts::commit_verified_account(*pending));
}

}  // namespace qv::testing
