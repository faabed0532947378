// Working hours at chosen instants under several local time zones, from the
// heartbeat file's window and from the settings file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "backend/backend_fixtures.hpp"
#include "heartbeat/active_hours.hpp"
#include "tools/support/test_env.hpp"

namespace qv::heartbeat {
namespace {

using namespace std::chrono;

// An instant given in UTC.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    // sys_days puts the date at midnight UTC and the rest is added as plain durations, so the TZ
    // set for a row has no influence on the instant.
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Leaving `days` out allows the whole week. That is not the same as passing an empty list, which
// never opens.
HeartbeatConfig window(const std::string& start, const std::string& end,
                       std::optional<std::vector<std::uint32_t>> days = std::nullopt) {
    HeartbeatConfig c;
    c.active_hours = ActiveHours{start, end, std::nullopt, std::move(days)};
    return c;
}

// `what` only labels a failure; `open` is the answer expected for the instant `at` when the
// computer's zone is `tz`.
struct Row {
    const char* what;
    const char* tz;
    HeartbeatConfig config;
    system_clock::time_point at;
    bool open;
};

void check_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        // Lives for one row only, so each row runs under its own zone. The tables mix zones, so a
        // zone remembered from the first call would give wrong answers in later rows.
        testing::ScopedEnv env{{"TZ", row.tz}};
        EXPECT_EQ(within_active_hours_at(row.config, row.at), row.open)
            << row.what << " (TZ " << row.tz << ")";
    }
}

// The result is hours * 60 + minutes in 32 bits. "9:75" is 540 + 75 = 615. 71582788 * 60 + 15 is
// 4294967295, the largest value that fits; 71582789 * 60 is 4294967340 and wraps to 44. An hour
// that does not itself fit in 32 bits is refused. One leading plus is accepted on either side, but
// a minus, a space or a digit outside ASCII is not.
TEST(ParseHhmm, TakesAnyDigitsWithoutARangeCheck) {
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> rows = {
        {"09:00", 540},
        {"24:00", 1440},
        {"9:75", 615},
        {"9:5", 545},
        {"+9:+5", 545},
        {"0009:05", 545},
        {"0:0", 0},
        {"71582788:15", 4294967295u},
        {"71582789:0", 44},  // 32-bit arithmetic wraps
        {"4294967296:0", std::nullopt},
        {"9-00", std::nullopt},
        {"09:00:00", std::nullopt},
        {" 09:00", std::nullopt},
        {"09:00 ", std::nullopt},
        {"", std::nullopt},
        {":", std::nullopt},
        {"9:", std::nullopt},
        {"-1:00", std::nullopt},
        {"ab:cd", std::nullopt},
        {"++9:00", std::nullopt},
        {"\xD9\xA9:00", std::nullopt},
    };
    for (const auto& [text, minutes] : rows) EXPECT_EQ(parse_hhmm(text), minutes) << text;
}

TEST(WithinActiveHours, DayWindowHasInclusiveBoundsInLocalTime) {
    // Seconds are dropped before the comparison, so the end bound covers its whole minute:
    // 17:00:59 UTC is 18:00:59 in Berlin and still open, and 18:01 is the first closed minute.
    const auto day = window("09:00", "18:00");
    // Wednesday 2026-03-25: Berlin is UTC+1, New York UTC-4 (daylight saving began on 8 March).
    check_rows({
        {"09:00 in Berlin", "Europe/Berlin", day, utc(2026, 3, 25, 8, 0), true},
        {"08:59 in Berlin", "Europe/Berlin", day, utc(2026, 3, 25, 7, 59, 59), false},
        {"18:00:59 in Berlin", "Europe/Berlin", day, utc(2026, 3, 25, 17, 0, 59), true},
        {"18:01 in Berlin", "Europe/Berlin", day, utc(2026, 3, 25, 17, 1), false},
        {"the same instant is 08:00 in UTC", "UTC", day, utc(2026, 3, 25, 8, 0), false},
        {"09:00 in New York", "America/New_York", day, utc(2026, 3, 25, 13, 0), true},
        {"08:59 in New York", "America/New_York", day, utc(2026, 3, 25, 12, 59), false},
        {"18:00 in New York is 22:00 UTC", "America/New_York", day, utc(2026, 3, 25, 22, 0), true},
    });
}

