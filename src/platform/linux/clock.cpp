/*
 * Turns a time point into the local UTC offset or calendar fields, both through one localtime_r
 * helper. If conversion fails, the offset is zero and the date keeps its defaults.
 */
#include "platform/clock.hpp"

#include <time.h>

namespace qv::platform {
namespace {

bool local_tm(std::chrono::system_clock::time_point at, tm& local) {
    ::tzset();  // pick up a TZ change made after start
    time_t t = std::chrono::system_clock::to_time_t(at);
    return ::localtime_r(&t, &local) != nullptr;
}

}  // namespace

std::chrono::seconds local_utc_offset(std::chrono::system_clock::time_point at) {
    tm local{};
    if (!local_tm(at, local)) return std::chrono::seconds(0);
    return std::chrono::seconds(local.tm_gmtoff);
}

LocalDateTime local_date_time(std::chrono::system_clock::time_point at) {
    tm local{};
    LocalDateTime out;
    if (!local_tm(at, local)) return out;
    out.year = local.tm_year + 1900;
    out.month = local.tm_mon + 1;
    out.day = local.tm_mday;
    out.hour = local.tm_hour;
    out.minute = local.tm_min;
    out.second = local.tm_sec;
    // tm_wday counts from Sunday as 0, but ISO weekdays run from Monday as 1 to Sunday as 7.
    out.iso_weekday = local.tm_wday == 0 ? 7 : local.tm_wday;
    return out;
}

}  // namespace qv::platform
