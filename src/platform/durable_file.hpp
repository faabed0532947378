#pragma once
// Files that survive a crash or power cut whole: written to a fresh file,
// flushed to disk, then renamed over the target.
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace qv::platform {

// Creates `path`, which must not exist yet (a link there is not followed),
// with mode 0600, writes `data` and flushes it to disk. A failure removes
// what was created. The error is the system's text.
Result<void> write_new_file_synced(const std::filesystem::path& path, std::string_view data);

// Flushes a file written by other means to disk. The error is the system's text.
Result<void> sync_file(const std::filesystem::path& path);

// Renames `from` over `to` and flushes their folder, so the new name is on
// disk when this returns. The error is the system's text.
Result<void> rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qv::platform
