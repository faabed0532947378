#pragma once
// Copies a folder tree into another folder, merging with what is there (the
// source's files win). Links are followed; a tree that would lead into
// itself or into its own output is refused instead of copied for ever.
#include <filesystem>

#include "util/result.hpp"

namespace qv::settings {

// Errors: "mkdir {target}: {why}", "readdir {source}: {why}",
// "copy {from} → {to}: {why}", or the system's text alone for an entry that
// cannot be listed. Nothing copied before a failure is undone.
Result<void> copy_dir_recursive(const std::filesystem::path& source,
                                const std::filesystem::path& target);

}  // namespace qv::settings
