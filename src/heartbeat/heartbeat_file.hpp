#pragma once
// HEARTBEAT.md: the workspace's standing checks and the heartbeat's settings.
// The file is looked for in the workspace folder, then in its .dravik and
// .dovi subfolders; the first path that exists is read. An optional YAML
// front matter between two "---" lines holds the settings, the rest is a
// Markdown checklist whose items ("- [ ] text", "* [x] text") are the checks.
// The program only reads this file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace qv::heartbeat {

struct ActiveHours {
    std::string start;  // "HH:MM", read by parse_hhmm
    std::string end;
    std::optional<std::string> timezone;  // kept, never used: windows follow local time
    std::optional<std::vector<std::uint32_t>> days_of_week;  // 1 = Monday .. 7 = Sunday
};

// The front matter as written; each field absent when its key is.
struct HeartbeatFrontmatter {
    std::optional<std::uint64_t> interval;
    std::optional<bool> show_ok;
    std::optional<bool> show_alerts;
    std::optional<bool> use_indicator;
    std::optional<bool> enabled;
    std::optional<std::string> default_target;
    std::optional<ActiveHours> active_hours;
};

// The settings in force.
struct HeartbeatConfig {
    std::uint64_t interval = 30;  // minutes
    bool show_ok = false;
    bool show_alerts = true;
    bool use_indicator = true;
    bool enabled = true;
    std::string default_target = "ui";
    std::optional<ActiveHours> active_hours;
};

struct HeartbeatCheck {
    std::string id;
    std::string text;  // the item text without its bracketed pieces
    std::optional<std::string> target;
    std::optional<std::string> channel;
    std::optional<std::string> emoji;
    std::optional<std::string> schedule;
    bool enabled = true;  // an empty box
};

struct HeartbeatFile {
    HeartbeatConfig config;
    std::vector<HeartbeatCheck> checks;
};

// Reads the workspace's HEARTBEAT.md; a file in none of the three places
// gives the defaults and no checks. Failures: "Failed to read HEARTBEAT.md: "
// or "Failed to parse HEARTBEAT frontmatter: " and the cause.
Result<HeartbeatFile> load_heartbeat_file(const std::filesystem::path& workspace_dir);

// The value of the first "[key=value]" tag in `text`.
std::optional<std::string> extract_bracket_tag(const std::string& text, const std::string& key);

// The id of a check text: ASCII letters in lower case and digits, every run
// of anything else one "-", no "-" at either end.
std::string check_id(const std::string& text);

}  // namespace qv::heartbeat
