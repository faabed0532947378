// Spawning children with posix_spawn, their pipes and their exit.
//
// posix_spawn covers everything asked of a child here (glibc 2.34+ has the
// working folder and closefrom file actions), so there is no fork/exec path:
// glibc's clone-with-vfork spawn is cheap even from a large, threaded process
// and reports exec failures as its own return value.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "platform/env.hpp"
#include "platform/linux/process_registry.hpp"

extern char** environ;

namespace qv::platform {

using detail::errno_text;

namespace {

constexpr std::size_t kReadChunk = 65536;

int poll_timeout_ms(std::optional<Deadline> deadline) {
    if (!deadline) return -1;
    const auto now = Clock::now();
    if (*deadline <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool passed(std::optional<Deadline> deadline) {
    return deadline && Clock::now() >= *deadline;
}

// True when fd has an event, false when the deadline came first.
Result<bool> wait_for_fd(int fd, short events, std::optional<Deadline> deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, poll_timeout_ms(deadline));
        if (r > 0) return true;
        if (r == 0) {
            if (!deadline || passed(deadline)) return false;
            continue;  // poll rounds milliseconds; try again until the deadline
        }
        if (errno != EINTR) return err(errno_text(errno));
    }
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Keeps our descriptors off 0-2, so dup2 in the child always copies onto a
// different number and so clears close-on-exec there.
int lift_fd(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return lifted;
}

// Blocks SIGPIPE in this thread for one write and swallows the one the write
// raises, so a dead reader is an EPIPE error even where SIGPIPE is not
// ignored process-wide.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    void swallow() {
        if (was_pending_) return;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        timespec zero{};
        while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }

  private:
    sigset_t old_;
    bool was_pending_ = false;
};

ExitStatus decode_status(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) {
        s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        s.signal = WTERMSIG(raw);
        s.code = 128 + s.signal;
    }
    return s;
}

bool has_nul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

std::string entry_name(std::string_view entry) {
    const auto eq = entry.find('=');
    return std::string(eq == std::string_view::npos ? entry : entry.substr(0, eq));
}

}  // namespace

// ---- environment lists ------------------------------------------------------

EnvList current_environment() { return environment_snapshot(); }

std::optional<std::string> env_get(const EnvList& env, std::string_view name) {
    for (const auto& e : env) {
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    }
    return std::nullopt;
}

void env_set(EnvList& env, std::string_view name, std::string_view value) {
    std::string entry(name);
    entry += '=';
    entry += value;
    bool placed = false;
    for (auto it = env.begin(); it != env.end();) {
        if (entry_name(*it) == name) {
            if (!placed) {
                *it = entry;
                placed = true;
                ++it;
            } else {
                it = env.erase(it);
            }
        } else {
            ++it;
        }
    }
    if (!placed) env.push_back(std::move(entry));
}

void env_unset(EnvList& env, std::string_view name) {
    std::erase_if(env, [&](const std::string& e) { return entry_name(e) == name; });
}

// ---- pipes ------------------------------------------------------------------

PipeReader::PipeReader(PipeReader&& other) noexcept
    : fd_(other.fd_), eof_(other.eof_), buffer_(std::move(other.buffer_)) {
    other.fd_ = -1;
    other.eof_ = false;
    other.buffer_.clear();
}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        eof_ = other.eof_;
        buffer_ = std::move(other.buffer_);
        other.fd_ = -1;
        other.eof_ = false;
        other.buffer_.clear();
    }
    return *this;
}

PipeReader::~PipeReader() {
    close();
}

void PipeReader::close() {
    close_fd(fd_);
}

// Hands over what is buffered, leaving the buffer empty.
ReadResult PipeReader::take_buffer(bool eof, bool timed_out) {
    ReadResult r;
    r.data = std::move(buffer_);
    buffer_.clear();
    r.eof = eof;
    r.timed_out = timed_out;
    return r;
}

Result<bool> PipeReader::fill() {
    if (fd_ < 0 || eof_) return false;
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return err(errno_text(errno));
    }
}

Result<ReadResult> PipeReader::read_line(std::optional<Deadline> deadline) {
    std::size_t scanned = 0;
    for (;;) {
        const auto nl = buffer_.find('\n', scanned);
        if (nl != std::string::npos) {
            ReadResult r;
            r.data = buffer_.substr(0, nl + 1);
            buffer_.erase(0, nl + 1);
            return r;
        }
        scanned = buffer_.size();
        if (fd_ < 0 || eof_) return take_buffer(/*eof=*/true, /*timed_out=*/false);
        QV_TRY_ASSIGN(bool ready, wait_for_fd(fd_, POLLIN, deadline));
        if (!ready) {
            ReadResult r;
            r.timed_out = true;
            return r;
        }
        QV_TRY(fill());
    }
}

