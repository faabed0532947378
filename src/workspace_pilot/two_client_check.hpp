#pragma once
// The two-client check: a disposable second device of the owner is enrolled
// with a device invitation, the two devices share one task, and the task and
// the device are removed again. Nothing is written on this computer.
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

inline constexpr const char* kTwoClientPassed =
    "Two-client check passed: same person, separate device sessions, shared task creation and "
    "completion. The disposable task and temporary device access were removed.";
inline constexpr const char* kCheckCleanupNeedsAttention =
    "The check ran but cleanup needs attention. Refresh Tasks and Devices before retrying.";

// Blocking. {message: kTwoClientPassed}, or the failing step's sentence.
Result<json::Json> run_two_client_check(const std::string& business_id,
                                        const std::string& workspace_id);

}  // namespace qv::workspace_pilot
