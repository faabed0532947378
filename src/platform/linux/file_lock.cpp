#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qv::platform {
namespace {

std::string errno_text(int e) {
    return std::error_code(e, std::generic_category()).message();
}

}  // namespace

struct FileLock::Impl {
    int fd = -1;
    ~Impl() {
        // Closing the last descriptor of the open file releases the lock.
        if (fd >= 0) ::close(fd);
    }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_file) {
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return err(errno_text(errno));
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    // flock, not fcntl: its lock belongs to this open file, so another thread
    // closing some other descriptor of the same file cannot drop it.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return err(errno_text(errno));
    }
    return FileLock(std::move(impl));
}

}  // namespace qv::platform
