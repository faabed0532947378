#pragma once
// The developer backup ("dev-backup" inside the data directory): emptying a
// data folder around it and copying trees in and out of it.
//
// Emptying never follows a link: a link is removed as a link. The copy
// follows links (a link to a folder is copied as a folder) but enters each
// folder once, so a link back into the tree cannot loop.
#include <filesystem>
#include <string>
#include <system_error>

#include "util/result.hpp"

namespace qv::files {

inline constexpr const char* kDevBackupName = "dev-backup";

// Empties `folder` but keeps every entry named exactly "dev-backup".
// Failures (a folder that cannot be listed, entries that cannot be removed)
// are skipped without a report.
void walk_dev_backup_tree(const std::filesystem::path& folder);

// Creates `target` with its missing parents and copies `source` into it,
// leaving out entries named "dev-backup" and names ending ".tmp" or ".lock"
// at any depth; files replace files of the same name. Stops at the first
// failure: "mkdir T: why", "readdir S: why", the cause alone for an entry
// that cannot be read, or "copy S → T: why".
Result<void> copy_dir_filtered(const std::filesystem::path& source,
                                  const std::filesystem::path& target);

std::string appdata_create_error_text(const std::error_code& error);
std::string appdata_restore_error_text(const std::string& failure);

}  // namespace qv::files
