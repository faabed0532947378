#pragma once
// The one way the core asks the backend to perform an operation:
// `run_node_api({"operation-name", arg...})`. A fixed set of frequent or long
// operations goes to a persistent worker lane; every other one runs once in a
// fresh child of the private runtime, whose standard output is the reply.
//
// Blocking; called from the blocking pool (never from the window's loop), the
// scheduler and the heartbeat. The reply is the backend's envelope as JSON
// text, not read here (see envelope.hpp).
//
// A one-shot run that has not ended after 600 seconds (DRAVIK_ONESHOT_TIMEOUT_SECONDS
// when set to a positive whole number) is ended with its whole process tree
// and answers "The backend operation NAME did not finish within N seconds and
// was stopped"; `crm-businesses-list` keeps its own 30-second limit.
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
