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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "gui/program_start.hpp"
#include "gui/shell_harness.hpp"
#include "tools/support/test_env.hpp"

namespace qv::gui_test {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

template <class F>
bool wait_until(F done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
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
        bool died = false;
        const bool started = wait_until(
            [&] {
                died = died || ::waitpid(pid, &status, WNOHANG) == pid;
                return died || port_bound(port);
            },
            std::chrono::seconds(120));
        ASSERT_FALSE(died) << "the program ended by itself: " << status;
        std::set<pid_t> ours = descendants(pid);
        if (!started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(started) << "the bridge never listened";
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

}  // namespace
}  // namespace qv::gui_test
