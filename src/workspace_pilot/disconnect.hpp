#pragma once
// Detaching this computer from a business's shared workspace: the saved
// connection stays, a disconnected marker is written beside it, and the
// credentials kept under the connection's name are removed. The host is not
// contacted.
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

inline constexpr const char* kConnectionChanged =
    "Business connection changed; reopen Business Details";
inline constexpr const char* kCleanupNeedsRetry =
    "Computer disconnected, but protected credential cleanup needs retry";

// Blocking. {businessId, workspaceId, disconnected: true}; holds the setup
// lock, then the renewal lock, until it returns.
Result<json::Json> disconnect_business(const std::string& business_id,
                                       const std::string& expected_binding);

}  // namespace qv::workspace_pilot
