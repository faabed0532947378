/*
 * Runs small shell scripts as hosts and checks what reading the first line of their output reports
 * through a one-message channel. The script's standard output goes to a reader, which sends either
 * the line or an error kind, while the test waits on the receiving end with a time limit. Tests
 * that start a host also kill it and wait for it. The last test exercises the channel alone,
 * without a process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.hpp"
#include "shell_commands/host_output.hpp"

namespace qv::shell_commands {
namespace {
using namespace std::chrono_literals;

// A host stand-in: a shell script whose standard output we read.
platform::Child start_host(const std::string& script) {
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    o.env = platform::current_environment();
    o.std_out = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    EXPECT_TRUE(child) << child.error();
    return std::move(child).value();
}

// The join comes before the kill, so the reader has to finish by itself even while the script is
// still writing. The 20 s limit bounds only the wait for the outcome, not the join.
std::optional<HostStartupOutcome> first_line_of(const std::string& script,
                                                std::size_t limit = kHostStartupLineLimit) {
    auto host = start_host(script);
    auto [sender, receiver] = make_host_startup_channel();
    std::thread reader([s = std::move(sender), p = host.take_std_out(), limit]() mutable {
        read_host_startup_line(std::move(s), std::move(p), limit);
    });
    auto outcome = receiver.wait_for(20s);
    reader.join();
    (void)host.kill();
    (void)host.wait();
    return outcome;
}

TEST(HostOutput, TheFirstLineAsReceived) {
    const std::string long_line(20000, 'j');
    // Text without a final line feed still counts, no output gives an empty string, and a line
    // written in two pieces half a second apart arrives as one. Line endings stay in the result.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"printf '{\"ok\":true}\\nsecond\\nthird\\n'", "{\"ok\":true}\n"},
        {"printf 'crlf\\r\\nnext\\r\\n'", "crlf\r\n"},
        {"printf 'partial'", "partial"},
        {"exit 0", ""},
        {"printf 'slow'; sleep 0.5; printf ' line\\nrest'", "slow line\n"},
        {"head -c 20000 /dev/zero | tr '\\0' j; printf '\\nafter'", long_line + "\n"},
        {"printf 'caf\\303\\251\\n'", "caf\xC3\xA9\n"},
    };
    for (const auto& [script, line] : cases) {
        auto outcome = first_line_of(script);
        ASSERT_TRUE(outcome) << script;
        ASSERT_TRUE(std::holds_alternative<std::string>(*outcome)) << script;
        EXPECT_EQ(std::get<std::string>(*outcome), line) << script;
    }
}

TEST(HostOutput, ErrorsCarryNoText) {
    struct Case {
        std::string script;
        std::size_t limit;
        HostStartupError::Kind kind;
    };
    // Octal 377 is the byte FF, which UTF-8 never contains. Each flooding printf writes 1000
    // zeros, so the 66th passes the limit of 65536. The last script does end its line, but only
    // after 200 digits against a limit of 100.
    const std::vector<Case> cases = {
        {"printf 'bad \\377 byte\\n'", kHostStartupLineLimit, HostStartupError::Kind::invalid_data},
        // A host that floods its output without a line feed and keeps going.
        {"while :; do printf '%01000d' 0 || exit; done", 64 * 1024,
         HostStartupError::Kind::too_long},
        {"printf '%0200d\\n' 0", 100, HostStartupError::Kind::too_long},
    };
    for (const auto& c : cases) {
        auto outcome = first_line_of(c.script, c.limit);
        ASSERT_TRUE(outcome) << c.script;
        ASSERT_TRUE(std::holds_alternative<HostStartupError>(*outcome)) << c.script;
        EXPECT_EQ(std::get<HostStartupError>(*outcome).kind, c.kind) << c.script;
    }
}

TEST(HostOutput, ASilentHostLeavesTheWaiterWithNothing) {
    auto host = start_host("exec sleep 30");
    auto [sender, receiver] = make_host_startup_channel();
    ASSERT_TRUE(start_host_startup_reader(std::move(sender), host.take_std_out()));
    EXPECT_FALSE(receiver.wait_for(300ms));
    // The waiter gives up and ends the host: the reader's read ends, its send
    // finds no receiver, and nothing else happens.
    { auto gone = std::move(receiver); }
    (void)host.kill_group();
    (void)host.wait();
    // The test holds no handle to join the reader, so this pause gives it time to run to its end.
    std::this_thread::sleep_for(300ms);
}

TEST(HostStartupChannel, OneMessageAndClosing) {
    {
        auto [sender, receiver] = make_host_startup_channel();
        EXPECT_TRUE(sender.send(std::string("a\n")));
        // The channel takes one message in its life: this send is refused although the first has
        // not been read yet.
        EXPECT_FALSE(sender.send(std::string("b\n")));
        auto got = receiver.wait_for(1s);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::get<std::string>(*got), "a\n");
    }
    {
        // A sender dropped without a message closes the channel at once.
        auto [sender, receiver] = make_host_startup_channel();
        std::thread dropper([s = std::move(sender)]() mutable {
            std::this_thread::sleep_for(50ms);
            auto gone = std::move(s);
        });
        // The limit is far beyond the 50 ms drop, so a prompt return comes from the closing and
        // not from the time limit.
        EXPECT_FALSE(receiver.wait_for(60s));
        dropper.join();
    }
    {
        auto [sender, receiver] = make_host_startup_channel();
        { auto gone = std::move(receiver); }
        EXPECT_FALSE(sender.send(std::string("late\n")));
    }
}

}  // namespace
}  // namespace qv::shell_commands
