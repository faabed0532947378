/*
 * Writes lifecycle events into a temporary home and reads the log back from disk, so the tests
 * judge the bytes a reader would find. They pin one compact JSON object per line with sorted keys,
 * appended in order and whole even when threads write at once. Timestamps are tested twice:
 * format_timestamp gets fixed times and offsets, while the zone test goes through TZ and the real
 * clock. An append that cannot reach its file must return quietly.
 */
#include "app/lifecycle_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/process_info.hpp"
#include "tools/support/test_env.hpp"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using qv::lifecycle::append_lifecycle_event;
using qv::lifecycle::format_timestamp;
using qv::testing::read_file;
using qv::testing::TempHome;

fs::path log_file(const TempHome& home) {
    return home.data_dir() / "logs" / "app-lifecycle.jsonl";
}

// A final newline adds no empty entry: "a\nb\n" and "a\nb" both give two lines, and empty text
// gives none. A test that cares about the last newline has to look at the text itself.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));  // an unterminated tail
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The "ts" form: date T time, optional 3/6/9-digit fraction, offset with colon.
const std::regex kTimestamp(
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?[+-]\d{2}:\d{2})");

// Switches the zone for one scope and puts the old one back even when an assertion leaves the test
// early. The environment belongs to the whole process, so no other thread should depend on TZ
// meanwhile.
class ScopedTz {
  public:
    explicit ScopedTz(const std::string& tz) : saved_(qv::platform::get_env("TZ")) {
        qv::platform::set_env("TZ", tz);
    }
    ~ScopedTz() {
        if (saved_)
            qv::platform::set_env("TZ", *saved_);
        else
            qv::platform::unset_env("TZ");
    }

  private:
    // Empty when TZ was not set at all; it is then unset again, because an empty TZ is a setting
    // of its own.
    std::optional<std::string> saved_;
};

// The fraction takes 0, 3, 6 or 9 digits, the shortest group that loses nothing: 100 ms prints
// .100, and 123456700 ns needs all nine. The offset is added to the UTC time before printing, so
// 08:15:02 at -03:30 reads 04:45:02.
TEST(LifecycleTimestamp, FractionAndOffsetForms) {
    using namespace std::chrono;
    // 2026-03-01T08:15:02Z
    const sys_seconds base = sys_days{year{2026} / March / 1} + hours{8} + minutes{15} + seconds{2};
    struct Case {
        nanoseconds fraction;
        seconds offset;
        const char* expected;
    };
    const Case cases[] = {
        {nanoseconds{0}, hours{1}, "2026-03-01T09:15:02+01:00"},
        {milliseconds{123}, hours{1}, "2026-03-01T09:15:02.123+01:00"},
        {milliseconds{100}, seconds{0}, "2026-03-01T08:15:02.100+00:00"},
        {microseconds{123456}, hours{1}, "2026-03-01T09:15:02.123456+01:00"},
        {nanoseconds{123456700}, hours{1}, "2026-03-01T09:15:02.123456700+01:00"},
        {nanoseconds{1}, seconds{0}, "2026-03-01T08:15:02.000000001+00:00"},
        {nanoseconds{0}, -(hours{3} + minutes{30}), "2026-03-01T04:45:02-03:30"},
        {nanoseconds{0}, hours{5} + minutes{45}, "2026-03-01T14:00:02+05:45"},
        // The offset moves the date too.
        {nanoseconds{0}, -hours{9}, "2026-02-28T23:15:02-09:00"},
        {nanoseconds{0}, hours{14}, "2026-03-01T22:15:02+14:00"},
    };
    for (const auto& c : cases) {
        // The cast goes to the clock's own tick, which the standard leaves open; the row with 1 ns
        // needs a clock that counts nanoseconds.
        auto at = system_clock::time_point(
            duration_cast<system_clock::duration>(base.time_since_epoch() + c.fraction));
        EXPECT_EQ(format_timestamp(at, c.offset), c.expected);
    }
}

