#pragma once
// Local time zone facts the core cannot get from standard C++ alone.
#include <chrono>

namespace qv::platform {

// Offset of local time from UTC at the given instant (daylight saving included).
std::chrono::seconds local_utc_offset(std::chrono::system_clock::time_point at);

}  // namespace qv::platform
