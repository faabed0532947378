#pragma once
// Making sure no backend process outlives the application. The exit cleanup
// runs these after it has set the shutting-down flag, so nothing new starts
// behind them; each is harmless when there is nothing left to kill. Failures
// go to standard error as "[exit-cleanup] " and the sentence, one a line.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace qv::backend {

// Stops the worker of every lane that is free (a busy lane is never waited
// for), then kills the process tree of every id in the tracked set, a busy
// lane's worker included, and empties the set.
void kill_tracked_child_processes();

// Kills, with their trees, the processes of the private runtime that descend
// from this process, except the connection service and the Team host.
void kill_stray_runtime_processes();
// The same with the runtime paths given.
void kill_stray_runtime_processes(const std::vector<std::filesystem::path>& runtime_paths);

// True for a command line carrying `--dravik-connection-service` or
// `workspace-pilot-host` as a whole argument.
bool is_spared_runtime_process(const std::vector<std::string>& command_line);

// Kills one process and all its descendants and confirms that it ended.
// "PID <id> exit not confirmed: ..." or "PID <id> termination failed: ...".
Result<void> kill_process_tree(std::uint32_t pid);

}  // namespace qv::backend