TEST(LifecycleLog, FreshProfileGetsDataDirLogsAndOneExactLine) {
    TempHome home;
    ASSERT_FALSE(fs::exists(home.data_dir()));

    append_lifecycle_event("app-process-start", json{{"executable", "/opt/quorvel/quorvel"}});

    const std::string text = read_file(log_file(home));
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(text.back(), '\n');
    ASSERT_EQ(text.find('\r'), std::string::npos);

    std::smatch m;
    // The raw string needs the delimiter re because the pattern itself contains a parenthesis
    // followed by a quote, which would end a plain one.
    const std::regex whole(
        R"re(\{"details":\{"executable":"/opt/quorvel/quorvel"\},"event":"app-process-start","pid":(\d+),"ts":"([^"]+)"\})re");
    ASSERT_TRUE(std::regex_match(lines[0], m, whole)) << lines[0];
    EXPECT_EQ(m[1].str(), std::to_string(qv::platform::current_pid()));
    EXPECT_TRUE(std::regex_match(m[2].str(), kTimestamp)) << m[2];
}

TEST(LifecycleLog, LinesAppendInOrder) {
    TempHome home;
    append_lifecycle_event("app-ready", json::object());
    append_lifecycle_event("app-exit-requested",
                           json{{"code", nullptr}, {"source", "user-interaction"}});
    append_lifecycle_event("app-exit-requested", json{{"code", 0}, {"source", "programmatic"}});

    auto lines = lines_of(read_file(log_file(home)));
    ASSERT_EQ(lines.size(), 3u);
    // rfind with position 0 tests only the start of the line, leaving out the pid and time that
    // change from run to run.
    EXPECT_EQ(lines[0].rfind(R"({"details":{},"event":"app-ready","pid":)", 0), 0u) << lines[0];
    EXPECT_EQ(
        lines[1].rfind(
            R"({"details":{"code":null,"source":"user-interaction"},"event":"app-exit-requested",)",
            0),
        0u)
        << lines[1];
    EXPECT_EQ(
        lines[2].rfind(
            R"({"details":{"code":0,"source":"programmatic"},"event":"app-exit-requested",)", 0),
        0u)
        << lines[2];
}

TEST(LifecycleLog, DetailsAreSortedCompactAndUtf8) {
    TempHome home;
    // Members out of order, nested too, as the page sends them.
    json details = json::parse(
        R"({"zeta":1,"kind":"ui-lifecycle","Alpha":{"y":[1,{"b":2,"a":1}],"x":"Zoë 東京"}})");
    details["quote"] = "say \"hi\"\\ \t\n\x01 end";
    // The literal is split after \xFF because a hex escape takes in as many hex digits as follow,
    // and c and d are such digits.
    details["broken"] = std::string(
        "ab\xFF"
        "cd");
    append_lifecycle_event("ui-lifecycle", std::move(details));

    auto lines = lines_of(read_file(log_file(home)));
    ASSERT_EQ(lines.size(), 1u);
    // Keys sort by byte value, so Alpha comes before the lower-case ones. The lone byte FF is not
    // valid UTF-8 and must come out as U+FFFD, bytes EF BF BD; the JSON library's default dump
    // would throw on it instead.
    const std::string expected_details =
        R"({"Alpha":{"x":"Zoë 東京","y":[1,{"a":1,"b":2}]},"broken":"ab)"
        "\xEF\xBF\xBD"
        R"(cd","kind":"ui-lifecycle","quote":"say \"hi\"\\ \t\n\u0001 end","zeta":1})";
    EXPECT_EQ(lines[0].rfind(
                  R"({"details":)" + expected_details + R"(,"event":"ui-lifecycle","pid":)", 0),
              0u)
        << lines[0];
}

TEST(LifecycleLog, OffsetFollowsLocalZone) {
    TempHome home;
    // POSIX zone strings count westward, so the signs are reversed: QVA-5:30 lies east of UTC and
    // gives +05:30.
    const std::pair<const char*, const char*> zones[] = {
        {"UTC0", "+00:00"}, {"QVA-5:30", "+05:30"}, {"QVB+3:30", "-03:30"}, {"QVC+10", "-10:00"}};
    for (auto [tz, suffix] : zones) {
        ScopedTz scoped(tz);
        append_lifecycle_event("app-ready", json::object());
        auto lines = lines_of(read_file(log_file(home)));
        ASSERT_FALSE(lines.empty());
        // The home is shared by the four zones and the log keeps growing, so the newest record is
        // the last line.
        auto ts = json::parse(lines.back())["ts"].get<std::string>();
        EXPECT_TRUE(std::regex_match(ts, kTimestamp)) << ts;
        EXPECT_EQ(ts.substr(ts.size() - 6), suffix) << tz;
    }
}

TEST(LifecycleLog, FailuresLeaveTheRecordOutSilently) {
    struct Case {
        const char* name;
        void (*prepare)(const TempHome&);
    };
    const Case cases[] = {
        {"data dir is a file",
         [](const TempHome& h) { qv::testing::write_file(h.data_dir(), "not a folder"); }},
        {"logs is a file",
         [](const TempHome& h) { qv::testing::write_file(h.data_dir() / "logs", "not a folder"); }},
        {"log file is a folder", [](const TempHome& h) { fs::create_directories(log_file(h)); }},
    };
    for (const auto& c : cases) {
        TempHome home;
        c.prepare(home);
        append_lifecycle_event("app-ready", json::object());  // must simply return
        // This is also false when the path does not exist, so it fits the three obstacles alike.
        EXPECT_FALSE(fs::is_regular_file(log_file(home))) << c.name;
    }
}

TEST(LifecycleLog, ConcurrentWritersNeverInterleave) {
    TempHome home;
    constexpr int kThreads = 8, kEach = 200;
    // Long lines make a torn write likely if the append were split.
    const std::string filler(6000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it while the thread runs; filler can be a
        // reference since the threads are joined before it goes out of scope.
        threads.emplace_back([t, &filler] {
            for (int i = 0; i < kEach; ++i)
                append_lifecycle_event("stress", json{{"t", t}, {"i", i}, {"f", filler}});
        });
    }
    for (auto& th : threads) th.join();

    auto lines = lines_of(read_file(log_file(home)));
    ASSERT_EQ(lines.size(), std::size_t(kThreads * kEach));
    // The total of 1600 lines alone could hide a lost record of one thread behind a duplicate of
    // another, so the records are also counted per thread, 200 each.
    std::vector<int> seen(kThreads, 0);
    for (const auto& line : lines) {
        auto j = json::parse(line);  // throws on a torn line
        seen[j["details"]["t"].get<int>()]++;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kEach);
}

}  // namespace
