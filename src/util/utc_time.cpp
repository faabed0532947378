/*
 * Splits a time point into calendar day and time of day with std::chrono and prints them as UTC
 * text, with a fraction only when it is not zero.
 */
#include "util/utc_time.hpp"

#include <cstdio>

namespace qv::util {

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto ns = time_point_cast<nanoseconds>(at);
    // Rounds down rather than towards zero, so a time before 1970 still has a non-negative time of
    // day.
    const auto day = floor<days>(ns);
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> tod{ns - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()));
    std::string out = buf;
    long long frac = tod.subseconds().count();
    if (frac != 0) {
        int digits = 9;
        if (frac % 1000000 == 0) {
            frac /= 1000000;
            digits = 3;
        } else if (frac % 1000 == 0) {
            frac /= 1000;
            digits = 6;
        }
        // Pads with leading zeros: 5000000 ns was cut to 5 with three digits and prints as .005.
        std::snprintf(buf, sizeof buf, ".%0*lld", digits, frac);
        out += buf;
    }
    return out + "+00:00";
}

}  // namespace qv::util
