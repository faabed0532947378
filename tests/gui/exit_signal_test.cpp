// The whole program under the display, ended by a termination signal: the
// same exit path as closing the main window, so the bridge it started goes
// with it and leaves its port free.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "gui/program_start.hpp"
#include "gui/shell_harness.hpp"
#include "platform/listening.hpp"
#include "tools/support/test_env.hpp"

namespace qv::gui_test {
namespace {
namespace fs = std::filesystem;

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool port_bound(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Every process below `root`, by the parent ids in /proc.
std::set<pid_t> descendants(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    std::set<pid_t> out;
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, pp] : parent)
            if ((pp == root || out.count(pp)) && out.insert(pid).second) grew = true;
    }
    return out;
}

bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::string cmdline_of(pid_t pid) {
    std::string text = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// The program's bridge-server child, 0 when it has none.
pid_t bridge_of(pid_t program) {
    for (pid_t p : descendants(program))
        if (cmdline_of(p).find("bridge-server") != std::string::npos && alive(p)) return p;
    return 0;
}

// Waits until the program's own bridge listens on `port` and answers its pid;
// 0 (the program killed) when the program ends first or its bridge never
// listens there.
pid_t wait_for_bridge(pid_t pid, std::uint16_t port, int& status) {
    bool died = false;
    pid_t bridge = 0;
    const bool started = wait_until(
        [&] {
            died = died || ::waitpid(pid, &status, WNOHANG) == pid;
            if (died) return true;
            bridge = bridge_of(pid);
            return bridge != 0 &&
                   platform::process_listens_on(static_cast<std::uint32_t>(bridge), port);
        },
        std::chrono::seconds(120));
    if (!died && !started) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return started && !died ? bridge : 0;
}

TEST(ExitSignal, TerminationEndsWhatClosingTheWindowEnds) {
    QV_NEED_DISPLAY();
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        testing::TempHome home;
        const std::uint16_t port = free_port();
        const pid_t pid = start_program(home.path(), port);
        ASSERT_GT(pid, 0);

        int status = 0;
        const bool started = wait_for_bridge(pid, port, status) != 0;
        std::set<pid_t> ours = descendants(pid);
        ASSERT_TRUE(started) << "the bridge never listened, or the program ended: " << status;
        ASSERT_FALSE(ours.empty());

        ASSERT_EQ(::kill(pid, signo), 0);
        const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                      std::chrono::seconds(60));
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(ended) << "the program did not end";
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_FALSE(port_bound(port));
        for (pid_t child : ours) {
            EXPECT_TRUE(wait_until([&] { return !alive(child); }, std::chrono::seconds(10)))
                << "child " << child << " outlived the program";
        }
    }
}

// Killed outright, the program runs no exit code at all: its bridge must
// still go within moments, and the next start must get the port back. That
// start also clears what a restore killed part-way left beside the data.
TEST(ExitSignal, KilledOutrightItsBridgeGoesAndTheNextStartListens) {
    QV_NEED_DISPLAY();
    testing::TempHome home;
    const std::uint16_t port = free_port();
    const pid_t first = start_program(home.path(), port);
    ASSERT_GT(first, 0);
    int status = 0;
    const pid_t old_bridge = wait_for_bridge(first, port, status);
    ASSERT_NE(old_bridge, 0) << status;
    const std::set<pid_t> first_children = descendants(first);

    const fs::path restoring = home.path() / ".dravik.restoring-2025-03-14-093005-999999999-0";
    testing::write_file(restoring / "config.json", "a copy of the user's data");

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(wait_until([&] { return !port_bound(port) && !alive(old_bridge); },
                           std::chrono::seconds(2)))
        << "the bridge " << old_bridge << " outlived its program";

    const pid_t second = start_program(home.path(), port);
    ASSERT_GT(second, 0);
    const pid_t new_bridge = wait_for_bridge(second, port, status);
    const bool started = new_bridge != 0;
    EXPECT_TRUE(started) << "no bridge of the next start listens on the port: " << status;
    EXPECT_FALSE(alive(old_bridge));
    EXPECT_FALSE(fs::exists(restoring));

    if (started) {
        ::kill(second, SIGTERM);
        if (!wait_until([&] { return ::waitpid(second, &status, WNOHANG) == second; },
                        std::chrono::seconds(60))) {
            ::kill(second, SIGKILL);
            ::waitpid(second, &status, 0);
        }
    }
    // Whatever else of the first run is left is not this test's subject.
    for (pid_t p : first_children)
        if (alive(p)) ::kill(p, SIGKILL);
}

}  // namespace
}  // namespace qv::gui_test
