#pragma once
// Who owns a file, for files whose content we trust only when no other user
// could have put it there.
#include <filesystem>

#include "util/result.hpp"

namespace qv::platform {

// True when `path` (a final link followed) belongs to the user this process
// runs as or to the system's administrator account (root). The error is the
// system's text.
Result<bool> owned_by_self_or_system(const std::filesystem::path& path);

// True when `path` itself (never a link's target) is a regular file of the
// user this process runs as.
bool own_regular_file_no_follow(const std::filesystem::path& path);
// The same for a folder: `path` itself is a folder (not a link to one) of
// the user this process runs as.
bool own_directory_no_follow(const std::filesystem::path& path);

}  // namespace qv::platform
