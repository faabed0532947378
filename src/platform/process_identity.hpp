#pragma once
// Whether a process id read from a shared place names a run of ours.
#include <cstdint>
#include <filesystem>

namespace qv::platform {

// Whether the process runs as our user and its executable is the file at
// `executable` (the same device and inode), so an id read from a file that
// anyone could have written names a process we started from that program.
bool process_is_own_run_of(std::uint32_t pid, const std::filesystem::path& executable);

}  // namespace qv::platform
