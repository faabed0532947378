/*
 * Helpers that work on a folder through an open descriptor, so a path swapped midway does not
 * redirect them. One finds the real path of an opened folder, one writes a file directly in a
 * folder without following a link at its name, and one turns a path into a file URL. The small Fd
 * type closes descriptors on the early returns.
 */
#include "platform/folder_files.hpp"
#include "platform/linux/system_text.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::platform {
namespace {

// Closes its descriptor on destruction unless it is negative. It is copyable as declared, so a
// copy would close the same number twice; keep it as a local.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Opens the folder and asks the kernel, through /proc/self/fd, what path the descriptor has. Links
// in the given path are thereby resolved.
Result<std::filesystem::path> opened_dir_path(const std::filesystem::path& dir) {
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd < 0) return err(system_text(errno));
    const std::string link = "/proc/self/fd/" + std::to_string(d.fd);
    std::string out(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
        if (n < 0) return err(system_text(errno));
        // readlink cuts off silently and adds no terminator. A result that fills the whole buffer
        // may be cut short, so 4096 bytes returned into 4096 means another try with 8192.
        if (static_cast<std::size_t>(n) < out.size()) {
            out.resize(static_cast<std::size_t>(n));
            break;
        }
        out.resize(out.size() * 2);
    }
    if (out.empty() || out.front() != '/') return err("the folder has no path any more");
    return std::filesystem::path(out);
}

// The mode 0600 applies to a newly created file; an existing one keeps its mode and is truncated.
Result<void> write_file_in_dir_no_follow(const std::filesystem::path& dir, std::string_view name,
                                         std::string_view data) {
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd < 0) return err(system_text(errno));
    const std::string n(name);
    // Non-blocking open: a named pipe under the name fails instead of
    // waiting for a reader.
    Fd f{::openat(d.fd, n.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600)};
    if (f.fd < 0) return err(system_text(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return err(system_text(errno));
    // Needed besides the non-blocking open: a named pipe that does have a reader opens without
    // error and is turned away here.
    if (!S_ISREG(st.st_mode)) return err("not a regular file");
    // A part-written file is of no use to anyone: it goes.
    auto fail = [&](int e) -> Result<void> {
        ::unlinkat(d.fd, n.c_str(), 0);
        return err(system_text(e));
    };
    while (!data.empty()) {
        ssize_t w = ::write(f.fd, data.data(), data.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(errno);
        data.remove_prefix(static_cast<std::size_t>(w));
    }
    // Closed by hand because a destructor could not report the error. The descriptor is then set
    // to -1 so that ~Fd does not close the number a second time.
    const int closed = ::close(f.fd);
    f.fd = -1;
    if (closed != 0) return fail(errno);
    return {};
}

std::optional<std::string> file_url_of(const std::filesystem::path& path) {
    // A file URL cannot express a relative path, and g_filename_to_uri refuses one.
    if (!path.is_absolute()) return std::nullopt;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return std::nullopt;
    std::string out(uri);
    g_free(uri);
    return out;
}

}  // namespace qv::platform
