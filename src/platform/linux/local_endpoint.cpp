/*
 * Local communication over Unix domain sockets: a listener bound to a path, and connections with
 * timed reads and complete writes. LocalListener::listen clears a socket file left behind, binds,
 * restricts the file's mode and only then listens; accept then hands out LocalConnection objects.
 * Bound paths are also kept in a process-wide list, so an exit handler can remove the files of
 * listeners that were not destroyed. Device and inode numbers guard these removals, so a socket
 * that another process has since put at the path is left alone.
 */
#include "platform/local_endpoint.hpp"
#include "platform/linux/system_text.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace qv::platform {
namespace {

// Sockets bound by this process, removed at a normal exit: the serving
// thread holds its listener for the process's life and is never joined.
struct BoundSocket {
    std::string path;
    std::uint64_t device;
    std::uint64_t inode;
};
// Guards g_bound and the list it points to.
std::mutex g_bound_mu;
// Allocated on first use and not freed, so no destructor at exit can take the list away while a
// thread or the exit handler still uses it.
std::vector<BoundSocket>* g_bound = nullptr;

// True if the path still names the socket that was bound. lstat keeps a link placed there from
// counting as its target.
bool same_socket(const std::string& path, std::uint64_t device, std::uint64_t inode) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device &&
           st.st_ino == inode;
}

void remove_bound_sockets() {
    std::lock_guard lock(g_bound_mu);
    if (!g_bound) return;
    for (const auto& s : *g_bound)
        if (same_socket(s.path, s.device, s.inode)) ::unlink(s.path.c_str());
    g_bound->clear();
}

// Registers the exit handler along with the first entry, so it is registered once however many
// sockets are bound.
void remember_bound(const std::string& path, std::uint64_t device, std::uint64_t inode) {
    std::lock_guard lock(g_bound_mu);
    if (!g_bound) {
        g_bound = new std::vector<BoundSocket>();
        std::atexit(remove_bound_sockets);
    }
    g_bound->push_back({path, device, inode});
}

void forget_bound(const std::string& path) {
    std::lock_guard lock(g_bound_mu);
    if (!g_bound) return;
    g_bound->erase(std::remove_if(g_bound->begin(), g_bound->end(),
                                  [&](const BoundSocket& s) { return s.path == path; }),
                   g_bound->end());
}

// The zeroed address supplies the terminating null byte, which is why a path as long as sun_path
// is refused: with the 108 bytes Linux has, 107 is the longest that fits.
bool fill_address(const std::string& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// True when a server accepts connections at `addr`.
bool answers(const sockaddr_un& addr) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// The effective id, and so directly comparable with what peer_uid() returns.
std::uint32_t current_user_id() {
    return static_cast<std::uint32_t>(::geteuid());
}

// Closes the connection held so far before taking over the other one. The source is left with -1,
// so the descriptor keeps a single owner.
LocalConnection& LocalConnection::operator=(LocalConnection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// The kernel records these credentials when the connection is made, so they describe the peer at
// that moment and not what it claims in its messages.
std::optional<std::uint32_t> LocalConnection::peer_uid() const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(cred.uid);
}

// Waits for data up to the given time, then takes what is there, which may be less than capacity.
// Error paths fill in the error text and leave kind at its default. capacity must be above 0,
// since a zero-length receive returns 0 and would be read as closed.
LocalRead LocalConnection::read(char* buffer, std::size_t capacity,
                                std::chrono::milliseconds wait) {
    LocalRead out;
    if (fd_ < 0) {
        out.error = system_text(EBADF);
        return out;
    }
    // Measured on the monotonic clock, so an interrupted poll waits only
    // for what is left.
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        // A negative timeout would make poll wait without end, so a deadline already passed
        // becomes 0. With a wait of 100 ms and an interruption after 60, the second poll gets
        // about 40.
        int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.error = system_text(errno);
            return out;
        }
        if (n == 0) {
            out.kind = LocalRead::timed_out;
            return out;
        }
        break;
    }
    for (;;) {
        // MSG_DONTWAIT keeps a wake-up without data from blocking past the deadline.
        ssize_t got = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        // A peer that vanished abruptly is reported like one that closed in an orderly way.
        if (got < 0 && (errno == ECONNRESET || errno == EPIPE)) {
            out.kind = LocalRead::closed;
            return out;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Readiness without data: wait again for what is left.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                out.kind = LocalRead::timed_out;
                return out;
            }
            return read(buffer, capacity, left);
        }
        if (got < 0) {
            out.error = system_text(errno);
            return out;
        }
        // Zero bytes on a stream socket mean that the peer has finished sending.
        out.kind = got == 0 ? LocalRead::closed : LocalRead::data;
        out.count = static_cast<std::size_t>(got);
        return out;
    }
}

