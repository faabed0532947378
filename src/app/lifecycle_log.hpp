#pragma once
// The lifecycle log: one JSON line per event in ~/.dravik/logs/app-lifecycle.jsonl.
#include <chrono>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qv::lifecycle {

// Appends {"details","event","pid","ts"}; any thread; never fails outward.
void append_lifecycle_event(const std::string& event, nlohmann::json details);

// "2026-03-01T09:15:02.123456700+01:00": local time at `at` with its offset;
// the fraction has 3, 6 or 9 digits as the instant needs, none when zero.
std::string format_timestamp(std::chrono::system_clock::time_point at,
                             std::chrono::seconds utc_offset);

}  // namespace qv::lifecycle
