#pragma once
// One record operation of the page on a shared workspace: checked against the
// saved connection the page has open and against the pilot's rights rules,
// then sent to the host with the device's session token. No local fallback.
//
// The connection is checked again after the host's answer; when it changed
// meanwhile the answer is dropped although the host acted, so the page must
// repeat such an operation with the same `requestId`.
#include <optional>
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

struct PilotRequest {
    std::string business_id;
    std::string workspace_id;
    std::string resource;
    std::string method;
    std::optional<std::string> record_id;
    json::OptValue body;  // null counts as none
    std::optional<std::string> request_id;
    std::optional<std::string> expected_binding;
};

// Blocking: the host's answer, the capability document ("capabilities") or
// the invitation object (POST on "invitations").
Result<json::Json> pilot_request(const PilotRequest& request);

}  // namespace qv::workspace_pilot
