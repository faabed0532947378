#pragma once
// The rules the managed engine installation applies to what it downloads:
// which archive entries may be unpacked, and how a file-system failure is
// reported.
#include <string>
#include <string_view>
#include <system_error>

namespace qv::memory_engine {

// Whether an archive entry may be unpacked into the staging folder. Refused:
// an empty name, a leading slash or backslash, a colon anywhere, a ".."
// component (split at slashes and backslashes), and any link entry, symbolic
// or hard, since either could point the unpacking outside the folder.
bool archive_entry_is_safe(std::string_view name, bool is_link);

// The memory error of area `install` for a failed file-system step that may
// be a full disk: `disk_full` when the system says the disk or the quota is
// full, else the step's own code and message. The system's text is never
// shown.
std::string install_write_failure(const std::error_code& ec, std::string_view code,
                                  std::string_view message);

}  // namespace qv::memory_engine
