/*
 * Reads a whole regular file into memory without ever returning more than the caller's cap. The
 * size from fstat rejects an oversized file before any read, and the loop then reads to the end,
 * since the file may change meanwhile. OS failures become error text, while an oversized file is a
 * successful result with too_large set.
 */
#include "platform/bounded_read.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::platform {
namespace {

std::string os_error(int code) {
    return std::strerror(code);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<BoundedRead> read_file_capped(const std::filesystem::path& path, std::uint64_t cap) {
    Fd f;
    // Non-blocking so a named pipe cannot hold the caller; cleared below.
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f.fd < 0) return err(os_error(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return err(os_error(errno));
    if (S_ISDIR(st.st_mode)) return err(os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return err("Not a regular file");
    BoundedRead out;
    if (static_cast<std::uint64_t>(st.st_size) > cap) {
        out.too_large = true;
        return out;
    }
    int flags = ::fcntl(f.fd, F_GETFL);
    if (flags >= 0) ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
    out.bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    // One byte beyond the cap tells a file that grew since it was measured.
    const std::uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
    for (;;) {
        // With a cap of 100 and a 100-byte file, the full buffer grows to 101 and the next read
        // returns 0, so the file fits. A 101st byte would make it too large.
        if (have == out.bytes.size()) {
            if (have >= limit) break;
            out.bytes.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(limit, have + 65536)));
        }
        ssize_t n = ::read(f.fd, out.bytes.data() + have, out.bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(os_error(errno));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > cap) return BoundedRead{true, {}};
    out.bytes.resize(have);
    return out;
}

}  // namespace qv::platform
