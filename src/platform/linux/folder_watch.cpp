/*
 * Gives a token that stays equal as long as no change was noticed in a folder or its direct
 * subfolders. token() first takes in the queued inotify notices, each of which raises a counter,
 * then returns a random id joined with that counter. When the watch can no longer be relied on, it
 * is torn down and started again under a new id, so older tokens stop matching. A mutex in State
 * lets several threads ask for tokens.
 */
#include "platform/folder_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <unordered_set>

namespace qv::platform {
namespace {

// What changes a document or the set of folders; opening and reading do not.
constexpr std::uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                   IN_MOVE_SELF;

// Sixteen hex digits plus the terminator fill the 17 bytes. The randomness keeps tokens of a
// restarted watch, whose count begins at 0 again, from matching earlier ones.
std::string fresh_id() {
    std::random_device rd;
    std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

// fd is the inotify descriptor, or -1 while no watch is running; root is the watch number of the
// folder itself. token() holds mu around start, drain and stop.
struct FolderWatch::State {
    std::filesystem::path dir;
    std::mutex mu;
    int fd = -1;
    int root = -1;
    std::string id;
    std::uint64_t count = 0;

    // Closing the inotify descriptor also drops the watches added to it. Calling this again does
    // nothing.
    void stop() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        root = -1;
    }

    bool watch_child(const char* name) {
        const std::string path = (dir / name).string();
        int wd = ::inotify_add_watch(fd, path.c_str(), kChanges | IN_ONLYDIR | IN_DONT_FOLLOW);
        // Gone again, or not a folder (a link is not followed): nothing to watch.
        return wd >= 0 || errno == ENOENT || errno == ENOTDIR;
    }

    // The folder first, then what it holds: a folder made in between raises
    // a notice on the folder, so none is missed.
    bool start() {
        // A failure below leaves fd open; token() calls stop() to clean up.
        fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return false;
        root = ::inotify_add_watch(fd, dir.c_str(), kChanges | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (root < 0) return false;
        DIR* d = ::opendir(dir.c_str());
        if (!d) return false;
        bool ok = true;
        while (dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            // Some file systems give no type. Such an entry is tried anyway, and IN_ONLYDIR makes
            // the kernel reject it with ENOTDIR if it is no folder, which watch_child accepts.
            if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
            if (!watch_child(e->d_name)) {
                ok = false;
                break;
            }
        }
        ::closedir(d);
        if (!ok) return false;
        id = fresh_id();
        count = 0;
        return true;
    }

    // Takes in every queued notice; false when the watch can no longer vouch.
    bool drain() {
        alignas(inotify_event) char buf[16384];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // The descriptor is non-blocking, so EAGAIN means that the queue is empty, which is
            // the normal way out.
            if (n < 0 && errno == EAGAIN) return true;
            if (n <= 0) return false;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                // Records vary in length: a 16-byte header plus len bytes of padded name. With len
                // 16 the next record begins 32 bytes on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                // The kernel has dropped notices, so the count no longer reflects what happened.
                if (ev->mask & IN_Q_OVERFLOW) return false;
                // The watched folder itself was deleted, moved or lost its watch. The same notices
                // for a subfolder are merely counted.
                if (ev->wd == root && (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)))
                    return false;
                // Counts notices and not edits: saving one file can raise several. Tokens are
                // therefore to be compared for equality alone.
                ++count;
                // A subfolder that was created or moved in needs its own watch, or changes inside
                // it would go unnoticed.
                if (ev->wd == root && (ev->mask & IN_ISDIR) &&
                    (ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0 && !watch_child(ev->name))
                    return false;
            }
        }
    }
};

FolderWatch::FolderWatch(std::filesystem::path dir) : state_(std::make_unique<State>()) {
    state_->dir = std::move(dir);
}

FolderWatch::~FolderWatch() {
    state_->stop();
}

// For example, "<id>:3" becomes "<id>:5" after two more notices. An empty result means that the
// folder cannot be watched now; the next call tries again from the start.
std::optional<std::string> FolderWatch::token() {
    auto& s = *state_;
    std::lock_guard lock(s.mu);
    // A failed drain stops the watch, and the next check then starts a new one in the same call.
    if (s.fd >= 0 && !s.drain()) s.stop();
    if (s.fd < 0 && !s.start()) {
        s.stop();
        return std::nullopt;
    }
    return s.id + ":" + std::to_string(s.count);
}

}  // namespace qv::platform
