#pragma once
// Importing a Team workspace from an invitation into a local business of its
// own: the invitation checked, a saved connection of the same workspace and
// account either answered with or replaced, this computer enrolled with the
// one-time code, the business found by its join marker or created, and the
// connection saved. A repeated import resumes from the join progress: no
// second enrolment, no second business.
#include <optional>
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

// Blocking; holds the setup lock until it returns. An access token marks a
// customer import (`recover_owner` is read only there); without one the
// invitation is a plain one. Answers {businessId, state}, `state` being the
// connection status answer of the saved connection.
Result<json::Json> import_invitation_connection(const json::Json& invitation,
                                                const std::string& device_name,
                                                const std::string& local_name,
                                                const std::optional<std::string>& access_token,
                                                bool recover_owner);

}  // namespace qv::workspace_pilot
