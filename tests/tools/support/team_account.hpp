#pragma once
// Signing a Team account in for the suites whose commands run inside a
// verified account scope.
#include <string>

namespace qv::testing {

// Signs `account` in as the verified Team account for an hour; fails the
// test on error.
void sign_in_team_account(const std::string& account);

}  // namespace qv::testing
