#pragma once
// Persistent backend workers: four lanes (read, schedule, relay, long), each
// with at most one `rpc-server` process that takes one JSON request line
// after another. A lane serves one call at a time and holds its lock for the
// whole call; the lanes are independent of each other.
//
// A lane starts its worker on first use, starts a new one when it finds the
// old one dead, and stops it whenever a call leaves open what the worker has
// done (no reply in time, its output ended, a reply that is not JSON or
// answers another request). The read lane gives each call 20 seconds, queue
// time included; the others wait as long as it takes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace qv::backend {

enum class LaneId { Read, Schedule, Relay, Long };

class NodeApiLane {
  public:
    // `budget`: the time a call may take from its start, none for no limit.
    NodeApiLane(std::string name, std::optional<std::chrono::milliseconds> budget);
    ~NodeApiLane();
    NodeApiLane(const NodeApiLane&) = delete;
    NodeApiLane& operator=(const NodeApiLane&) = delete;

    const std::string& name() const;
    // Calls on an interactive lane are the page's quick reads.
    bool interactive() const;
    // The running worker's process id (waits for the lane).
    std::optional<std::uint32_t> worker_pid();

    struct State;
    State& state() { return *state_; }

  private:
    std::unique_ptr<State> state_;
};

inline constexpr std::chrono::milliseconds kReadLaneBudget{20000};

// The process-wide lane, created on first use.
NodeApiLane& node_api_lane(LaneId id);

// Sends args (operation name first) to the lane's worker and returns the
// reply's `result` as compact JSON text, or an error sentence. Failures of the
// queue or of the wait for the reply read "<operation>: <why>" and are also
// written to standard error.
Result<std::string> call_node_api_worker(NodeApiLane& lane, const std::vector<std::string>& args);
Result<std::string> call_node_api_worker(LaneId id, const std::vector<std::string>& args);
// The same with a budget of the call's own in place of the lane's.
Result<std::string> call_node_api_worker(NodeApiLane& lane, const std::vector<std::string>& args,
                                         std::optional<std::chrono::milliseconds> budget);

// Stops the lane's worker unless a call holds the lane; true when the lane was
// free. For the exit cleanup, which must never wait for a busy lane.
bool stop_idle_node_api_worker(NodeApiLane& lane);

}  // namespace qv::backend
