#pragma once
// Local time zone facts the core cannot get from standard C++ alone. Each
// call looks at the zone afresh (TZ and daylight saving included).
#include <chrono>

namespace qv::platform {

// Offset of local time from UTC at the given instant (daylight saving included).
std::chrono::seconds local_utc_offset(std::chrono::system_clock::time_point at);

// The local wall-clock date and time at an instant.
struct LocalDateTime {
    int year = 1970;
    int month = 1;        // 1 to 12
    int day = 1;          // 1 to 31
    int hour = 0;         // 0 to 23
    int minute = 0;       // 0 to 59
    int second = 0;       // 0 to 60
    int iso_weekday = 4;  // 1 = Monday .. 7 = Sunday
};
LocalDateTime local_date_time(std::chrono::system_clock::time_point at);

}  // namespace qv::platform
