#pragma once
// The one way the core asks the backend to perform an operation:
// `run_node_api({"operation-name", arg...})`. A fixed set of frequent or long
// operations goes to a persistent worker lane; every other one runs once in a
// fresh child of the private runtime, whose standard output is the reply.
//
// Blocking; called from the main thread (synchronous commands), the blocking
// pool, the scheduler and the heartbeat. The reply is the backend's envelope
// as JSON text, not read here (see envelope.hpp).
#include <optional>
#include <string>
#include <vector>

#include "backend/worker_lanes.hpp"
#include "util/result.hpp"

namespace qv::backend {

Result<std::string> run_node_api(const std::vector<std::string>& args);

// The lane an operation goes to, none for a one-shot run.
std::optional<LaneId> lane_for(const std::vector<std::string>& args);

// The operation whose one-shot run is limited to 30 seconds.
inline constexpr const char* kTimedStartupOperation = "crm-businesses-list";

}  // namespace qv::backend
