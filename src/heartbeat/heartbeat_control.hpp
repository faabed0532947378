#pragma once
// What the six heartbeat commands do with the store, and the heartbeat
// thread. Nothing starts the heartbeat by itself: the page binds a folder
// with heartbeat_init and starts the thread with heartbeat_start.
//
// The thread runs a pass (inside the working hours), then waits `interval`
// minutes in one-second steps, looking for a stop before each step. The wait
// is never shorter than a minute, so an interval of 0 cannot make the thread
// spin or fire backend runs back to back.
#include <cstdint>
#include <string>

#include "heartbeat/heartbeat_store.hpp"
#include "util/result.hpp"

namespace qv::heartbeat {

inline constexpr std::uint64_t kMinimumPauseSeconds = 60;

Result<std::string> heartbeat_init(const HeartbeatStore& store, const std::string& workspace_dir);
Result<std::string> heartbeat_start(const HeartbeatStore& store, EmitEvent emit);
Result<std::string> heartbeat_stop(const HeartbeatStore& store);
Result<std::string> heartbeat_reload(const HeartbeatStore& store);
Result<HeartbeatStatus> heartbeat_status(const HeartbeatStore& store);
Result<HeartbeatExecution> heartbeat_trigger(const HeartbeatStore& store, const EmitEvent& emit);

// The body of the heartbeat thread started with `generation`.
void run_heartbeat_loop(StopReceiver stop, EmitEvent emit, HeartbeatStore store,
                        std::uint64_t generation);

// One-second steps of the wait after a pass for an interval in minutes.
std::uint64_t wait_steps(std::uint64_t interval_minutes);

}  // namespace qv::heartbeat
