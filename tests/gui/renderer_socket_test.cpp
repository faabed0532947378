// The whole program under the display starts the renderer socket: the
// start-up and waiting lines on standard error, the status answered, a
// second instance that finds the live socket runs on without a renderer, and
// a normal exit removes the socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "gui/shell_harness.hpp"
#include "tools/support/test_env.hpp"

extern char** environ;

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

struct Program {
    testing::TempHome home;
    fs::path err_file;
    pid_t pid = -1;

    Program(const fs::path& runtime) {
        err_file = home.path() / "stderr.txt";
        std::vector<std::string> env_text = {
            "HOME=" + home.path().string(),
            "XDG_DATA_HOME=" + (home.path() / ".local/share").string(),
            "XDG_CACHE_HOME=" + (home.path() / ".cache").string(),
            "XDG_CONFIG_HOME=" + (home.path() / ".config").string(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "DRAVIK_BRIDGE_PORT=" + std::to_string(free_port()),
            "NO_AT_BRIDGE=1",
            "LSAN_OPTIONS=suppressions=" QV_LSAN_SUPPRESSIONS,
        };
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            for (const char* keep : {"DISPLAY=", "XAUTHORITY=", "PATH=", "DBUS_SESSION_BUS_ADDRESS="})
                if (kv.rfind(keep, 0) == 0) env_text.push_back(kv);
        }
        std::vector<char*> envp;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string exe = QV_EXECUTABLE;
        char* argv[] = {exe.data(), nullptr};
        if (::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Program() { end(SIGKILL); }

    bool has_line(const std::string& line) {
        const std::string text = testing::read_file(err_file);
        return text.find(line + "\n") != std::string::npos;
    }
    bool wait_line(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (has_line(line)) return true;
            if (!running()) return has_line(line);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool running() {
        if (pid < 0) return false;
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) == 0;
    }
    // Signals and reaps; the exit status, or -1.
    int end(int signo) {
        if (pid < 0) return -1;
        ::kill(pid, signo);
        int status = 0;
        const auto limit = Clock::now() + std::chrono::seconds(60);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > limit) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        pid = -1;
        return status;
    }
};

std::string status_of(const fs::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "(no connection)";
    }
    const std::string req = "{\"type\":\"status\",\"protocolVersion\":1}\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string out;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0 && ::recv(fd, &c, 1, 0) == 1) {
        out += c;
        if (c == '\n') break;
    }
    ::close(fd);
    return out;
}

TEST(RendererSocketProgram, StartsTheSocketAndASecondInstanceRunsOnWithout) {
    QV_NEED_DISPLAY();
    const fs::path runtime = testing::make_temp_dir("qv-runtime-");
    fs::permissions(runtime, fs::perms::owner_all);
    const fs::path socket = runtime / "dravik-zara-rezizi-native-renderer-v1";

    Program first(runtime);
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(first.wait_line("[zara-rezizi native] waiting for client on " + socket.string()))
        << testing::read_file(first.err_file);
    EXPECT_TRUE(first.has_line("[zara-rezizi native] starting protocol v1 host"));
    EXPECT_EQ(status_of(socket),
              "{\"ok\":true,\"result\":{\"capabilities\":{\"renderSlides\":true},\"engine\":\"WebView2\","
              "\"protocolVersion\":1}}\n");

    Program second(runtime);
    ASSERT_GT(second.pid, 0);
    ASSERT_TRUE(second.wait_line("[zara-rezizi native] pipe creation failed: another server is listening on " +
                                 socket.string()))
        << testing::read_file(second.err_file);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(second.running()) << testing::read_file(second.err_file);
    EXPECT_FALSE(second.has_line("[zara-rezizi native] waiting for client on " + socket.string()));
    EXPECT_EQ(status_of(socket).rfind("{\"ok\":true,", 0), 0u);

    const int second_status = second.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0) << second_status;
    EXPECT_TRUE(fs::exists(fs::symlink_status(socket))) << "the second instance removed a socket not its own";
    const int first_status = first.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0) << first_status;
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    std::error_code ec;
    fs::remove_all(runtime, ec);
}

}  // namespace
}  // namespace qv::gui_test
