#pragma once
// The customer service controller: the status of a customer deployment's
// systemd service, and starting or stopping it through its root control
// units, for a business whose saved Team connection has a customer binding.
//
// The command checks the connection and the verified account, hands the
// service-control script (Python, fixed text) a plan of the binding, and
// passes on the script's one JSON line once the connection proved unchanged.
// The script trusts only a root-owned registration in
// /etc/quorvel/customer-services and elevates through pkexec.
#include <string>

#include "util/result.hpp"

namespace qv::customer_service_control {

inline constexpr const char* kScriptFailed =
    "Local service control failed or UAC was cancelled. Refresh to check the service.";

// Blocking: the answer's JSON text, or the sentence of the failing step.
// `action` is "status", "start" or "stop".
Result<std::string> customer_service(const std::string& business_id, const std::string& action);

}  // namespace qv::customer_service_control
