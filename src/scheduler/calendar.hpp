#pragma once
// The page's calendar entries, kept as calendar-entries.json in the data
// directory exactly as the page last gave them.
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace qv::scheduler {

// Writes `entries` pretty-printed (two spaces, no final newline) to a fresh
// file beside the old one, flushes it and renames it over, so a crash leaves
// the old array or the new one, never half of either.
Result<void> sync_calendar_entries(const nlohmann::json& entries);
Result<void> write_calendar_file(const std::filesystem::path& data_dir,
                                 const nlohmann::json& entries);

}  // namespace qv::scheduler
