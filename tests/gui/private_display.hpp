#pragma once
// An X server of a test's own, for tests that watch the focus or send real
// key and pointer events: other suites share the run's display, and their
// windows would take the focus (or the clicks) meant for this test's window.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qv::gui_test {

// DISPLAY points at it while it lives, so the programs the test starts use
// it too.
class PrivateDisplay {
  public:
    explicit PrivateDisplay(std::string screen = "1280x800x24") {
        const char* old = std::getenv("DISPLAY");
        if (old) old_ = old;
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb", "-displayfd", fd,          "-screen",
                                         "0",    screen,       "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // Xvfb writes the display number once it accepts clients.
        std::string number;
        char c;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (pid_ > 0 && !number.empty()) {
            ::setenv("DISPLAY", (":" + number).c_str(), 1);
            ready_ = true;
        }
    }
    ~PrivateDisplay() {
        if (old_) ::setenv("DISPLAY", old_->c_str(), 1);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::optional<std::string> old_;
};

}  // namespace qv::gui_test
