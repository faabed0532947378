/*
 * Checks who owns a path, judged by the effective user id. The first check follows links and
 * reports a failed lookup as an error; the two no-follow checks look at the name itself and answer
 * false when it cannot be examined.
 */
#include "platform/file_owner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::platform {

Result<bool> owned_by_self_or_system(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return err(std::strerror(errno));
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// With lstat a symbolic link is seen as a link, so it gives false even when it leads to a regular
// file of the user's.
bool own_regular_file_no_follow(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

bool own_directory_no_follow(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace qv::platform
