/*
 * Turns a fatal error into a CRASH entry by two routes. Exceptions and std::terminate go through
 * crash_hook to record, which may allocate and writes the lifecycle event, standard error and
 * crash.log in turn. A fatal signal goes to on_fatal_signal, which works from static buffers,
 * paths and a UTC offset that prepare_signal_report must have filled beforehand. Two per-thread
 * flags, t_in_hook and t_reported, stop a route from re-entering itself or reporting the same
 * death twice. The page commands at the end read the tail of crash.log and empty it.
 */
#include "main/crash_log.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/lifecycle_log.hpp"
#include "platform/backtrace.hpp"
#include "platform/clock.hpp"
#include "platform/process_info.hpp"
#include "platform/thread.hpp"
#include "platform/user_dirs.hpp"
#include "util/json_utf8.hpp"
#include "util/owner_only.hpp"

namespace qv::crash {
namespace fs = std::filesystem;

namespace {

// Three groups of U+00E2 U+2022 U+0090: readers of the log match these bytes.
constexpr std::string_view kBar =
    "\xC3\xA2\xE2\x80\xA2\xC2\x90"
    "\xC3\xA2\xE2\x80\xA2\xC2\x90"
    "\xC3\xA2\xE2\x80\xA2\xC2\x90";
constexpr std::string_view kUnknownPanic = "unknown panic";
constexpr std::string_view kPanicEvent = "app-panic";
// The size is compared before an entry is added, so the file can end up larger than this by one
// entry.
constexpr std::uintmax_t kEmptyAbove = 200'000;
constexpr std::size_t kTailBytes = 50'000;

std::atomic<bool> g_installed{false};
// A failure inside the hook itself must not recurse into it.
thread_local bool t_in_hook = false;
// Set once this thread has reported the error that is ending the process,
// so the SIGABRT of the abort() that follows is not a second entry.
thread_local bool t_reported = false;

std::string local_time_text(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // The offset is added to the UTC time point, so the plain calendar split below yields local
    // fields: 23:30 UTC at +2 h becomes 01:30 on the next day.
    const auto local = time_point_cast<seconds>(at) + platform::local_utc_offset(at);
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> tod{local - day};
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d",
                          static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                          static_cast<int>(tod.minutes().count()),
                          static_cast<int>(tod.seconds().count()));
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// See lifecycle_log.cpp: an unbuffered stream writes the entry in one call.
void append_once(const fs::path& file, const std::string& bytes) {
    std::ofstream out;
    // This has to come before open: libstdc++ ignores a buffer change on a file that is already
    // open.
    out.rdbuf()->pubsetbuf(nullptr, 0);
    out.open(file, std::ios::binary | std::ios::app);
    if (!out) return;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    (void)util::make_owner_only(file);
}

void write_crash_file(const std::string& entry) {
    auto data = platform::data_dir();
    if (!data) return;
    (void)util::create_owner_only_dirs(*data);
    std::error_code ec;
    const fs::path file = *data / "crash.log";
    const auto size = fs::file_size(file, ec);
    // A missing file sets ec and skips the emptying; the append then creates it. If emptying
    // fails, the entry is still appended to the long file.
    if (!ec && size > kEmptyAbove) fs::resize_file(file, 0, ec);
    append_once(file, entry);
}

void record(std::string_view message_in, std::string_view location_in,
            std::string_view backtrace_in) {
    // The log is UTF-8 text; an entry with broken bytes would hide the whole
    // file from get_crash_log.
    using json::to_valid_utf8;
    std::string message = to_valid_utf8(message_in.empty() ? kUnknownPanic : message_in);
    std::string location = to_valid_utf8(location_in);
    std::string backtrace = to_valid_utf8(backtrace_in);

    // Each step on its own: a failing one must not keep the next from running.
    try {
        nlohmann::json details = nlohmann::json::object();
        details["backtrace"] = backtrace;
        details["location"] = location;
        details["payload"] = message;
        lifecycle::append_lifecycle_event(std::string(kPanicEvent), std::move(details));
    } catch (...) {
    }

    std::string entry;
    try {
        // The fixed text takes 102 bytes with a four-digit year (two 21-byte bars, a 19-byte time,
        // labels and newlines), so 128 leaves room and the appends need no regrowth.
        entry.reserve(128 + message.size() + location.size() + backtrace.size());
        entry.append("\n").append(kBar).append(" CRASH ");
        entry.append(local_time_text(std::chrono::system_clock::now()));
        entry.append(" ").append(kBar).append("\n");
        entry.append("Panic: ").append(message).append("\n");
        entry.append("Location: ").append(location).append("\n");
        entry.append("Backtrace:\n").append(backtrace).append("\n");
    } catch (...) {
        return;  // nothing left to write
    }

    try {
        std::string line = entry + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
    }

    try {
        write_crash_file(entry);
    } catch (...) {
    }
}

// Needs an exception in flight on the calling thread. The three arguments are worked out before
// crash_hook's own guard is entered, so this try is what keeps a throw there from leaving a
// noexcept function.
void record_current_exception() noexcept {
    try {
        crash_hook(current_exception_message(), current_exception_location(),
                   current_exception_backtrace());
    } catch (...) {
    }
}

[[noreturn]] void on_terminate() noexcept {
    if (!t_reported) {
        // std::terminate can also be reached with no exception active, for instance when a
        // joinable std::thread is destroyed. The entry then gets the fixed message and a stack
        // captured on the spot.
        if (std::current_exception()) {
            record_current_exception();
        } else {
            crash_hook(kUnknownPanic, "");
        }
    }
    t_reported = true;
    std::abort();
}

// ---- the fatal-signal report ------------------------------------------------
//
// A signal may strike inside malloc or while a stdio lock is held, so the
// report is built in memory set aside at install time, with the paths and
// the local offset worked out then, and written with plain system calls.

constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kSignalEntryMax = 48 * 1024;
// An empty string means the path is not known; on_fatal_signal tests the first byte and skips that
// destination.
char g_data_path[kPathMax] = {};
char g_logs_path[kPathMax] = {};
char g_crash_path[kPathMax] = {};
char g_lifecycle_path[kPathMax] = {};
std::int64_t g_utc_offset_s = 0;
std::uint32_t g_pid = 0;
char g_trace[kSignalEntryMax];
char g_entry[kSignalEntryMax];
// Twice the entry size, because escaping turns a quote, backslash or newline into two bytes.
char g_line[2 * kSignalEntryMax];

// Appends to a fixed buffer without allocating. Text past the capacity is dropped silently, so
// `at` never exceeds `cap` and view() stays in range.
struct Buf {
    char* out;
    std::size_t cap;
    std::size_t at = 0;
    void text(std::string_view s) {
        for (char c : s)
            if (at < cap) out[at++] = c;
    }
    void num(std::int64_t v, int width) {
        char d[24];
        int n = 0;
        // Negating in unsigned arithmetic keeps the lowest int64 value defined. Digits are
        // collected lowest first, padded with zeros and emitted backwards, so num(7, 2) gives
        // "07"; a minus sign comes on top of the width. The width must not exceed the 24 bytes of
        // d.
        std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        do {
            d[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u && n < 24);
        while (n < width) d[n++] = '0';
        if (v < 0) text("-");
        while (n > 0) text(std::string_view(&d[--n], 1));
    }
    // As a JSON string's contents.
    void json_text(std::string_view s) {
        for (char c : s) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                text("\\");
                text(std::string_view(&c, 1));
            } else if (c == '\n') {
                text("\\n");
            } else if (u < 0x20 || u >= 0x80) {
                // Trace text is ASCII but for odd file names: kept valid JSON.
                text(u < 0x20 ? "\\u00" : "?");
                if (u < 0x20) {
                    text(std::string_view(&"0123456789abcdef"[u >> 4], 1));
                    text(std::string_view(&"0123456789abcdef"[u & 15], 1));
                }
            } else {
                text(std::string_view(&c, 1));
            }
        }
    }
    std::string_view view() const { return {out, at}; }
};

// Local civil time from a Unix time, without the C library's time zone code.
void civil_time(std::int64_t t, Buf& b, char date_sep_time) {
    const std::int64_t local = t + g_utc_offset_s;
    // Rounds down for negative times too, so secs stays within 0 to 86399: local -1 gives day -1
    // and second 86399, which is 23:59:59 of the day before.
    std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    std::int64_t secs = local - days * 86400;
    // Days to year-month-day (proleptic Gregorian).
    days += 719468;
    // Days now count from 1 March of year 0, so a leap day falls at the end of its year. An era is
    // 400 years, 146097 days. Day 0 of Unix time is 719468 here: era 4, doe 135080, yoe 369, hence
    // y 1969 for the March-based year.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Continuing the example, doy 306 gives mp 10, d 1 and m 1;
    // since January and February belong to the year begun the previous March, y is raised to 1970.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    b.num(y, 4), b.text("-"), b.num(m, 2), b.text("-"), b.num(d, 2);
    b.text(std::string_view(&date_sep_time, 1));
    b.num(secs / 3600, 2), b.text(":"), b.num(secs / 60 % 60, 2), b.text(":"), b.num(secs % 60, 2);
}

// Runs in ordinary context, where allocation and time zone lookups are allowed. The offset found
// here is the one later signal entries use. A throw part-way leaves the remaining values empty or
// zero.
void prepare_signal_report() {
    auto copy = [](const std::optional<fs::path>& p, char* out) {
        if (!p) return;
        const std::string s = p->string();
        // A path that does not fit with its terminator is left empty rather than cut, since a cut
        // path would name another file.
        if (s.size() < kPathMax) std::memcpy(out, s.c_str(), s.size() + 1);
    };
    try {
        auto data = platform::data_dir();
        if (data) {
            copy(*data, g_data_path);
            copy(*data / "logs", g_logs_path);
            copy(*data / "crash.log", g_crash_path);
            copy(*data / "logs" / "app-lifecycle.jsonl", g_lifecycle_path);
        }
        g_utc_offset_s = platform::local_utc_offset(std::chrono::system_clock::now()).count();
        g_pid = platform::current_pid();
    } catch (...) {
    }
}

void on_fatal_signal(const char* message, void* const* frames, int count, bool first_is_pc) {
    // Covers the SIGABRT that follows a reported error and a signal raised while crash_hook is at
    // work on this thread. Neither flag is cleared afterwards, so this thread reports nothing
    // more.
    if (t_reported || t_in_hook) return;
    t_reported = true;
    t_in_hook = true;
    const std::size_t trace_len =
        platform::format_stack_frames_into(frames, count, first_is_pc, g_trace, sizeof g_trace);
    const std::string_view trace(g_trace, trace_len);
    const std::string_view msg(message);
    const std::int64_t now = platform::signal_safe_unix_seconds();

    // The same entry the hook writes for other fatal errors.
    Buf e{g_entry, sizeof g_entry};
    e.text("\n"), e.text(kBar), e.text(" CRASH ");
    civil_time(now, e, ' ');
    e.text(" "), e.text(kBar), e.text("\n");
    e.text("Panic: "), e.text(msg), e.text("\n");
    e.text("Location: \n");
    e.text("Backtrace:\n"), e.text(trace), e.text("\n");

    Buf l{g_line, sizeof g_line};
    // Both texts are escaped through json_text, while the literals around them supply the quotes.
    // The details carry the same three keys as in record, in the sorted order nlohmann::json gives
    // them by default.
    l.text(R"({"details":{"backtrace":")"), l.json_text(trace);
    l.text(R"(","location":"","payload":")"), l.json_text(msg);
    l.text(R"("},"event":")"), l.text(kPanicEvent), l.text(R"(","pid":)");
    l.num(g_pid, 1);
    l.text(R"(,"ts":")");
    civil_time(now, l, 'T');
    // The sign is written separately so that both fields come from a positive number: -12600 s
    // gives "-", 3 and 30, that is "-03:30".
    const std::int64_t off = g_utc_offset_s < 0 ? -g_utc_offset_s : g_utc_offset_s;
    l.text(g_utc_offset_s < 0 ? "-" : "+"), l.num(off / 3600, 2), l.text(":"), l.num(off / 60 % 60, 2);
    l.text("\"}\n");

