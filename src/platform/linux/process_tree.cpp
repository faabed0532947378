// Process trees over /proc: the snapshot, the tree kill, the subreaper and
// the reaper that collects the orphans it brings us.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/env.hpp"
#include "platform/linux/process_registry.hpp"
#include "platform/process.hpp"
#include "platform/process_identity.hpp"

namespace qv::platform {
namespace detail {

std::string errno_text(int error) {
    char buf[256];
    return ::strerror_r(error, buf, sizeof buf);
}

namespace {

struct Registry {
    std::set<pid_t> owned;                  // children whose Child handle will collect them
    std::set<pid_t> groups;                 // process groups our children lead
    std::set<pid_t> dropped;                // children whose handle went away before they ended
    std::map<pid_t, std::uint64_t> doomed;  // members of trees we killed, by start time
};

// Never destroyed: the reaper thread may still be sweeping while the
// program's statics go away at exit.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

bool read_file(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

template <class T>
bool parse_number(std::string_view text, T& value) {
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && p == text.data() + text.size();
}

std::vector<pid_t> list_pids() {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    while (dirent* e = ::readdir(dir)) {
        pid_t pid = 0;
        if (parse_number(std::string_view(e->d_name), pid) && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
    return pids;
}

}  // namespace

std::mutex& registry_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

void registry_add_child_locked(pid_t pid) {
    registry().owned.insert(pid);
    registry().groups.insert(pid);
}

void registry_child_reaped_locked(pid_t pid) {
    registry().owned.erase(pid);
}

void registry_child_dropped_locked(pid_t pid) {
    registry().owned.erase(pid);
    registry().dropped.insert(pid);
}

void registry_mark_doomed_locked(pid_t pid, std::uint64_t start_time) {
    registry().doomed[pid] = start_time;
}

std::optional<StatInfo> read_stat(pid_t pid) {
    std::string text;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", text)) return std::nullopt;
    // The command name sits in parentheses and may itself hold ") ".
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest(text);
    rest.remove_prefix(close + 2);
    while (!rest.empty() && fields.size() < 20) {
        const auto sp = rest.find(' ');
        fields.push_back(rest.substr(0, sp));
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
    }
    // state ppid pgrp ... starttime is the 20th field after the name.
    if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
    StatInfo info;
    info.pid = pid;
    info.state = fields[0][0];
    if (!parse_number(fields[1], info.ppid) || !parse_number(fields[2], info.pgrp) ||
        !parse_number(fields[19], info.start_time))
        return std::nullopt;
    return info;
}

std::vector<StatInfo> scan_stats() {
    std::vector<StatInfo> out;
    for (pid_t pid : list_pids()) {
        if (auto s = read_stat(pid)) out.push_back(*s);
    }
    return out;
}

// ---- the reaper -------------------------------------------------------------

namespace {

// Never destroyed, like the registry.
struct ReaperWake {
    std::mutex mutex;
    std::condition_variable cv;
    bool poked = false;
};
ReaperWake& wake() {
    static ReaperWake* w = new ReaperWake;
    return *w;
}

// Sleeps in waitid until some child of ours has ended, collects what is
// plainly ours, and backs off while the only ended children are ones whose
// owners (a Child handle, another library) have yet to collect them.
[[noreturn]] void reaper_loop() {
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) < 0) {
            if (errno == EINTR) continue;
            // No children at all: sleep until a spawn says there are.
            std::unique_lock lock(wake().mutex);
            wake().cv.wait_for(lock, std::chrono::seconds(2), [] { return wake().poked; });
            wake().poked = false;
            continue;
        }
        if (reap_orphans() > 0) {
            backoff = std::chrono::milliseconds(0);
            continue;
        }
        backoff =
            std::clamp(backoff * 2, std::chrono::milliseconds(20), std::chrono::milliseconds(2000));
        std::unique_lock lock(wake().mutex);
        wake().cv.wait_for(lock, backoff, [] { return wake().poked; });
        if (wake().poked) backoff = std::chrono::milliseconds(0);
        wake().poked = false;
    }
}

}  // namespace

void notify_reaper() {
    static std::once_flag started;
    std::call_once(started, [] {
        try {
            std::thread(reaper_loop).detach();
        } catch (const std::system_error&) {
            // No thread to be had: ended orphans then wait for the next
            // reap_orphans() (every tree kill runs one).
        }
    });
    {
        std::lock_guard lock(wake().mutex);
        wake().poked = true;
    }
    wake().cv.notify_one();
}

}  // namespace detail

using detail::errno_text;
using detail::read_stat;
using detail::scan_stats;
using detail::StatInfo;

std::size_t reap_orphans() {
    // The scan only says where to look: it is not one instant of the system,
    // so every decision below is checked again on the process itself.
    const auto stats = scan_stats();
    const pid_t self = ::getpid();
    std::size_t reaped = 0;
    std::lock_guard lock(detail::registry_mutex());
    auto& reg = detail::registry();
    for (const auto& s : stats) {
        if (s.ppid != self || s.state != 'Z' || reg.owned.count(s.pid)) continue;
        const auto doomed = reg.doomed.find(s.pid);
        const bool ours = reg.dropped.count(s.pid) || reg.groups.count(s.pgrp) ||
                          (doomed != reg.doomed.end() && doomed->second == s.start_time);
        if (!ours) continue;
        const auto now = read_stat(s.pid);
        if (!now || now->state != 'Z' || now->start_time != s.start_time || now->ppid != self)
            continue;
        int raw = 0;
        pid_t r;
        do {
            r = ::waitpid(s.pid, &raw, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == s.pid) {
            ++reaped;
            reg.dropped.erase(s.pid);
            reg.doomed.erase(s.pid);
        }
    }
    // Forget what can no longer turn up. The kernel answers "no member of
    // this group, zombies included" at one instant, which a scan cannot; and
    // the group's number is not handed out again while a member exists.
    std::erase_if(reg.groups, [&](pid_t g) {
        return !reg.owned.count(g) && !reg.dropped.count(g) && ::kill(-g, 0) != 0 && errno == ESRCH;
    });
    std::erase_if(reg.dropped, [&](pid_t p) { return ::kill(p, 0) != 0 && errno == ESRCH; });
    std::erase_if(reg.doomed, [&](const auto& d) {
        const auto now = read_stat(d.first);
        return !now || now->start_time != d.second;
    });
    return reaped;
}

// ---- snapshot ---------------------------------------------------------------

namespace {

ProcessEntry entry_of(const detail::StatInfo& s) {
    ProcessEntry e;
    e.pid = static_cast<std::uint32_t>(s.pid);
    e.parent_pid = static_cast<std::uint32_t>(s.ppid);
    e.start_time = s.start_time;
    const std::string dir = "/proc/" + std::to_string(s.pid);
    char link[4096];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), link, sizeof link);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof link)
        e.executable = std::string(link, static_cast<std::size_t>(n));
    std::string cmdline;
    if (detail::read_file(dir + "/cmdline", cmdline)) {
        std::size_t start = 0;
        while (start < cmdline.size()) {
            auto end = cmdline.find('\0', start);
            if (end == std::string::npos) end = cmdline.size();
            e.command_line.emplace_back(cmdline, start, end - start);
            start = end + 1;
        }
    }
    return e;
}