TEST(WithinActiveHours, DaylightSavingChangesMoveTheWindow) {
    // The same UTC time falls inside or outside this window depending on the date: 01:10 UTC is
    // 02:10 in Berlin on 28 March and 03:10 on the 29th. In October 01:30 UTC is 02:30 for the
    // second time that night, as the clocks went back at 01:00 UTC.
    const auto early = window("03:00", "03:30");
    check_rows({
        // Berlin skips 02:00-03:00 on Sunday 29 March 2026 (01:00 UTC).
        {"01:10 UTC after the change is 03:10", "Europe/Berlin", early, utc(2026, 3, 29, 1, 10),
         true},
        {"01:10 UTC the day before is 02:10", "Europe/Berlin", early, utc(2026, 3, 28, 1, 10),
         false},
        {"00:59 UTC just before is 01:59", "Europe/Berlin", window("01:59", "01:59"),
         utc(2026, 3, 29, 0, 59), true},
        {"the skipped hour never comes", "Europe/Berlin", window("02:00", "02:59"),
         utc(2026, 3, 29, 1, 0), false},
        // New York skips 02:00-03:00 on Sunday 8 March 2026 (07:00 UTC).
        {"07:10 UTC after the change is 03:10", "America/New_York", early, utc(2026, 3, 8, 7, 10),
         true},
        {"07:10 UTC the day before is 02:10", "America/New_York", early, utc(2026, 3, 7, 7, 10),
         false},
        // Back in October: 25 October in Berlin, 1 November in New York.
        {"Berlin's repeated hour in winter time", "Europe/Berlin", window("02:00", "02:59"),
         utc(2026, 10, 25, 1, 30), true},
        {"New York in winter time", "America/New_York", window("09:00", "09:00"),
         utc(2026, 11, 2, 14, 0), true},
    });
}

TEST(WithinActiveHours, WindowsOverMidnightAndEqualBounds) {
    // A start later than the end wraps over midnight: the window is open from 22:00 on or up to
    // 06:00, so a time needs to meet only one of the two bounds.
    const auto night = window("22:00", "06:00");
    // Equal bounds mean that single minute, not the whole day.
    const auto noon = window("12:30", "12:30");
    // "24:00" is minute 1440, which no time of day reaches as the last one is 1439. The window
    // counts as one over midnight, but only its second half, up to 06:00, can ever hold.
    const auto late = window("24:00", "06:00");
    check_rows({
        {"22:00", "Europe/Berlin", night, utc(2026, 3, 25, 21, 0), true},
        {"21:59", "Europe/Berlin", night, utc(2026, 3, 25, 20, 59), false},
        {"00:00 the next day", "Europe/Berlin", night, utc(2026, 3, 25, 23, 0), true},
        {"06:00:59", "Europe/Berlin", night, utc(2026, 3, 26, 5, 0, 59), true},
        {"06:01", "Europe/Berlin", night, utc(2026, 3, 26, 5, 1), false},
        {"12:30:00", "America/New_York", noon, utc(2026, 3, 25, 16, 30), true},
        {"12:30:59", "America/New_York", noon, utc(2026, 3, 25, 16, 30, 59), true},
        {"12:29", "America/New_York", noon, utc(2026, 3, 25, 16, 29), false},
        {"12:31", "America/New_York", noon, utc(2026, 3, 25, 16, 31), false},
        {"24:00 start: open after midnight", "UTC", late, utc(2026, 3, 25, 3, 0), true},
        {"24:00 start: closed before midnight", "UTC", late, utc(2026, 3, 25, 23, 59), false},
        {"24:00 start: closed at noon", "UTC", late, utc(2026, 3, 25, 12, 0), false},
    });
}

// Days are numbered from Monday as 1 to Sunday as 7 and taken from the local date. 02:00 UTC on
// Saturday is 22:00 on Friday in New York and closed; 23:30 UTC on Sunday is 01:30 on Monday in
// Berlin, which is already on summer time. A day that is not listed closes the window even when
// its bounds cannot be parsed.
TEST(WithinActiveHours, DaysOfWeekFollowTheLocalDate) {
    const auto weekend = window("00:00", "23:59", std::vector<std::uint32_t>{6, 7});
    check_rows({
        {"Wednesday", "America/New_York", weekend, utc(2026, 3, 25, 15, 0), false},
        {"Saturday", "America/New_York", weekend, utc(2026, 3, 28, 15, 0), true},
        {"Sunday is 7", "America/New_York", window("00:00", "23:59", std::vector<std::uint32_t>{7}),
         utc(2026, 3, 29, 15, 0), true},
        {"02:00 UTC Saturday is Friday in New York", "America/New_York", weekend,
         utc(2026, 3, 28, 2, 0), false},
        {"02:00 UTC Saturday in UTC", "UTC", weekend, utc(2026, 3, 28, 2, 0), true},
        {"23:30 UTC Sunday is Monday in Berlin", "Europe/Berlin", weekend, utc(2026, 3, 29, 23, 30),
         false},
        {"Saturday outside the hours", "UTC",
         window("09:00", "10:00", std::vector<std::uint32_t>{6}), utc(2026, 3, 28, 11, 0), false},
        {"an empty list never opens", "UTC", window("00:00", "23:59", std::vector<std::uint32_t>{}),
         utc(2026, 3, 28, 12, 0), false},
        {"0 and 8 match no day", "UTC", window("00:00", "23:59", std::vector<std::uint32_t>{0, 8}),
         utc(2026, 3, 29, 12, 0), false},
        {"the day is decided before the hours", "UTC",
         window("soon", "later", std::vector<std::uint32_t>{1}), utc(2026, 3, 28, 12, 0), false},
    });
}

