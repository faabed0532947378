/*
 * Exercises crash reporting in two ways: by calling the hook and its commands in this process, and
 * by running a probe program that really dies. Each scenario gets its own `TempHome`, so files
 * start absent. A report goes to the lifecycle log, crash.log and standard error; `last_entry`
 * rebuilds the expected crash.log text from the lifecycle record, and the tests then compare the
 * file and standard error with it. The end of the file covers the thread helpers of the platform
 * layer.
 */
#include "main/crash_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "platform/thread.hpp"
#include "tools/support/test_env.hpp"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using qv::testing::read_file;
using qv::testing::TempHome;
using qv::testing::write_file;

// Byte escapes keep the expected text independent of this source file's encoding. The same
// constant builds the expected entry and the search for its head.
const std::string kBar =
    "\xC3\xA2\xE2\x80\xA2\xC2\x90"
    "\xC3\xA2\xE2\x80\xA2\xC2\x90"
    "\xC3\xA2\xE2\x80\xA2\xC2\x90";
const std::string kProbe = (std::string(QV_BINARY_DIR) + "/tests/tools/qv-crash-probe");

fs::path crash_file(const TempHome& h) {
    return h.data_dir() / "crash.log";
}
fs::path lifecycle_file(const TempHome& h) {
    return h.data_dir() / "logs" / "app-lifecycle.jsonl";
}