    // The folders as the other writers make them (their parent exists: it
    // is the home folder).
    if (g_data_path[0]) platform::signal_safe_make_dir(g_data_path);
    // The logs folder lies inside the data folder, so it has to be made second.
    if (g_logs_path[0]) platform::signal_safe_make_dir(g_logs_path);
    if (g_lifecycle_path[0]) platform::signal_safe_append(g_lifecycle_path, l.out, l.at, UINT64_MAX);
    platform::signal_safe_write_stderr(e.out, e.at);
    // Matches the extra newline that record adds on standard error but not in the file.
    platform::signal_safe_write_stderr("\n", 1);
    if (g_crash_path[0]) platform::signal_safe_append(g_crash_path, e.out, e.at, kEmptyAbove);
}

bool read_whole(const fs::path& file, std::string& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    char buf[64 * 1024];
    // The last, short read sets the fail state yet still delivers bytes, hence the gcount test:
    // 70,000 bytes arrive as 65,536 and then 4,464.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        out.append(buf, static_cast<std::size_t>(in.gcount()));
        if (!in) break;
    }
    return !in.bad();
}

}  // namespace

void install_crash_hook() {
    // The exchange lets one caller through, so repeated or concurrent calls install nothing twice.
    if (g_installed.exchange(true)) return;
    std::set_terminate(on_terminate);
    platform::set_thread_exception_handler(record_current_exception);
    // Must come before the signal handlers go in: a signal arriving earlier would find no paths
    // and write to standard error alone.
    prepare_signal_report();
    platform::install_fatal_signal_handlers(on_fatal_signal);
    set_fatal_recorder(record_current_exception);
}

