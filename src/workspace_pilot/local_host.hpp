#pragma once
// This computer as the Team host of one business: a long-lived process (the
// private Node.js runtime running the backend script with
// `workspace-pilot-host` and the business's host folder) that this program
// starts once and reconnects to afterwards. The host outlives the program;
// it is never a tracked child, and the exit cleanup spares it.
//
// Host folder: <data>/workspace-hosts/<businessId>, holding the host's own
// `host.json` and `host.log` (its standard error, appended).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

inline constexpr const char* kHostStartupFailed = "Host startup failed; check the local host log";
inline constexpr const char* kHostDidNotStart = "Host did not start; check the local host log";

// <data>/workspace-hosts/<businessId>.
Result<std::filesystem::path> host_folder(const std::string& business_id);

// The body of `workspace_pilot_start` (blocking): reconnects to the running
// host or starts a new one, proves the new session token, saves the hosting
// connection and answers its connection status. Holds the pilot setup lock.
Result<json::Json> start_workspace_host(const std::string& business_id);

// Whether every listener on the endpoint's loopback port is a process of this
// user started as the host of `folder`: only such a process may see the
// control token.
bool is_own_host_listener(const std::string& endpoint, const std::filesystem::path& folder);

// Tests only: how long a start waits for the ready line (none puts the 20
// seconds back).
void set_host_ready_wait_for_tests(std::optional<std::chrono::milliseconds> wait);

}  // namespace qv::workspace_pilot
