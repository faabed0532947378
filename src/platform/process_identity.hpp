#pragma once
// Whether a process id read from a shared place names a run of ours, and
// ending such a run without ever reaching a process that took its id later.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/process.hpp"
#include "util/result.hpp"

namespace qv::platform {

// Whether the process runs as our user and its executable is the file at
// `executable` (the same device and inode), so an id read from a file that
// anyone could have written names a process we started from that program.
bool process_is_own_run_of(std::uint32_t pid, const std::filesystem::path& executable);

// The process with this id as the system describes it now (start time,
// parent, executable, arguments), when it runs as our user and has not ended
// (a zombie has ended). Its start time tells whether it is still the process
// a record names.
std::optional<ProcessEntry> own_process(std::uint32_t pid);

// Ends the process `pid` with SIGKILL when it is still the one that started
// at `start_time`, then waits up to `confirm` for it to end. Success when that
// process has gone already. Refuses this program and its parents. Errors:
// "PID <id> termination failed: <why>", "PID <id> exit not confirmed: <why>".
Result<void> end_process(std::uint32_t pid, std::uint64_t start_time,
                         std::chrono::milliseconds confirm);

}  // namespace qv::platform
