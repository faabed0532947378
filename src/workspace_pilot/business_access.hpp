#pragma once
// Which businesses this computer may serve under the verified Team account.
// A business may be served when its saved connection (workspace-pilots/<id>.json
// in the data directory) names that business and says this computer hosts it.
#include <string>
#include <vector>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

inline constexpr const char* kInvalidAccessRequest = "400: Invalid business access request";

// {"businesses": [{"businessId", "allowed"}, ...]} in the order of `ids`
// (at most 100, each 1 to 100 of A-Z a-z 0-9 - _).
Result<json::Json> parse_business_access_request(const std::vector<std::string>& ids);

// The first answer's `allowed` for one id; any error is false.
bool business_access_allowed(const std::string& id);

}  // namespace qv::workspace_pilot