Result<ReadResult> PipeReader::read_all(std::optional<Deadline> deadline) {
    for (;;) {
        if (fd_ < 0 || eof_) return take_buffer(/*eof=*/true, /*timed_out=*/false);
        QV_TRY_ASSIGN(bool ready, wait_for_fd(fd_, POLLIN, deadline));
        if (!ready) return take_buffer(/*eof=*/false, /*timed_out=*/true);
        QV_TRY(fill());
    }
}

PipeWriter::PipeWriter(PipeWriter&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

PipeWriter::~PipeWriter() {
    close();
}

void PipeWriter::close() {
    close_fd(fd_);
}

Result<void> PipeWriter::write_all(std::string_view data, std::optional<Deadline> deadline) {
    if (fd_ < 0) return err(errno_text(EPIPE));
    SigpipeGuard guard;
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            QV_TRY_ASSIGN(bool ready, wait_for_fd(fd_, POLLOUT, deadline));
            if (!ready) return err("Timed out writing to the child");
            continue;
        }
        const int e = n < 0 ? errno : EIO;
        if (e == EPIPE) guard.swallow();
        return err(errno_text(e));
    }
    return ok();
}

// ---- the child --------------------------------------------------------------

struct Child::State {
    pid_t pid = 0;
    int pidfd = -1;  // -1 where the kernel gives none
    std::optional<ExitStatus> status;
    bool kill_on_drop = false;
};

Child::Child() = default;

