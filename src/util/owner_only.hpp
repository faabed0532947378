#pragma once
// The data directory is the user's alone: its folders are 0700 and its files
// 0600 (0700 for the few scripts that must run). Every mode change of ours
// goes through here.
#include <filesystem>

#include "util/result.hpp"

namespace qv::util {

// Leaves only the owner's bits on `path`: 0700 for a folder, 0600 for a file,
// 0700 for a file that must stay runnable. A link is left alone, never
// followed. The error is the system's text.
Result<void> make_owner_only(const std::filesystem::path& path, bool runnable = false);

// Creates `dir` with its missing parents; every folder made here, and `dir`
// itself when it already was there, ends up 0700. Folders above that existed
// keep their modes.
Result<void> create_owner_only_dirs(const std::filesystem::path& dir);

}  // namespace qv::util
