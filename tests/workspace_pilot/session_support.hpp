#pragma once
// Saved connections for the pilot suites: shared with the other suites that
// talk to a Team host.
#include "tools/support/team_connection.hpp"