// Sends the whole text or reports an error; after an error part of it may already have gone out.
// There is no time limit, so a peer that does not read can hold the caller.
Result<void> LocalConnection::write_all(std::string_view bytes) {
    if (fd_ < 0) return err(system_text(EBADF));
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by
        // default end the process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(system_text(errno));
        if (n == 0) return err("the write accepted no bytes");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Ends traffic both ways but keeps the descriptor open. A thread waiting in read() wakes up, and
// the number cannot be reused for something else under its feet, as it could after close().
void LocalConnection::shut_down() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void LocalConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close() harmless, where the old number might by then belong to another file.
    fd_ = -1;
}

Result<LocalListener> LocalListener::listen(const std::filesystem::path& path) {
    const std::string text = path.string();
    sockaddr_un addr{};
    if (!fill_address(text, addr)) return err("socket path too long: " + text);

    struct stat st {};
    // bind fails if the name exists, so a leftover socket has to go first. Something that is not a
    // socket, or a socket with a server behind it, is left in place and reported.
    if (::lstat(text.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return err(text + " exists and is not a socket");
        if (answers(addr)) return err("another server is listening on " + text);
        // ENOENT is accepted: someone else removed the file in between, which is just as good.
        if (::unlink(text.c_str()) != 0 && errno != ENOENT) return err(system_text(errno));
    } else if (errno != ENOENT) {
        return err(system_text(errno));
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(system_text(errno));
    // The folder is the user's own; the mode is closed straight after the
    // bind, before any client is let in by listen().
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd);
        return err(system_text(e));
    }
    // The order matters: the mode is narrowed before listen(), and until then connection attempts
    // are refused. The lstat refills st with the identity of the new socket file, which is kept
    // for the later removal.
    if (::chmod(text.c_str(), 0600) != 0 || ::lstat(text.c_str(), &st) != 0 ||
        ::listen(fd, 16) != 0) {
        // Saved first, because unlink and close may change errno.
        int e = errno;
        ::unlink(text.c_str());
        ::close(fd);
        return err(system_text(e));
    }
    LocalListener out;
    out.fd_ = fd;
    out.path_ = path;
    out.device_ = st.st_dev;
    out.inode_ = st.st_ino;
    remember_bound(text, out.device_, out.inode_);
    return out;
}

// The source gets -1, so its destructor neither unlinks the file nor closes the descriptor. The
// process-wide list is keyed by path and needs no update.
LocalListener::LocalListener(LocalListener&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), device_(other.device_), inode_(other.inode_) {
    other.fd_ = -1;
    other.path_.clear();
}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
    if (this != &other) {
        // Has to come before the members are overwritten, since it uses the old path, device and
        // inode to remove the old socket file.
        release();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        device_ = other.device_;
        inode_ = other.inode_;
        other.fd_ = -1;
        other.path_.clear();
    }
    return *this;
}

LocalListener::~LocalListener() {
    release();
}

// Removes the socket file if it is still ours, takes the path off the exit list and closes the
// descriptor. A negative descriptor marks a listener that was moved from or already released, and
// nothing is done.
void LocalListener::release() {
    if (fd_ < 0) return;
    const std::string text = path_.string();
    if (same_socket(text, device_, inode_)) ::unlink(text.c_str());
    forget_bound(text);
    ::close(fd_);
    fd_ = -1;
}

// On Linux this makes an accept() blocked in another thread return with an error. The descriptor
// and the socket file stay until release().
void LocalListener::interrupt() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Blocks until a client connects. After interrupt() it returns an error, which a serving loop can
// take as its signal to end.
Result<LocalConnection> LocalListener::accept() {
    for (;;) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return LocalConnection(fd);
        if (errno == EINTR) continue;
        return err(system_text(errno));
    }
}

}  // namespace qv::platform
