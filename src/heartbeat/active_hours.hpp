#pragma once
// The heartbeat's working hours: whether the present local minute lies in the
// window of HEARTBEAT.md's activeHours or, without one, of the settings'
// availableFrom and availableTo (09:00 to 18:00, every day). Both bounds are
// inclusive, a start after the end runs over midnight, and a window that
// cannot be told counts as open. Always the computer's local time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "heartbeat/heartbeat_file.hpp"

namespace qv::heartbeat {

// "H:M" with each part "+"? and digits (any number of them) within 32 bits,
// as hours * 60 + minutes; no range check, so "24:00" gives 1440.
std::optional<std::uint32_t> parse_hhmm(std::string_view text);

bool within_active_hours(const HeartbeatConfig& config);
// The same at a given instant.
bool within_active_hours_at(const HeartbeatConfig& config,
                            std::chrono::system_clock::time_point at);

}  // namespace qv::heartbeat
