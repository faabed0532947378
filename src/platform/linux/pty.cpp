#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/linux/process_registry.hpp"

namespace qv::platform {
namespace {

// Direct system calls: the C library's wrappers of this release lack C
// linkage in their header.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_pidfd_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

struct PtyChild::Shared {
    std::mutex mu;  // guards master and reaped; never held across a wait
    int master = -1;
    int pidfd = -1;
    int wake = -1;  // an eventfd, made readable once by close_master()
    bool reaped = false;
    std::mutex wait_mu;  // one waiter reaps
};

PtyChild::PtyChild(int master, int pidfd, int wake, std::uint32_t pid)
    : s_(std::make_unique<Shared>()), pid_(pid) {
    s_->master = master;
    s_->pidfd = pidfd;
    s_->wake = wake;
}

PtyChild::~PtyChild() {
    close_master();
    ::close(s_->pidfd);
    ::close(s_->wake);
}

bool PtyChild::wait_master(short events) {
    int fd;
    {
        std::lock_guard lock(s_->mu);
        fd = s_->master;
    }
    if (fd < 0) return false;
    // The number may be closed (and even reused) by the time poll runs; the
    // wake descriptor ends the wait then, and the caller looks again under
    // the lock before touching it.
    pollfd fds[2] = {{fd, events, 0}, {s_->wake, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    return !(fds[1].revents & POLLIN);
}

Result<std::size_t> PtyChild::read(char* buffer, std::size_t size) {
    for (;;) {
        if (!wait_master(POLLIN)) return std::size_t{0};
        std::lock_guard lock(s_->mu);
        if (s_->master < 0) return std::size_t{0};
        ssize_t n = ::read(s_->master, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        // EIO: the last slave end has closed, which is how a terminal ends.
        if (errno == EIO) return std::size_t{0};
        if (errno == EAGAIN || errno == EINTR) continue;
        return err(detail::errno_text(errno));
    }
}

Result<void> PtyChild::write_all(std::string_view data) {
    while (!data.empty()) {
        {
            std::lock_guard lock(s_->mu);
            if (s_->master < 0) return err(detail::errno_text(EIO));
            ssize_t n = ::write(s_->master, data.data(), data.size());
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return err(detail::errno_text(errno));
        }
        if (!wait_master(POLLOUT)) return err(detail::errno_text(EIO));
    }
    return {};
}

Result<void> PtyChild::resize(std::uint16_t columns, std::uint16_t rows) {
    std::lock_guard lock(s_->mu);
    if (s_->master < 0) return err(detail::errno_text(EIO));
    winsize ws{};
    ws.ws_col = columns;
    ws.ws_row = rows;
    if (::ioctl(s_->master, TIOCSWINSZ, &ws) != 0) return err(detail::errno_text(errno));
    return {};
}

Result<void> PtyChild::kill() {
    std::lock_guard lock(s_->mu);
    if (s_->reaped) return {};
    if (send_pidfd_signal(s_->pidfd, SIGKILL) != 0 && errno != ESRCH) {
        return err(detail::errno_text(errno));
    }
    return {};
}

void PtyChild::close_master() {
    std::lock_guard lock(s_->mu);
    if (s_->master < 0) return;
    ::close(s_->master);
    s_->master = -1;
    std::uint64_t one = 1;
    (void)!::write(s_->wake, &one, sizeof one);
}

void PtyChild::wait_exit(const std::function<void()>& ended) {
    std::lock_guard wait_lock(s_->wait_mu);
    {
        std::lock_guard lock(s_->mu);
        if (s_->reaped) return;
    }
    pollfd fd{s_->pidfd, POLLIN, 0};
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    if (ended) ended();
    // Under the registry lock so the orphan reaper never sees the id half
    // handed back.
    std::lock_guard registry(detail::registry_mutex());
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(s_->pidfd), &info, WEXITED) < 0 && errno == EINTR) {
    }
    detail::registry_child_reaped_locked(static_cast<pid_t>(pid_));
    std::lock_guard lock(s_->mu);
    s_->reaped = true;
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// In the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void run_child(const char* program, char* const* argv, char* const* envp, const char* cwd,
                            int report) {
    // Our descriptors stay ours; `report` is close-on-exec and tells the
    // parent why exec failed.
    if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // CR LF from our writer ends one line: the CR is dropped, the LF ends it.
    termios t{};
    if (::tcgetattr(STDIN_FILENO, &t) == 0) {
        t.c_iflag |= IGNCR;
        t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    int e = 0;
    if (cwd && ::chdir(cwd) != 0) {
        e = errno;
    } else {
        ::execve(program, argv, envp);
        e = errno;
    }
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
}

}  // namespace

Result<std::shared_ptr<PtyChild>> spawn_pty(const PtySpawnOptions& options) {
    // Everything the child needs is built before the fork.
    const std::string program = options.program.string();
    std::vector<std::string> args_store;
    args_store.push_back(program);
    for (const auto& a : options.args) args_store.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = options.env;
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = options.cwd ? options.cwd->string() : std::string();

    int report_fds[2];
    if (::pipe2(report_fds, O_CLOEXEC) != 0) return err(detail::errno_text(errno));
    Fd report_read{report_fds[0]};
    Fd report_write{report_fds[1]};
    Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (wake.fd < 0) return err(detail::errno_text(errno));

    winsize ws{};
    ws.ws_col = options.columns;
    ws.ws_row = options.rows;
    Fd master;
    pid_t pid;
    {
        std::lock_guard registry(detail::registry_mutex());
        pid = ::forkpty(&master.fd, nullptr, nullptr, &ws);
        if (pid == 0) {
            run_child(program.c_str(), argv.data(), envp.data(), cwd.empty() ? nullptr : cwd.c_str(),
                      report_write.fd);
        }
        if (pid < 0) return err(detail::errno_text(errno));
        detail::registry_add_child_locked(pid);
    }
    ::close(report_write.fd);
    report_write.fd = -1;

    Fd pidfd{open_pidfd(pid)};
    const int pidfd_error = errno;
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(report_read.fd, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    auto reap = [pid] {
        std::lock_guard registry(detail::registry_mutex());
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        detail::registry_child_reaped_locked(pid);
    };
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        reap();
        return err(detail::errno_text(child_errno));
    }
    if (pidfd.fd < 0) {
        // The child is still ours (unreaped), so its id is safe to use here.
        ::kill(pid, SIGKILL);
        reap();
        return err(detail::errno_text(pidfd_error));
    }
    ::fcntl(master.fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(master.fd, F_SETFL, ::fcntl(master.fd, F_GETFL) | O_NONBLOCK);
    std::shared_ptr<PtyChild> child(new PtyChild(master.fd, pidfd.fd, wake.fd, static_cast<std::uint32_t>(pid)));
    master.fd = pidfd.fd = wake.fd = -1;
    return child;
}

}  // namespace qv::platform
