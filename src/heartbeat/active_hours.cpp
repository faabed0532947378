/*
 * Decides whether a moment falls inside the hours in which the heartbeat may act. A window in the
 * heartbeat's own configuration comes first; without one, the window in config.json is used. Times
 * become minutes since midnight in local time and are compared with both ends included. A window
 * that cannot be read or parsed does not restrict anything.
 */
#include "heartbeat/active_hours.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/clock.hpp"
#include "platform/user_dirs.hpp"

namespace qv::heartbeat {
namespace {

// Accepts digits with one optional leading "+"; an empty string, a lone "+", a space or a minus
// sign gives none.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so the 64-bit value stays far from overflow however long the
        // text is.
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

bool in_window(std::uint32_t now, std::uint32_t start, std::uint32_t end) {
    // Both ends belong to the window: 09:00 to 18:00 is 540 to 1080, so 18:00 is still inside and
    // 18:01 is not.
    if (start <= end) return start <= now && now <= end;
    // A start later than the end means the window runs over midnight: for 22:00 to 06:00 (1320 to
    // 360), 23:30 passes as 1410 and 05:00 as 300.
    return now >= start || now <= end;
}

// The settings' window; none when it cannot be told.
std::optional<std::pair<std::string, std::string>> settings_window() {
    auto dir = platform::data_dir();
    if (!dir) return std::nullopt;
    // The file is read again on each call, so a changed setting counts from the next check on.
    std::ifstream in(*dir / "config.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto root = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded()) return std::nullopt;
    auto text_or = [&](const char* key, const char* fallback) -> std::string {
        // Valid JSON that is not an object yields the default hours, whereas text that does not
        // parse yields no window at all.
        if (!root.is_object()) return fallback;
        auto it = root.find(key);
        return it != root.end() && it->is_string() ? it->get<std::string>() : fallback;
    };
    return std::make_pair(text_or("availableFrom", "09:00"), text_or("availableTo", "18:00"));
}

}  // namespace

std::optional<std::uint32_t> parse_hhmm(std::string_view text) {
    const auto colon = text.find(':');
    // Exactly one colon is required, so "09:00:00" is refused.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        return std::nullopt;
    auto h = parse_u32(text.substr(0, colon));
    auto m = parse_u32(text.substr(colon + 1));
    if (!h || !m) return std::nullopt;
    // 32-bit wrap-around, as for any unsigned count.
    return static_cast<std::uint32_t>(*h * 60u + *m);
}

bool within_active_hours_at(const HeartbeatConfig& config,
                            std::chrono::system_clock::time_point at) {
    if (config.active_hours) {
        const ActiveHours& a = *config.active_hours;
        const auto local = platform::local_date_time(at);
        // The day is tested before the times are parsed, so an excluded day answers false even
        // when the times are unusable. An empty list excludes every day; an absent one excludes
        // none.
        if (a.days_of_week) {
            const auto today = static_cast<std::uint32_t>(local.iso_weekday);
            const auto& days = *a.days_of_week;
            if (std::find(days.begin(), days.end(), today) == days.end()) return false;
        }
        auto start = parse_hhmm(a.start);
        auto end = parse_hhmm(a.end);
        if (!start || !end) return true;
        return in_window(static_cast<std::uint32_t>(local.hour * 60 + local.minute), *start, *end);
    }
    auto window = settings_window();
    if (!window) return true;
    auto start = parse_hhmm(window->first);
    auto end = parse_hhmm(window->second);
    if (!start || !end) return true;
    const auto local = platform::local_date_time(at);
    return in_window(static_cast<std::uint32_t>(local.hour * 60 + local.minute), *start, *end);
}

bool within_active_hours(const HeartbeatConfig& config) {
    return within_active_hours_at(config, std::chrono::system_clock::now());
}

}  // namespace qv::heartbeat
