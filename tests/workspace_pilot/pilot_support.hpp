#pragma once
// Helpers of the workspace pilot suites.
#include "tools/support/team_account.hpp"
