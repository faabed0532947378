#pragma once
// What every module may know of the program's exit: the shutting-down flag,
// the stops that the bridge and tunnel modules install for the exit paths,
// and the connection-control folder those paths spare. The exit paths
// themselves live in exit_cleanup/, above the modules they stop.
#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace qv::exit_cleanup {

// Set by the first exit step of any path and never cleared.
extern std::atomic<bool> SHUTTING_DOWN;
inline bool shutting_down() {
    return SHUTTING_DOWN.load(std::memory_order_relaxed);
}

// The stops of the tunnel program and of the bridge server, installed by
// their modules; until then the steps do nothing.
void set_tunnel_stopper(std::function<void()> stop);
void set_bridge_stopper(std::function<void()> stop);
// Runs the installed stop, if any.
void stop_tunnel_process();
void stop_bridge_process();

// "Quorvel/Connections/control" under $ProgramData, or none when it is unset.
std::optional<std::string> connection_control_dir();

}  // namespace qv::exit_cleanup
