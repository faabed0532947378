#pragma once
// The lifecycle log: one JSON line per event in ~/.dravik/logs/app-lifecycle.jsonl.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qv::lifecycle {

// Appends {"details","event","pid","ts"}; any thread; never fails outward.
void append_lifecycle_event(const std::string& event, nlohmann::json details);

}  // namespace qv::lifecycle