bool valid_pid(std::uint32_t id) {
    return id > 0 && id <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
}

}  // namespace

std::vector<ProcessEntry> process_snapshot() {
    std::vector<ProcessEntry> out;
    for (const auto& s : scan_stats()) out.push_back(entry_of(s));
    return out;
}

std::optional<ProcessEntry> own_process(std::uint32_t id) {
    if (!valid_pid(id)) return std::nullopt;
    const auto pid = static_cast<pid_t>(id);
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != ::geteuid())
        return std::nullopt;
    const auto s = read_stat(pid);
    if (!s || s->state == 'Z' || s->state == 'X') return std::nullopt;
    auto e = entry_of(*s);
    // The arguments are read after the start time: still the same process?
    const auto again = read_stat(pid);
    if (!again || again->start_time != s->start_time) return std::nullopt;
    return e;
}

// ---- tree kill --------------------------------------------------------------

namespace {

// One process, pinned: through its pidfd where the kernel gives one, else by
// pid checked against its start time before every signal.
class ProcRef {
  public:
    static std::optional<ProcRef> open(pid_t pid, std::uint64_t start_time, int& error) {
        ProcRef ref;
        ref.pid_ = pid;
        ref.start_time_ = start_time;
        ref.fd_ = ::pidfd_open(pid, 0);
        if (ref.fd_ < 0 && errno != ENOSYS) {
            error = errno;
            return std::nullopt;
        }
        // The pid may have been reused between the scan and the open.
        const auto now = read_stat(pid);
        if (!now || now->start_time != start_time) {
            error = ESRCH;
            return std::nullopt;
        }
        return ref;
    }
    ProcRef(ProcRef&& o) noexcept : pid_(o.pid_), start_time_(o.start_time_), fd_(o.fd_) {
        o.fd_ = -1;
    }
    ProcRef(const ProcRef&) = delete;
    ProcRef& operator=(const ProcRef&) = delete;
    ~ProcRef() {
        if (fd_ >= 0) ::close(fd_);
    }

