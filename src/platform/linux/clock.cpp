#include "platform/clock.hpp"

#include <time.h>

namespace qv::platform {

std::chrono::seconds local_utc_offset(std::chrono::system_clock::time_point at) {
    ::tzset();  // pick up a TZ change made after start
    time_t t = std::chrono::system_clock::to_time_t(at);
    tm local{};
    if (!::localtime_r(&t, &local)) return std::chrono::seconds(0);
    return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace qv::platform
