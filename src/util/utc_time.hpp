#pragma once
// Time stamps inside records: UTC in RFC 3339 form with the offset "+00:00".
#include <chrono>
#include <string>

namespace qv::util {

// "2025-03-14T08:30:05.123456700+00:00": the fraction in 3, 6 or 9 digits,
// the fewest that keep every non-zero digit, none when it is zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point at);

}  // namespace qv::util
