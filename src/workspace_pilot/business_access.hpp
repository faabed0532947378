#pragma once
// Which businesses this computer's background work may serve now. A business
// without a saved Team connection may always be served; one with a saved
// connection only while the verified Team account owns that connection.
#include <string>
#include <vector>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

inline constexpr const char* kInvalidAccessRequest = "400: Invalid business access request";

// {"businesses": [{"allowed", "businessId"}, ...]} in the order of `ids`
// (at most 100, each 1 to 100 of A-Z a-z 0-9 - _). A "400: " failure is a
// bad request, any other a refusal.
Result<json::Json> parse_business_access_request(const std::vector<std::string>& ids);

// The first answer's `allowed` for one id; any error is false.
bool business_access_allowed(const std::string& id);

// Makes parse_business_access_request the credential server's access check.
void install_business_access_check();

}  // namespace qv::workspace_pilot
