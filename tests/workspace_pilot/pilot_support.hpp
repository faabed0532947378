#pragma once
// Helpers of the workspace pilot suites.
#include <string>

namespace qv::testing {

// Signs `account` in as the verified Team account for an hour; fails the
// test on error.
void sign_in_team_account(const std::string& account);

}  // namespace qv::testing
