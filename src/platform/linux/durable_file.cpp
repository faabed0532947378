/*
 * Puts data on disk so that it outlasts a crash: a new file is written and flushed before success
 * is reported, and a rename is followed by a flush of the target's folder. A caller can fill a new
 * file with write_new_file_synced and then move it over an older one with rename_synced. Failures
 * come back as the system's error text.
 */
#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qv::platform {
namespace {

std::string errno_text(int e) {
    return std::error_code(e, std::generic_category()).message();
}

// An empty folder, which parent_path() gives for a bare name such as "a.txt", stands for the
// current one.
void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // Some file systems cannot flush a folder; the rename itself has happened.
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

Result<void> write_new_file_synced(const std::filesystem::path& path, std::string_view data) {
    // O_EXCL turns an existing name into an error, so the unlink on a later failure removes a file
    // this call made.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return err(errno_text(errno));
    // Takes the error number by value, because close and unlink may overwrite errno.
    auto fail = [&](int e) -> Result<void> {
        ::close(fd);
        ::unlink(path.c_str());
        return err(errno_text(e));
    };
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    // The descriptor is gone even when close reports an error, so fail(), which would close it
    // again, is not used here.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        return err(errno_text(e));
    }
    return {};
}

Result<void> sync_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return err(errno_text(errno));
    int rc = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    if (rc != 0) return err(errno_text(saved));
    return {};
}

Result<void> rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return err(errno_text(errno));
    sync_folder(to.parent_path());
    return {};
}

}  // namespace qv::platform
