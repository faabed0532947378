#pragma once
// Which record operations the pilot lets through to a Team host: the
// resources it knows, the reading of capability values, and each resource's
// rule with its refusal sentence. A pure decision on its five inputs; it
// reads nothing else and keeps nothing.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

// The resource names workspace_pilot_request accepts, in order.
extern const std::array<std::string_view, 113> kPilotResources;

// Exactly one of kPilotResources (letter case counts).
bool is_pilot_resource(std::string_view name);

// Allowed, or the resource's refusal sentence. `method` is one of GET, POST,
// PATCH, DELETE; a record id has passed the identifier rule. A capability of
// another type, or of a newer version, counts as missing.
Result<void> resource_allows(std::string_view resource, std::string_view method,
                             const std::optional<std::string>& record_id, const json::Json* body,
                             const json::Json& capabilities);

}  // namespace qv::workspace_pilot
