/*
 * Reads file identity, writes files through a raw descriptor and switches the calling thread to a
 * UTF-8 character locale for a scope. A WriteFile is opened, written, synced if need be and
 * closed; calling close reports an error that the destructor would swallow. Errors after the open
 * go through fail, which keeps the code in error_ and returns its text.
 */
#include "platform/tree_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <locale.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace qv::platform {
namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

std::optional<FileId> file_id(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link and its target give the same id, and a dangling link
    // gives none.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<WriteFile> WriteFile::open(const std::filesystem::path& path, std::error_code* why) {
    // O_NOFOLLOW fails the open when the last path part is a symbolic link, so the truncation
    // can't empty the link's target.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        const int e = errno;
        if (why) *why = std::error_code(e, std::generic_category());
        return err(errno_text(e));
    }
    return WriteFile(fd);
}

Result<void> WriteFile::fail(int e) {
    error_ = std::error_code(e, std::generic_category());
    return err(errno_text(e));
}

WriteFile::~WriteFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> WriteFile::write(std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // A write may be partial: of 10 bytes with n at 4, the next round sends the remaining 6.
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

Result<void> WriteFile::sync() {
    if (fd_ < 0) return fail(EBADF);
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) return fail(errno);
    }
    return {};
}

Result<void> WriteFile::close() {
    int fd = fd_;
    // Cleared first, so the destructor can't close the same number again after a failure.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return fail(errno);
    return {};
}

ThreadUtf8Text::ThreadUtf8Text() {
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!utf8) return;
    utf8_ = utf8;
    previous_ = ::uselocale(utf8);
}

ThreadUtf8Text::~ThreadUtf8Text() {
    // The thread must leave our locale before it is freed.
    if (!utf8_) return;
    ::uselocale(static_cast<locale_t>(previous_));
    ::freelocale(static_cast<locale_t>(utf8_));
}

}  // namespace qv::platform
