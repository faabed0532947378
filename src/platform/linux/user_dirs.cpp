#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/env.hpp"

namespace qv::platform {

std::optional<std::filesystem::path> profile_dir() {
    if (auto home = get_env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* out = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir &&
        out->pw_dir[0] != '\0') {
        return std::filesystem::path(out->pw_dir);
    }
    return std::nullopt;
}

}  // namespace qv::platform
