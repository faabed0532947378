#include "platform/process_info.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <system_error>

namespace qv::platform {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool process_exists(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;  // there, but someone else's
}

std::optional<std::filesystem::path> current_executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

}  // namespace qv::platform
