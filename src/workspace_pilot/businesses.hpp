#pragma once
// The user's businesses as the pilot sees them: the backend's business list
// ("crm-businesses-list"), read afresh on every call.
#include <optional>
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

inline constexpr const char* kSharedWorkspaceDescription = "Shared Team workspace";

// The display name of a business the pilot may use: it exists and is not the
// Personal business. Blocks for one backend run.
Result<std::string> read_businesses(const std::string& business_id);

// The first business an invitation import made for this join marker.
std::optional<json::Json> find_shared_workspace_business(const json::Json& businesses,
                                                         const std::string& join_marker);

}  // namespace qv::workspace_pilot