    // 0, or the errno of the failure. A process already gone counts as done.
    int signal(int sig) const {
        if (fd_ >= 0) {
            if (::pidfd_send_signal(fd_, sig, nullptr, 0) == 0 || errno == ESRCH) return 0;
            return errno;
        }
        const auto now = read_stat(pid_);
        if (!now || now->start_time != start_time_) return 0;
        if (::kill(pid_, sig) == 0 || errno == ESRCH) return 0;
        return errno;
    }

    // True once the process has ended (a zombie has ended).
    bool wait_ended(std::chrono::milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (fd_ >= 0) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                pollfd p{fd_, POLLIN, 0};
                const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
                if (r > 0) return true;
                if (r < 0 && errno != EINTR) return false;
            } else {
                const auto now = read_stat(pid_);
                if (!now || now->start_time != start_time_ || now->state == 'Z' ||
                    now->state == 'X')
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (Clock::now() >= deadline) return false;
        }
    }

  private:
    ProcRef() = default;
    pid_t pid_ = 0;
    std::uint64_t start_time_ = 0;
    int fd_ = -1;
};

bool is_self_or_ancestor(pid_t pid) {
    std::set<pid_t> seen;
    for (pid_t p = ::getpid(); p > 0 && seen.insert(p).second;) {
        if (p == pid) return true;
        const auto s = read_stat(p);
        if (!s) break;
        p = s->ppid;
    }
    return false;
}

}  // namespace

