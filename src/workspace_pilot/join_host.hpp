#pragma once
// Joining a host elsewhere (or on this computer) with a business that already
// exists here, from a plain invitation the host's owner issued. This
// computer enrols as a new device of the verified Team account and saves the
// business's connection. An interrupted join resumes from
// workspace-pilots/<businessId>.pending.json with the same device id and
// session token, so the host never sees a second enrolment.
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

inline constexpr const char* kAlreadyConnected =
    "This business already has a test connection; use it instead of replacing it";

// Blocking; holds the setup lock until it returns. The connection status
// answer of the saved connection, or the failing step's sentence.
Result<json::Json> join_workspace_host(const std::string& business_id, const json::Json& invitation,
                                       const std::string& device_name);

}  // namespace qv::workspace_pilot
