// The profile lock is flock() on "instance.lock" in the data directory. The
// holder writes its process id and the path of its hand-over socket into the
// file; a later start reads them from there, so both find each other even
// when their runtime folders differ. The socket lives in the private runtime
// folder and is trusted only when it and the process behind it are ours.
#include "platform/profile_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/system_text.hpp"
#include "platform/local_endpoint.hpp"
#include "platform/private_files.hpp"

namespace qv::platform {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = "instance.lock";
constexpr std::size_t kMaxStartupId = 256;
constexpr std::size_t kMaxRequest = 1024;
// How long the running program waits for a connected start to speak.
constexpr std::chrono::milliseconds kRequestWait{2000};

struct HolderNote {
    std::uint32_t pid = 0;
    std::string socket;
};

std::string holder_note_text(const HolderNote& note) {
    return std::to_string(note.pid) + "\n" + note.socket + "\n";
}

// "PID\nSOCKET\n"; none while the holder is still writing it.
std::optional<HolderNote> parse_holder_note(const std::string& text) {
    const auto first = text.find('\n');
    if (first == std::string::npos || first == 0) return std::nullopt;
    const auto second = text.find('\n', first + 1);
    if (second == std::string::npos || second + 1 != text.size()) return std::nullopt;
    HolderNote note;
    for (char c : text.substr(0, first)) {
        if (c < '0' || c > '9' || note.pid > 0x7fffffffu / 10) return std::nullopt;
        note.pid = note.pid * 10 + static_cast<std::uint32_t>(c - '0');
    }
    note.socket = text.substr(first + 1, second - first - 1);
    return note;
}

// Replaces the file's content; false when that failed.
bool rewrite_fd(int fd, const std::string& text) {
    return ::ftruncate(fd, 0) == 0 &&
           ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

std::string read_all_fd(int fd) {
    std::string out;
    char buf[512];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || out.size() > 4096) break;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

// A regular file of ours, opened without following a link.
int open_lock_file(const fs::path& file, int flags, std::string& error) {
    int fd = ::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "Could not open " + file.string() + ": " + system_text(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        error = file.string() + " is not a file of ours";
        return -1;
    }
    return fd;
}

bool is_our_socket(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

// Printable ASCII only: the id goes to the window system as it is.
std::string clean_startup_id(std::string_view id) {
    if (id.size() > kMaxStartupId) return {};
    for (char c : id)
        if (c <= ' ' || c > '~') return {};
    return std::string(id);
}

// "present\tPID\tSTARTUP_ID\n"
std::optional<PresentRequest> parse_present_request(const std::string& line) {
    constexpr std::string_view head = "present\t";
    if (line.compare(0, head.size(), head) != 0) return std::nullopt;
    const auto tab = line.find('\t', head.size());
    if (tab == std::string::npos) return std::nullopt;
    PresentRequest r;
    for (char c : line.substr(head.size(), tab - head.size())) {
        if (c < '0' || c > '9' || r.pid > 0x7fffffffu / 10) return std::nullopt;
        r.pid = r.pid * 10 + static_cast<std::uint32_t>(c - '0');
    }
    r.startup_id = clean_startup_id(std::string_view(line).substr(tab + 1));
    return r;
}

// One line from `conn`, at most `cap` bytes, by `end`.
std::optional<std::string> read_line(LocalConnection& conn, Clock::time_point end,
                                     std::size_t cap) {
    std::string got;
    char buf[256];
    while (got.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || got.size() > cap) return std::nullopt;
        LocalRead r = conn.read(buf, sizeof buf, left);
        if (r.kind != LocalRead::data) return std::nullopt;
        got.append(buf, r.count);
    }
    got.resize(got.find('\n'));
    return got;
}

class LinuxProfileInstance final : public ProfileInstance {
  public:
    LinuxProfileInstance(int lock_fd, std::optional<LocalListener> listener)
        : lock_fd_(lock_fd), listener_(std::move(listener)) {
        if (listener_) server_ = std::thread([this] { serve(); });
    }

    ~LinuxProfileInstance() override {
        stopping_.store(true);
        if (listener_) listener_->interrupt();
        if (server_.joinable()) server_.join();
        listener_.reset();  // removes the socket file
        // The note goes before the lock, so no later start reads ours.
        (void)rewrite_fd(lock_fd_, "");
        ::close(lock_fd_);
    }

    void on_present(PresentHandler handler) override {
        std::lock_guard lock(handler_mu_);
        handler_ = std::move(handler);
    }

  private:
    void serve() {
        while (!stopping_.load()) {
            auto conn = listener_->accept();
            if (stopping_.load()) return;
            if (!conn) {
                // Out of descriptors, say: try again shortly rather than spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            answer(*conn);
        }
    }

    void answer(LocalConnection& conn) {
        if (conn.peer_uid() != current_user_id()) return;
        auto line = read_line(conn, Clock::now() + kRequestWait, kMaxRequest);
        if (!line) return;
        auto request = parse_present_request(*line);
        if (!request) return;
        {
            std::lock_guard lock(handler_mu_);
            if (handler_) handler_(*request);
        }
        (void)conn.write_all("ok\t" + std::to_string(::getpid()) + "\n");
    }

    int lock_fd_;
    std::optional<LocalListener> listener_;
    std::thread server_;
    std::atomic<bool> stopping_{false};
    std::mutex handler_mu_;
    PresentHandler handler_;
};

Result<LocalConnection> connect_to(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.empty() || text.size() >= sizeof addr.sun_path) return err("socket path too long");
    std::memcpy(addr.sun_path, text.data(), text.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(system_text(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        ::close(fd);
        return err(system_text(e));
    }
    return LocalConnection(fd);
}

// One try at the holder named in the note. None when it is not there (yet).
std::optional<Result<std::uint32_t>> try_present(const HolderNote& note,
                                                 std::string_view startup_id,
                                                 Clock::time_point end) {
    if (!is_our_socket(note.socket)) return std::nullopt;
    auto conn = connect_to(note.socket);
    if (!conn) return std::nullopt;
    if (conn->peer_uid() != current_user_id())
        return Result<std::uint32_t>(err("The running program's socket is not ours"));
    const std::string request =
        "present\t" + std::to_string(::getpid()) + "\t" + clean_startup_id(startup_id) + "\n";
    if (auto sent = conn->write_all(request); !sent) return std::nullopt;
    auto line = read_line(*conn, end, 64);
    if (!line || line->compare(0, 3, "ok\t") != 0) return std::nullopt;
    std::uint32_t pid = 0;
    for (char c : line->substr(3)) {
        if (c < '0' || c > '9' || pid > 0x7fffffffu / 10) return std::nullopt;
        pid = pid * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return Result<std::uint32_t>(pid);
}

}  // namespace

InstanceClaim claim_profile(const fs::path& data_dir) {
    InstanceClaim out;
    const fs::path file = data_dir / kLockName;
    int fd = open_lock_file(file, O_RDWR | O_CREAT, out.error);
    if (fd < 0) return out;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) {
            out.held_elsewhere = true;
        } else {
            out.error = "Could not lock " + file.string() + ": " + system_text(e);
        }
        return out;
    }
    auto socket_dir = private_dir("instance");
    // A holder that died left its socket behind.
    if (auto old = parse_holder_note(read_all_fd(fd)); old && socket_dir) {
        const fs::path stale = old->socket;
        if (stale.parent_path() == *socket_dir && is_our_socket(stale)) ::unlink(stale.c_str());
    }
    std::optional<LocalListener> listener;
    HolderNote note{static_cast<std::uint32_t>(::getpid()), {}};
    if (socket_dir) {
        const fs::path path = *socket_dir / ("p" + std::to_string(note.pid) + ".sock");
        if (auto bound = LocalListener::listen(path)) {
            listener = std::move(*bound);
            note.socket = path.string();
        }
    }
    // The lock is what counts: without a socket or a note we still hold the
    // profile, and later starts wait for an answer that never comes and say so.
    (void)rewrite_fd(fd, holder_note_text(note));
    out.instance = std::make_unique<LinuxProfileInstance>(fd, std::move(listener));
    return out;
}

Result<std::uint32_t> present_running_program(const fs::path& data_dir, std::string_view startup_id,
                                              std::chrono::milliseconds wait) {
    const auto end = Clock::now() + wait;
    const fs::path file = data_dir / kLockName;
    std::string last_error = "it did not answer";
    // The holder may have only just taken the lock: its note and socket
    // follow within moments.
    for (;;) {
        std::string error;
        int fd = open_lock_file(file, O_RDONLY, error);
        if (fd >= 0) {
            auto note = parse_holder_note(read_all_fd(fd));
            ::close(fd);
            if (note && !note->socket.empty()) {
                if (auto answered = try_present(*note, startup_id, end))
                    return std::move(*answered);
            }
        } else {
            last_error = error;
        }
        if (Clock::now() >= end) return err(last_error);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace qv::platform