Child::Child(Child&& other) noexcept
    : state_(std::move(other.state_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

Child::~Child() {
    release();
}

void Child::release() {
    if (!state_) return;
    in_.close();
    out_.close();
    err_.close();
    if (!state_->status) {
        if (state_->kill_on_drop) {
            (void)kill();
            (void)wait();
        }
        if (!state_->status) {
            // Nobody will wait for it now; the reaper collects it when it ends.
            std::lock_guard lock(detail::registry_mutex());
            detail::registry_child_dropped_locked(state_->pid);
        }
    }
    close_fd(state_->pidfd);
    if (!state_->status) detail::notify_reaper();
    state_.reset();
}

std::uint32_t Child::pid() const {
    return state_ ? static_cast<std::uint32_t>(state_->pid) : 0;
}

void Child::set_kill_on_drop(bool on) {
    if (state_) state_->kill_on_drop = on;
}

Result<std::optional<ExitStatus>> Child::reap_if_exited() {
    if (!state_) return err("No child process");
    if (state_->status) return state_->status;
    // Under the registry lock so the reaper never sees a pid we have just
    // released, and a kill by pid never races the reap.
    std::lock_guard lock(detail::registry_mutex());
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(state_->pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::optional<ExitStatus>{};
    if (r < 0) return err(errno_text(errno));
    state_->status = decode_status(raw);
    detail::registry_child_reaped_locked(state_->pid);
    return state_->status;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    return reap_if_exited();
}

Result<std::optional<ExitStatus>> Child::wait_until(Deadline deadline) {
    for (;;) {
        QV_TRY_ASSIGN(auto status, reap_if_exited());
        if (status) return status;
        if (passed(deadline)) return std::optional<ExitStatus>{};
        if (state_->pidfd >= 0) {
            QV_TRY_ASSIGN(bool ended, wait_for_fd(state_->pidfd, POLLIN, deadline));
            if (!ended) {
                // One last look: the exit may have come with the deadline.
                QV_TRY_ASSIGN(auto last, reap_if_exited());
                return last;
            }
            // The status can lag the pidfd by a moment; do not spin on it.
            QV_TRY_ASSIGN(auto now, reap_if_exited());
            if (now) return now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            const auto left = deadline - Clock::now();
            std::this_thread::sleep_for(
                std::min<Clock::duration>(left, std::chrono::milliseconds(10)));
        }
    }
}

Result<ExitStatus> Child::wait() {
    for (;;) {
        QV_TRY_ASSIGN(auto status, reap_if_exited());
        if (status) return *status;
        if (state_->pidfd >= 0) {
            QV_TRY_ASSIGN(bool ended, wait_for_fd(state_->pidfd, POLLIN, std::nullopt));
            (void)ended;
            QV_TRY_ASSIGN(auto now, reap_if_exited());
            if (now) return *now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            // Wait without collecting, then collect under the lock.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) < 0 &&
                errno != EINTR)
                return err(errno_text(errno));
        }
    }
}

Result<void> Child::kill() {
    if (!state_) return err("No child process");
    if (state_->status) return ok();
    if (state_->pidfd >= 0) {
        if (::pidfd_send_signal(state_->pidfd, SIGKILL, nullptr, 0) == 0 || errno == ESRCH)
            return ok();
        return err(errno_text(errno));
    }
    std::lock_guard lock(detail::registry_mutex());
    if (state_->status) return ok();
    // Not reaped yet, so the pid is still this child's.
    if (::kill(state_->pid, SIGKILL) == 0 || errno == ESRCH) return ok();
    return err(errno_text(errno));
}

Result<void> Child::kill_group() {
    if (!state_) return err("No child process");
    if (::kill(-state_->pid, SIGKILL) == 0 || errno == ESRCH) return ok();
    return err(errno_text(errno));
}

Result<CollectedOutput> Child::collect(std::optional<Deadline> deadline) {
    if (!state_) return err("No child process");
    CollectedOutput result;
    PipeReader* readers[2] = {&out_, &err_};
    std::string* sinks[2] = {&result.out, &result.err};

    auto drain = [&](int i) {
        sinks[i]->append(readers[i]->buffer_);
        readers[i]->buffer_.clear();
        if (readers[i]->eof_) readers[i]->close();
    };
    drain(0);
    drain(1);

    for (;;) {
        if (!result.status) {
            QV_TRY_ASSIGN(result.status, reap_if_exited());
        }
        const bool out_open = out_.is_open();
        const bool err_open = err_.is_open();
        if (result.status && !out_open && !err_open) break;

        const bool last = passed(deadline);
        int timeout = last ? 0 : poll_timeout_ms(deadline);
        pollfd fds[3];
        int kinds[3];
        nfds_t n = 0;
        auto watch = [&](int fd, int kind) {
            fds[n] = pollfd{fd, POLLIN, 0};
            kinds[n++] = kind;
        };
        if (out_open) watch(out_.fd_, 0);
        if (err_open) watch(err_.fd_, 1);
        if (!result.status) {
            if (state_->pidfd >= 0) {
                watch(state_->pidfd, 2);
            } else if (timeout < 0 || timeout > 10) {
                timeout = 10;  // no pidfd: look for the exit every 10 ms
            }
        }
        const int r = ::poll(fds, n, timeout);
        if (r < 0 && errno != EINTR) return err(errno_text(errno));
        for (nfds_t i = 0; r > 0 && i < n; ++i) {
            if (kinds[i] == 2 || fds[i].revents == 0) continue;
            const int k = kinds[i];
            // Read until the pipe is empty, so a chatty child does not make
            // us poll once per chunk.
            for (;;) {
                const std::size_t before = readers[k]->buffer_.size();
                QV_TRY_ASSIGN(bool more, readers[k]->fill());
                const bool grew = readers[k]->buffer_.size() > before;
                drain(k);
                if (!more || !grew) break;
            }
        }
        if (last) {
            if (!result.status) {
                QV_TRY_ASSIGN(result.status, reap_if_exited());
            }
            break;
        }
    }
    result.output_closed = !out_.is_open() && !err_.is_open();
    return result;
}

// ---- spawning ---------------------------------------------------------------

namespace {

// Descriptors of one spawn that the parent closes afterwards.
struct SpawnFds {
    std::vector<int> child_side;
    int parent_side[3] = {-1, -1, -1};
    ~SpawnFds() {
        for (int& fd : child_side) close_fd(fd);
        for (int& fd : parent_side) close_fd(fd);
    }
};

Result<void> plan_stream(const Stdio& stdio, int target, posix_spawn_file_actions_t* actions,
                         SpawnFds& fds) {
    const bool input = target == 0;
    switch (stdio.kind) {
        case Stdio::Kind::inherit:
            return ok();
        case Stdio::Kind::null_device: {
            const int r = posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                                           input ? O_RDONLY : O_WRONLY, 0);
            if (r != 0) return err(errno_text(r));
            return ok();
        }
        case Stdio::Kind::pipe: {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return err(errno_text(errno));
            ends[0] = lift_fd(ends[0]);
            ends[1] = lift_fd(ends[1]);
            const int child_end = input ? ends[0] : ends[1];
            const int parent_end = input ? ends[1] : ends[0];
            fds.child_side.push_back(child_end);
            fds.parent_side[target] = parent_end;
            if (child_end < 0 || parent_end < 0) return err(errno_text(errno));
            // Our end only: the child's end is a separate open file and stays blocking.
            if (::fcntl(parent_end, F_SETFL, O_NONBLOCK) != 0) return err(errno_text(errno));
            const int r = posix_spawn_file_actions_adddup2(actions, child_end, target);
            if (r != 0) return err(errno_text(r));
            return ok();
        }
        case Stdio::Kind::file: {
            // Opened here rather than in the child, so a failure can name the file.
            // Output files are private: logs of ours may carry what the user typed.
            int flags = O_CLOEXEC;
            if (input) {
                flags |= O_RDONLY;
            } else {
                flags |= O_WRONLY | O_CREAT |
                         (stdio.mode == Stdio::FileMode::append ? O_APPEND : O_TRUNC);
            }
            const int fd = lift_fd(::open(stdio.path.c_str(), flags, 0600));
            if (fd < 0) return err(stdio.path.string() + ": " + errno_text(errno));
            fds.child_side.push_back(fd);
            const int r = posix_spawn_file_actions_adddup2(actions, fd, target);
            if (r != 0) return err(errno_text(r));
            return ok();
        }
    }
    return err(errno_text(EINVAL));
}

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnActions() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Result<Child> spawn(const SpawnOptions& options) {
    const std::string program = options.program.string();
    if (program.empty()) return err(errno_text(ENOENT));
    if (has_nul(program)) return err(errno_text(EINVAL));
    for (const auto& a : options.args)
        if (has_nul(a)) return err(errno_text(EINVAL));
    for (const auto& e : options.env)
        if (has_nul(e)) return err(errno_text(EINVAL));

    std::string exec_path = program;
    if (program.find('/') == std::string::npos) {
        auto path_list = env_get(options.env, "PATH");
        if (!path_list) path_list = get_env("PATH");
        auto found = find_in_path(program, path_list);
        if (!found) return err(errno_text(ENOENT));
        exec_path = found->string();
    }

    std::vector<char*> argv;
    argv.reserve(options.args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(options.env.size() + 1);
    for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    SpawnActions sa;
    SpawnFds fds;
    QV_TRY(plan_stream(options.std_in, 0, &sa.actions, fds));
    QV_TRY(plan_stream(options.std_out, 1, &sa.actions, fds));
    QV_TRY(plan_stream(options.std_err, 2, &sa.actions, fds));
    if (options.cwd) {
        const int r = posix_spawn_file_actions_addchdir_np(&sa.actions, options.cwd->c_str());
        if (r != 0) return err(errno_text(r));
    }
    // Whatever another part of the program opened without close-on-exec
    // stays out of the child too.
    if (const int r = posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3); r != 0)
        return err(errno_text(r));

    // Own process group; no blocked signals; every signal at its default, so
    // the SIGPIPE we ignore does not stay ignored in the child. (glibc itself
    // leaves its internal signals 32 and 33 ignored; programs that use them
    // install their own handlers.)
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // A new session makes the child the leader of a new group as well.
    const short group_flag = options.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&sa.attr, group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (!options.new_session) posix_spawnattr_setpgroup(&sa.attr, 0);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);

    pid_t pid = 0;
    int r;
    {
        // Registered before anyone can look, so the reaper never takes a
        // child that has an owner.
        std::lock_guard lock(detail::registry_mutex());
        r = ::posix_spawn(&pid, exec_path.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
        if (r == 0) detail::registry_add_child_locked(pid);
    }
    if (r != 0) return err(errno_text(r));

    Child child;
    child.state_ = std::make_unique<Child::State>();
    child.state_->pid = pid;
    // The pid cannot be reused before we reap it, so opening now is safe.
    child.state_->pidfd = ::pidfd_open(pid, 0);
    child.in_ = PipeWriter(std::exchange(fds.parent_side[0], -1));
    child.out_ = PipeReader(std::exchange(fds.parent_side[1], -1));
    child.err_ = PipeReader(std::exchange(fds.parent_side[2], -1));
    detail::notify_reaper();
    return child;
}

}  // namespace qv::platform
