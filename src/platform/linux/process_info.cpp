#include "platform/process_info.hpp"

#include <unistd.h>

#include <system_error>

namespace qv::platform {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::filesystem::path> current_executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

}  // namespace qv::platform