TEST(WithinActiveHours, UnparsableBoundsLeaveTheWindowOpen) {
    std::vector<Row> rows;
    // The hours are 04:00, 13:00 and, on the next day, 00:00 in Berlin. The first and last lie
    // outside 09:00 to 18:00, so a bad start that fell back to the default of 09:00 would be
    // noticed.
    for (const char* start : {"9-00", "09:00:00", " 09:00", "", "ab:cd"})
        for (int hour : {3, 12, 23})
            rows.push_back(
                {start, "Europe/Berlin", window(start, "18:00"), utc(2026, 3, 25, hour, 0), true});
    // 03:00 is before the valid start of 09:00, so one bad bound is enough to open the window; the
    // good one is not applied alone.
    rows.push_back({"end unparsable", "UTC", window("09:00", "6pm"), utc(2026, 3, 25, 3, 0), true});
    check_rows(rows);

    // A timezone in the file changes nothing: the computer's zone decides.
    auto zoned = window("09:00", "18:00");
    // 03:00 UTC is 12:00 in Tokyo, inside the window, so the expected false shows that the field
    // was not used.
    zoned.active_hours->timezone = "Asia/Tokyo";
    check_rows({{"timezone ignored", "UTC", zoned, utc(2026, 3, 25, 3, 0), false}});
}

TEST(WithinActiveHours, WithoutAFileWindowTheSettingsDecide) {
    // A temporary home, so that the config.json written below is the one the settings are read
    // from and no real settings are touched.
    testing::TempHome home;
    const HeartbeatConfig none;
    const auto config_json = home.data_dir() / "config.json";
    struct SettingsRow {
        const char* what;
        std::optional<std::string> file;  // none: no config.json
        const char* tz;
        system_clock::time_point at;
        bool open;
    };
    // A missing or unreadable file leaves the window open, but any valid JSON without usable
    // fields gives the defaults, even when its root is a list. The number 7 is not a text and
    // becomes 09:00; with an end of 08:00 that wraps over midnight and leaves only the gap between
    // them closed, where 08:30 lies. An empty text is kept as it is and, being unparsable, opens
    // the window.
    const std::vector<SettingsRow> rows = {
        {"no config.json", std::nullopt, "UTC", utc(2026, 3, 25, 3, 0), true},
        {"defaults 09:00 to 18:00, before", R"({"llmModel":"x"})", "UTC", utc(2026, 3, 25, 8, 59),
         false},
        {"defaults, inside", R"({})", "UTC", utc(2026, 3, 25, 9, 0), true},
        {"defaults, after", R"({})", "UTC", utc(2026, 3, 25, 18, 1), false},
        {"defaults every day", R"({})", "UTC", utc(2026, 3, 29, 12, 0), true},
        {"in local time", R"({})", "America/New_York", utc(2026, 3, 25, 12, 0), false},
        {"own window", R"({"availableFrom":"06:30","availableTo":"07:00"})", "Europe/Berlin",
         utc(2026, 3, 25, 5, 45), true},
        {"over midnight", R"({"availableFrom":"22:00","availableTo":"06:00"})", "UTC",
         utc(2026, 3, 25, 2, 0), true},
        {"a number takes the default", R"({"availableFrom":7,"availableTo":"08:00"})", "UTC",
         utc(2026, 3, 25, 8, 30), false},
        {"an empty text leaves it open", R"({"availableFrom":"","availableTo":"08:00"})", "UTC",
         utc(2026, 3, 25, 23, 0), true},
        {"not JSON leaves it open", "{oops", "UTC", utc(2026, 3, 25, 3, 0), true},
        {"a list as root takes the defaults", "[1]", "UTC", utc(2026, 3, 25, 3, 0), false},
    };
    for (const auto& row : rows) {
        // Each row starts without a file, so a row that has none cannot pick up the settings of
        // another. Removing a file that does not exist is no error.
        std::filesystem::remove(config_json);
        if (row.file) testing::write_file(config_json, *row.file);
        testing::ScopedEnv env{{"TZ", row.tz}};
        EXPECT_EQ(within_active_hours_at(none, row.at), row.open) << row.what;
    }
    // A file window wins: config.json is not read.
    testing::write_file(config_json, R"({"availableFrom":"00:00","availableTo":"00:01"})");
    testing::ScopedEnv env{{"TZ", "UTC"}};
    EXPECT_TRUE(within_active_hours_at(window("09:00", "18:00"), utc(2026, 3, 25, 12, 0)));
}

}  // namespace
}  // namespace qv::heartbeat