bool crash_hook_installed() {
    return g_installed;
}

void crash_hook(std::string_view message, std::string_view location) {
    std::string backtrace;
    try {
        // If the capture throws, the error is still recorded, with an empty backtrace.
        backtrace = platform::capture_backtrace(1);
    } catch (...) {
    }
    crash_hook(message, location, backtrace);
}

void crash_hook(std::string_view message, std::string_view location, std::string_view backtrace) {
    // The flag is per thread: a nested error on this thread is dropped, while another thread can
    // still record its own.
    if (t_in_hook) return;
    t_in_hook = true;
    // record makes its UTF-8 copies outside its own try blocks. Catching here keeps an allocation
    // failure from escaping and makes sure the flag is cleared below.
    try {
        record(message, location, backtrace);
    } catch (...) {
    }
    t_in_hook = false;
}

std::string get_crash_log() {
    auto data = platform::data_dir();
    if (!data) return {};
    std::string text;
    // The whole file is validated before the tail is cut, so a single bad byte anywhere yields an
    // empty answer.
    if (!read_whole(*data / "crash.log", text) || !json::is_valid_utf8(text)) return {};
    if (text.size() <= kTailBytes) return text;
    // Start the tail on a character, never inside one.
    std::size_t start = text.size() - kTailBytes;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    // If the cut falls on the second byte of a three-byte character, start moves on by two and the
    // tail is 49,998 bytes.
    return text.substr(start);
}

Result<void> clear_crash_log() {
    auto data = platform::data_dir();
    if (!data) return err("No home dir");
    const fs::path file = *data / "crash.log";
    // Cleared so that the message below cannot come from an earlier, unrelated failure.
    errno = 0;
    // Mode "wb" truncates an existing log and creates a missing one, so clearing succeeds without
    // a log as long as the folder can be written.
    std::FILE* f = std::fopen(file.string().c_str(), "wb");
    if (!f) return err(std::generic_category().message(errno));
    if (std::fclose(f) != 0) return err(std::generic_category().message(errno));
    return ok();
}

void register_commands(router::CommandTable& t) {
    t.add("get_crash_log", router::Kind::Sync, [](router::Invocation&) -> Result<router::Json> {
        return router::Json(get_crash_log());
    });
    t.add("clear_crash_log", router::Kind::Sync, [](router::Invocation&) -> Result<router::Json> {
        auto r = clear_crash_log();
        if (!r) return std::move(r).take_error();
        return router::Json(nullptr);
    });
}

}  // namespace qv::crash