// Reads the log one JSON document per line and keeps the panics in file order, so `back()` is the
// newest. A malformed or blank line makes `parse` throw and fails the test.
std::vector<json> panic_records(const TempHome& h) {
    std::vector<json> out;
    std::string text = read_file(lifecycle_file(h));
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // On a last line without a newline `end` is npos; the huge length then simply takes the
        // rest of the text.
        auto j = json::parse(text.substr(start, end - start));
        if (j["event"] == "app-panic") out.push_back(j);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// An entry starts and ends with a newline. For message "boom", no location and trace "#0 x", the
// lines after the head are "Panic: boom", "Location: ", "Backtrace:" and "#0 x".
std::string entry_for(const std::string& time, const std::string& message,
                      const std::string& location, const std::string& backtrace) {
    return "\n" + kBar + " CRASH " + time + " " + kBar + "\nPanic: " + message +
           "\nLocation: " + location + "\nBacktrace:\n" + backtrace + "\n";
}

// The one entry at the end of `text`, rebuilt byte for byte from the panic
// record of the lifecycle log: only the time is taken from the entry itself.
struct Entry {
    std::string text, message, location, backtrace;
};
Entry last_entry(const TempHome& h, const std::string& text) {
    auto records = panic_records(h);
    EXPECT_FALSE(records.empty());
    // ASSERT macros need a void function, so this helper reports the failure and returns an empty
    // entry instead.
    if (records.empty()) return {};
    const auto& d = records.back()["details"];
    // The details hold the payload, location and backtrace and nothing more; an added field must
    // be reflected here.
    EXPECT_EQ(d.size(), 3u);
    Entry e{"", d["payload"], d["location"], d["backtrace"]};
    static const std::regex head(
        "\n" + kBar + " CRASH (\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}) " + kBar + "\n");
    std::smatch m;
    std::string tail = text;
    // Searching from the end skips earlier entries and the filler some tests put in front.
    auto pos = text.rfind("\n" + kBar + " CRASH ");
    if (pos != std::string::npos) tail = text.substr(pos);
    // `m` keeps iterators into `tail`, so `tail` must stay unchanged while `m` is in use. The head
    // has to match at position 0, which also checks the format of the time.
    if (!std::regex_search(tail, m, head) || m.position(0) != 0) {
        ADD_FAILURE() << "no entry head in: " << tail;
        return e;
    }
    e.text = entry_for(m[1], e.message, e.location, e.backtrace);
    // Compares everything from the last head to the end of the file, so stray text after the entry
    // fails too.
    EXPECT_EQ(tail, e.text);
    return e;
}

// Every frame line reads "#N 0xADDRESS ...".
void expect_frame_lines(const std::string& backtrace) {
    ASSERT_FALSE(backtrace.empty());
    // A trailing newline would make the loop below see one more, empty line.
    EXPECT_NE(backtrace.back(), '\n');
    std::size_t start = 0, n = 0;
    static const std::regex frame(R"(#\d+ 0x[0-9a-f]{16} .+)");
    // `<=` lets the loop examine the empty line that follows a final newline, which the frame
    // pattern then rejects.
    while (start <= backtrace.size()) {
        auto end = backtrace.find('\n', start);
        std::string line =
            backtrace.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_TRUE(std::regex_match(line, frame)) << line;
        // `rfind` with position 0 is a prefix test. Frames must count up from 0 without gaps, and
        // the blank after the number keeps "#1" from accepting "#10".
        EXPECT_EQ(line.rfind("#" + std::to_string(n++) + " ", 0), 0u) << line;
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

// Runs the command body directly on the calling thread, without the routing step. An unknown name
// comes back as an error, so callers see it as a failed result.
qv::Result<json> call_command(const std::string& name) {
    const auto* spec = qv::router::command_table().find(name);
    if (!spec) return qv::err("not registered");
    EXPECT_EQ(spec->kind, qv::router::Kind::Sync);
    json args = json::object();
    qv::router::Invocation inv(name, args, false, "main", nullptr);
    return spec->body(inv);
}

// ---- crash_hook ---------------------------------------------------------

TEST(CrashHook, WritesLifecycleRecordStandardErrorAndCrashLog) {
    TempHome home;
    ::testing::internal::CaptureStderr();
    // A trace passed in is stored as given: "#1 b" has no address and would fail
    // `expect_frame_lines`, yet it must come back unchanged.
    qv::crash::crash_hook("worker 3 failed: Zoë", "src/main/x.cpp:10:5",
                          "#0 0x0000000000000001 a()\n#1 b");
    const std::string err = ::testing::internal::GetCapturedStderr();

    const std::string file = read_file(crash_file(home));
    Entry e = last_entry(home, file);
    EXPECT_EQ(e.message, "worker 3 failed: Zoë");
    EXPECT_EQ(e.location, "src/main/x.cpp:10:5");
    EXPECT_EQ(e.backtrace, "#0 0x0000000000000001 a()\n#1 b");
    EXPECT_EQ(file, e.text);  // the data directory was created for it
    // Standard error gets the same entry plus one more newline.
    EXPECT_EQ(err, e.text + "\n");
}

TEST(CrashHook, MessageAndTraceForms) {
    TempHome home;
    ::testing::internal::CaptureStderr();
    qv::crash::crash_hook("", "");
    // The invalid byte must turn into the replacement character, which is the sequence EF BF BD in
    // the record checked below.
    qv::crash::crash_hook(std::string("bad \xC0 byte"), "");
    ::testing::internal::GetCapturedStderr();

    auto records = panic_records(home);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["details"]["payload"], "unknown panic");
    EXPECT_EQ(records[0]["details"]["location"], "");
    expect_frame_lines(records[0]["details"]["backtrace"]);  // taken here when not given
    // The log stays valid UTF-8, so the page can still read it.
    EXPECT_EQ(records[1]["details"]["payload"], "bad \xEF\xBF\xBD byte");
    // `get_crash_log` answers "" for a file that is not UTF-8, so a non-empty answer shows that
    // the bad byte did not reach the file.
    EXPECT_NE(qv::crash::get_crash_log(), "");
}

// Fixes the limit to the byte: a file of 200,000 bytes keeps its content and gets the entry
// appended, one of 200,001 is emptied first. The size is judged before the new entry, so a kept
// file may end up above the limit.
TEST(CrashHook, EmptiesOnlyAFileOver200000Bytes) {
    struct Case {
        std::optional<std::size_t> before;  // none: no file yet
        bool kept;
    };
    const Case cases[] = {
        {std::nullopt, false}, {0, true}, {199'999, true}, {200'000, true}, {200'001, false}};
    for (const auto& c : cases) {
        TempHome home;
        std::string old;
        if (c.before) {
            old = std::string(*c.before, 'o');
            write_file(crash_file(home), old);
        }
        ::testing::internal::CaptureStderr();
        qv::crash::crash_hook("boom", "", "#0 x");
        ::testing::internal::GetCapturedStderr();

        const std::string file = read_file(crash_file(home));
        Entry e = last_entry(home, file);
        const std::string expected = (c.kept ? old : std::string()) + e.text;
        // Compared as a bool so that a failure prints two sizes rather than 200,000 characters.
        EXPECT_TRUE(file == expected) << (c.before ? *c.before : 0) << ": " << file.size()
                                      << " bytes, expected " << expected.size();
        // Tells the outcomes apart by the first byte: filler when old content stayed, otherwise
        // the newline that opens the entry. The empty file counts as kept but also starts with the
        // newline.
        EXPECT_EQ(file.front(), c.kept && !old.empty() ? 'o' : '\n');
    }
}

TEST(CrashHook, FileFailuresStillLeaveTheOtherRecords) {
    {
        // crash.log cannot be opened: lifecycle record and standard error still come.
        TempHome home;
        // A folder in the file's place makes opening it fail, and creating it also creates the
        // data directory that the lifecycle log needs.
        fs::create_directories(crash_file(home));
        ::testing::internal::CaptureStderr();
        qv::crash::crash_hook("boom", "", "#0 x");
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(panic_records(home).size(), 1u);
        EXPECT_NE(err.find("\nPanic: boom\n"), std::string::npos);
    }
    {
        // No data directory can exist: standard error only.
        TempHome home;
        // A regular file where the data directory belongs blocks both logs at once.
        write_file(home.data_dir(), "a file");
        ::testing::internal::CaptureStderr();
        qv::crash::crash_hook("boom", "", "#0 x");
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("\n" + kBar + " CRASH ", 0), 0u);
        // The text ends in two newlines: the entry's own and the extra one for standard error.
        EXPECT_NE(err.find("\nBacktrace:\n#0 x\n\n"), std::string::npos);
    }
}

// ---- exceptions -----------------------------------------------------------

TEST(CrashExceptions, MessageAndLocationOfTheExceptionInFlight) {
    // `raise` is a plain function pointer, so the lambdas in the table cannot capture anything.
    struct Case {
        const char* name;
        void (*raise)();
        std::string message;
        bool has_location;
    };
    // Text is recovered from standard exceptions, C strings and `std::string`. A thrown int or an
    // empty text falls back to "unknown panic". Only the two `fatal` cases carry a location.
    const Case cases[] = {
        {"runtime_error", [] { throw std::runtime_error("disk 2 is full"); }, "disk 2 is full",
         false},
        {"empty what", [] { throw std::runtime_error(""); }, "unknown panic", false},
        {"int", [] { throw 42; }, "unknown panic", false},
        {"c string", [] { throw "plain text"; }, "plain text", false},
        {"std::string", [] { throw std::string("owned text"); }, "owned text", false},
        {"fatal", [] { qv::crash::fatal("lane " + std::to_string(4) + " lost"); }, "lane 4 lost",
         true},
        {"fatal empty", [] { qv::crash::fatal(""); }, "unknown panic", true},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            ADD_FAILURE() << c.name << " did not throw";
        } catch (...) {
            EXPECT_EQ(qv::crash::current_exception_message(), c.message) << c.name;
            const std::string loc = qv::crash::current_exception_location();
            if (c.has_location) {
                // The location names this file, where `fatal` was called, and not the place inside
                // the crash code that throws.
                EXPECT_TRUE(std::regex_match(loc, std::regex(R"(.*crash_log_test\.cpp:\d+:\d+)")))
                    << loc;
            } else {
                EXPECT_EQ(loc, "") << c.name;
            }
            // Each kind of exception must yield a trace inside its handler, even a thrown int that
            // carries no data of its own.
            expect_frame_lines(qv::crash::current_exception_backtrace());
        }
    }
    // Outside any handler the queries fall back to defaults instead of failing.
    EXPECT_EQ(qv::crash::current_exception_message(), "unknown panic");  // none in flight
    EXPECT_EQ(qv::crash::current_exception_location(), "");
}

TEST(CrashExceptions, RunGuardedWithoutTheHookSwallowsSilently) {
    // This test program never installs the hook.
    ASSERT_FALSE(qv::crash::crash_hook_installed());
    TempHome home;
    int ran = 0;
    // The result tells whether the function ended normally: true for the first call, false once
    // `fatal` throws out of the second.
    EXPECT_TRUE(qv::crash::run_guarded([&] { ++ran; }));
    EXPECT_FALSE(qv::crash::run_guarded([&] {
        ++ran;
        qv::crash::fatal("nobody listens");
    }));
    EXPECT_EQ(ran, 2);
    // The data directory is still absent, so the swallowed failure left neither a crash log nor a
    // lifecycle record.
    EXPECT_FALSE(fs::exists(home.data_dir()));
}

// ---- commands -------------------------------------------------------------

TEST(CrashCommands, GetCrashLogAnswersTheFileOrItsLast50000Bytes) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        std::string expected;
    };
    std::string big(60'000, 'a');
    // The repeating alphabet exposes a cut at the wrong offset. The last 50,000 of 60,000 bytes
    // start at index 10,000, and 10,000 % 26 is 16, so the answer must begin with 'q'; one byte
    // off would begin with another letter.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    const Case cases[] = {
        {"no file", std::nullopt, ""},
        {"empty", std::string(), ""},
        {"49,999 bytes", std::string(49'999, 'q'), std::string(49'999, 'q')},
        {"50,000 bytes", std::string(50'000, 'q'), std::string(50'000, 'q')},
        {"60,000 bytes", big, big.substr(10'000)},
        {"not UTF-8", std::string("ok \xFF\xFE"), ""},
    };
    for (const auto& c : cases) {
        TempHome home;
        fs::create_directories(home.data_dir());
        if (c.content) write_file(crash_file(home), *c.content);
        // Asked twice, directly and through the command table, so the command's JSON string is
        // held to the same expectation.
        EXPECT_EQ(qv::crash::get_crash_log(), c.expected) << c.name;
        auto r = call_command("get_crash_log");
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, json(c.expected)) << c.name;
    }
    {
        TempHome home;
        fs::create_directories(crash_file(home));  // unreadable as a file
        EXPECT_EQ(qv::crash::get_crash_log(), "");
    }
}

TEST(CrashCommands, GetCrashLogCutsOnACharacterBoundary) {
    // "東" is 3 bytes; the plain cut falls 1 or 2 bytes into it.
    for (std::size_t into : {1u, 2u}) {
        TempHome home;
        // With `into` = 1 the tail has 49,998 bytes and the text 51,001, so the last 50,000 bytes
        // begin at 1,001, one byte into the character at 1,000. With `into` = 2 the tail has
        // 49,999 bytes and the cut falls at 1,002.
        const std::string tail_part(50'000 - 3 + into, 'z');
        const std::string text = std::string(1'000, 'p') + "東" + tail_part;
        write_file(crash_file(home), text);
        // The cut moves forward past the broken character: a few bytes fewer.
        EXPECT_EQ(qv::crash::get_crash_log(), tail_part) << into;
    }
}

// Clearing leaves an empty file rather than none, and creates it when absent. It does not create
// the data directory: without one the command fails with the system's error text.
TEST(CrashCommands, ClearCrashLog) {
    {
        TempHome home;
        fs::create_directories(home.data_dir());
        auto r = call_command("clear_crash_log");
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->is_null());
        EXPECT_TRUE(fs::is_regular_file(crash_file(home)));
        EXPECT_EQ(fs::file_size(crash_file(home)), 0u);
    }
    {
        TempHome home;
        write_file(crash_file(home), std::string(300'000, 'c'));
        ASSERT_TRUE(qv::crash::clear_crash_log());
        EXPECT_EQ(fs::file_size(crash_file(home)), 0u);
    }
    struct Case {
        const char* name;
        void (*prepare)(const TempHome&);
        const char* error;
    };
    const Case failures[] = {
        {"no data directory", [](const TempHome&) {}, "No such file or directory"},
        {"crash.log is a folder", [](const TempHome& h) { fs::create_directories(crash_file(h)); },
         "Is a directory"},
    };
    for (const auto& c : failures) {
        TempHome home;
        c.prepare(home);
        auto r = call_command("clear_crash_log");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // A fresh home has no data directory, which is what the "no data directory" case relies on.
    EXPECT_FALSE(fs::exists(TempHome().data_dir()));
}

TEST(CrashCommands, ClearCrashLogWithoutAProfileFolder) {
    // A user the password database does not know, with no HOME.
    if (!fs::exists("/usr/bin/setpriv") || qv::testing::run_program({"id", "-u"}).out != "0\n") {
        GTEST_SKIP() << "needs root and setpriv";
    }
    auto r = qv::testing::run_program(
        {"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", kProbe, "clear"},
        {{"HOME", std::nullopt}});
    // The probe exits normally and prints the command's error on standard output, so the text
    // below is the result under test.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "err:No home dir\n");
}

// ---- real fatal errors ------------------------------------------------------

struct ProbeCase {
    const char* mode;
    int exit_code;         // 128 + N: died of signal N
    std::string message;   // regex
    std::string location;  // regex
    const char* frame;     // a function the trace must name, or null
    bool lives_on;         // printed "alive" after the failure
};

TEST(CrashProbe, RealFatalErrorsWriteOneEntry) {
    ASSERT_TRUE(fs::exists(kProbe)) << kProbe;
    // The first three modes fail in a thread and the process goes on to exit 0. The others die of
    // a signal: 128 + 6 is 134 for SIGABRT, 128 + 11 is 139 for SIGSEGV.
    const ProbeCase cases[] = {
        {"worker-fatal", 0, "worker 7 failed: disk on fire",
         R"(.*tests/tools/crash_probe\.cpp:\d+:\d+)", "fail_on_worker(int)", true},
        {"worker-silent", 0, "unknown panic", "", nullptr, true},
        {"detached-throw", 0, "detached thread gave up", "", nullptr, true},
        {"thread-escape", 128 + 6, "plain thread gave up", "", nullptr, false},
        {"terminate", 128 + 6, "unknown panic", "", "call_terminate()", false},
        {"segv", 128 + 11, R"(fatal signal SIGSEGV \(.+\))", "", "write_to_read_only_memory()",
         false},
        {"stack-overflow", 128 + 11, R"(fatal signal SIGSEGV \(.+\))", "", "recurse_forever(int)",
         false},
        // Inside an allocation: a report that allocated would never finish.
        {"segv-in-alloc", 128 + 11, R"(fatal signal SIGSEGV \(.+\))", "",
         "write_to_read_only_memory()", false},
        {"abort", 128 + 6, R"(fatal signal SIGABRT \(.+\))", "", nullptr, false},
        {"bus", 128 + 7, R"(fatal signal SIGBUS \(.+\))", "", nullptr, false},
        {"fpe", 128 + 8, R"(fatal signal SIGFPE \(.+\))", "", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TempHome home;
        auto r = qv::testing::run_program({kProbe, c.mode}, {{"HOME", home.path().string()}});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, c.lives_on ? "alive\n" : "");

        // Exactly one record, even where one failure leads to another: "thread-escape" dies of
        // SIGABRT, but its record must carry the exception's text and no second one may follow for
        // the signal.
        ASSERT_EQ(panic_records(home).size(), 1u);
        const std::string file = read_file(crash_file(home));
        Entry e = last_entry(home, file);
        EXPECT_EQ(file, e.text);
        // Nothing but our entry reaches standard error; the shell that ran
        // the probe may add its one-line report of the signal.
        ASSERT_GE(r.err.size(), e.text.size() + 1);
        EXPECT_EQ(r.err.substr(0, e.text.size() + 1), e.text + "\n");
        const std::string rest = r.err.substr(e.text.size() + 1);
        if (c.lives_on) {
            EXPECT_EQ(rest, "");
        } else {
            // Allows at most one line of letters, blanks and parentheses, such as "Segmentation
            // fault (core dumped)".
            EXPECT_TRUE(std::regex_match(rest, std::regex("([A-Za-z ()]+\n)?"))) << rest;
        }
        EXPECT_TRUE(std::regex_match(e.message, std::regex(c.message))) << e.message;
        EXPECT_TRUE(std::regex_match(e.location, std::regex(c.location))) << e.location;
        expect_frame_lines(e.backtrace);
        if (c.frame) {
            // Finding the failing function by name shows that the trace reaches the fault itself
            // and not just the reporting code.
            EXPECT_NE(e.backtrace.find(c.frame), std::string::npos) << e.backtrace;
        }
    }
}

// Repeats the size limit for a real signal in another process: 200,000 bytes stay in front of the
// entry, 200,001 are dropped.
TEST(CrashProbe, AFullLogIsEmptiedBeforeTheEntry) {
    ASSERT_TRUE(fs::exists(kProbe)) << kProbe;
    for (std::size_t before : {200'000u, 200'001u}) {
        TempHome home;
        write_file(crash_file(home), std::string(before, 'o'));
        auto r = qv::testing::run_program({kProbe, "segv"}, {{"HOME", home.path().string()}});
        EXPECT_EQ(r.exit_code, 128 + 11);
        const std::string file = read_file(crash_file(home));
        Entry e = last_entry(home, file);
        const std::string expected =
            (before == 200'000 ? std::string(before, 'o') : std::string()) + e.text;
        EXPECT_TRUE(file == expected)
            << before << ": " << file.size() << " bytes, expected " << expected.size();
    }
}

// ---- threads of the platform layer ------------------------------------------

TEST(PlatformThread, RunWithStackRunsOnItsOwnThreadAndJoins) {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    bool done = false;
    ASSERT_TRUE(qv::platform::run_with_stack(8 * 1024 * 1024, [&] {
        // The pause gives a version that returned without joining time to be caught with `done`
        // still false. The lambda writes to locals by reference, which is valid only because the
        // caller waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ran_on = std::this_thread::get_id();
        done = true;
    }));
    EXPECT_TRUE(done);  // joined before returning
    EXPECT_NE(ran_on, caller);

    // A failure on that thread comes back to the caller.
    EXPECT_THROW(qv::platform::run_with_stack(1024 * 1024,
                                              [] { throw std::runtime_error("context failed"); }),
                 std::runtime_error);

    // A stack that cannot be had: no thread, and `fn` never runs.
    bool ran = false;
    // Half the address range cannot be reserved as a stack, so the call must return false instead
    // of throwing or running the function on the caller's thread.
    EXPECT_FALSE(qv::platform::run_with_stack(std::numeric_limits<std::size_t>::max() / 2,
                                              [&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(PlatformThread, DetachedThreadRuns) {
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    ASSERT_TRUE(qv::platform::start_detached_thread(
        [&started] { started.set_value(std::this_thread::get_id()); }, 512 * 1024));
    // The wait is bounded, so a thread that never runs fails the test instead of hanging it in
    // `get`.
    ASSERT_EQ(id.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(id.get(), std::this_thread::get_id());
}

}  // namespace
