#pragma once
// Starts the whole program as a user would, on a profile of the test's own:
// HOME and the XDG folders inside `home`, the bridge on `bridge_port`, and
// the display, session bus and runtime folder of the test run.
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tools/support/build_paths.hpp"

extern char** environ;

namespace qv::gui_test {

// The child's process id, or -1 when it could not be started.
inline pid_t start_program(const std::filesystem::path& home, std::uint16_t bridge_port) {
    std::vector<std::string> env_text = {
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "DRAVIK_BRIDGE_PORT=" + std::to_string(bridge_port),
        "NO_AT_BRIDGE=1",
        (std::string("LSAN_OPTIONS=suppressions=") + QV_LSAN_SUPPRESSIONS),
    };
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        for (const char* keep :
             {"DISPLAY=", "XAUTHORITY=", "PATH=", "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR="})
            if (kv.rfind(keep, 0) == 0) env_text.push_back(kv);
    }
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = QV_EXECUTABLE;
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

// Polls `done` every 50 ms until it holds or `limit` has passed.
template <class F>
bool wait_until(F done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace qv::gui_test