Result<void> kill_process_tree(std::uint32_t id, std::chrono::milliseconds confirm) {
    const std::string prefix = "PID " + std::to_string(id);
    auto not_confirmed = [&](const std::string& why) {
        return err(prefix + " exit not confirmed: " + why);
    };
    auto failed = [&](const std::string& why) {
        return err(prefix + " termination failed: " + why);
    };

    const auto root_pid = static_cast<pid_t>(id);
    if (root_pid <= 0) return not_confirmed(errno_text(ESRCH));
    if (is_self_or_ancestor(root_pid)) return failed("it is this program or one of its parents");
    const auto root_stat = read_stat(root_pid);
    if (!root_stat) return not_confirmed(errno_text(ESRCH));
    int error = 0;
    auto root = ProcRef::open(root_pid, root_stat->start_time, error);
    if (!root) return error == ESRCH ? not_confirmed(errno_text(ESRCH)) : failed(errno_text(error));

    // Stop the whole tree first, top down and round after round until a scan
    // finds nobody new: a stopped process cannot fork, so nothing escapes
    // while the kills go out, and no orphan leaves the tree by being
    // reparented before we reach it.
    if (const int e = root->signal(SIGSTOP); e != 0) return failed(errno_text(e));
    struct Member {
        ProcRef ref;
        int depth;
        std::uint64_t start_time;
    };
    std::unordered_map<pid_t, Member> members;
    for (int round = 0; round < 1000; ++round) {
        std::unordered_map<pid_t, std::vector<StatInfo>> children;
        for (const auto& s : scan_stats()) children[s.ppid].push_back(s);
        std::vector<std::pair<pid_t, int>> queue{{root_pid, 0}};
        bool found_new = false;
        for (std::size_t i = 0; i < queue.size(); ++i) {
            const auto [parent, depth] = queue[i];
            for (const auto& c : children[parent]) {
                queue.emplace_back(c.pid, depth + 1);
                const auto known = members.find(c.pid);
                if (known != members.end() && known->second.start_time == c.start_time) continue;
                int e = 0;
                auto ref = ProcRef::open(c.pid, c.start_time, e);
                if (!ref) continue;  // gone already
                ref->signal(SIGSTOP);
                members.erase(c.pid);
                members.emplace(c.pid, Member{std::move(*ref), depth + 1, c.start_time});
                found_new = true;
            }
        }
        if (!found_new) break;
    }

    // Deepest first, so a parent never outlives the children it could reap
    // or replace.
    std::vector<const Member*> order;
    order.reserve(members.size());
    for (const auto& [pid, m] : members) order.push_back(&m);
    std::sort(order.begin(), order.end(),
              [](const Member* a, const Member* b) { return a->depth > b->depth; });
    {
        // Their zombies come to us when their parents die; the reaper may
        // take them whatever process group they moved to.
        std::lock_guard lock(detail::registry_mutex());
        for (const auto& [pid, m] : members) detail::registry_mark_doomed_locked(pid, m.start_time);
    }
    for (const Member* m : order) m->ref.signal(SIGKILL);
    const int root_error = root->signal(SIGKILL);
    if (root_error != 0) return failed(errno_text(root_error));

    const bool ended = root->wait_ended(confirm);
    reap_orphans();
    if (!ended)
        return not_confirmed("still running after " + std::to_string(confirm.count()) + " ms");
    return ok();
}

Result<void> end_process(std::uint32_t id, std::uint64_t start_time,
                         std::chrono::milliseconds confirm) {
    const std::string prefix = "PID " + std::to_string(id);
    if (!valid_pid(id)) return ok();
    const auto pid = static_cast<pid_t>(id);
    if (is_self_or_ancestor(pid))
        return err(prefix + " termination failed: it is this program or one of its parents");
    int error = 0;
    auto ref = ProcRef::open(pid, start_time, error);
    if (!ref) {
        if (error == ESRCH) return ok();
        return err(prefix + " termination failed: " + errno_text(error));
    }
    if (const int e = ref->signal(SIGKILL); e != 0)
        return err(prefix + " termination failed: " + errno_text(e));
    const bool ended = ref->wait_ended(confirm);
    reap_orphans();
    if (!ended)
        return err(prefix + " exit not confirmed: still running after " +
                   std::to_string(confirm.count()) + " ms");
    return ok();
}

// ---- start-up ---------------------------------------------------------------

Result<void> set_child_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return err(errno_text(errno));
    // Orphans that end before any spawn of ours still get collected.
    detail::notify_reaper();
    return ok();
}

void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

// ---- PATH search ------------------------------------------------------------

namespace {

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_in_path(std::string_view name,
                                                  std::optional<std::string> path_list) {
    if (name.empty()) return std::nullopt;
    const std::string n(name);
    if (n.find('/') != std::string::npos) {
        if (is_executable_file(n)) return std::filesystem::path(n);
        return std::nullopt;
    }
    if (!path_list) path_list = get_env("PATH");
    if (!path_list) path_list = "/usr/local/bin:/usr/bin:/bin";
    std::string_view rest(*path_list);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // An empty entry would mean the current folder: a program found there
        // is whatever the folder we happen to stand in holds.
        if (!dir.empty()) {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate += '/';
            candidate += n;
            if (is_executable_file(candidate)) return std::filesystem::path(candidate);
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace qv::platform
