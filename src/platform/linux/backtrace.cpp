#include "platform/backtrace.hpp"

#include <cstring>
// libiberty declares basename itself unless told the C library does.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>

namespace qv::platform {
namespace {

constexpr int kMaxFrames = 128;
// The crash callback builds JSON, formats the trace and touches files; under
// the sanitizers that needs far more than SIGSTKSZ.
constexpr std::size_t kAltStackSize = 256 * 1024;

std::atomic<FatalSignalCallback> g_callback{nullptr};

const char* signal_message(int signo) {
    switch (signo) {
        case SIGSEGV:
            return "fatal signal SIGSEGV (invalid memory access)";
        case SIGABRT:
            return "fatal signal SIGABRT (aborted)";
        case SIGBUS:
            return "fatal signal SIGBUS (bus error)";
        case SIGFPE:
            return "fatal signal SIGFPE (arithmetic error)";
        default:
            return "fatal signal";
    }
}

struct Walk {
    void** out;
    int max;
    int n;
};

_Unwind_Reason_Code walk_frame(_Unwind_Context* ctx, void* arg) {
    auto* w = static_cast<Walk*>(arg);
    if (w->n >= w->max) return _URC_END_OF_STACK;
    auto ip = _Unwind_GetIP(ctx);
    if (ip == 0) return _URC_END_OF_STACK;
    w->out[w->n++] = reinterpret_cast<void*>(ip);
    return _URC_NO_REASON;
}

// Frames of the calling thread; out[0] is in the caller of this function.
__attribute__((noinline)) int walk_stack(void** out, int max) {
    void* buf[kMaxFrames + 1];
    Walk w{buf, max < kMaxFrames ? max + 1 : kMaxFrames + 1, 0};
    _Unwind_Backtrace(walk_frame, &w);
    int n = 0;
    for (int i = 1; i < w.n; ++i) out[n++] = buf[i];  // buf[0] is this function
    return n;
}

std::uintptr_t faulting_pc(void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    if (!uc) return 0;
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    return 0;
#endif
}

std::atomic<int> g_fatal_signo{0};

// Dies of `signo` with its default action.
void die_of(int signo) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signo, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signo);
}

// Should the report still hang (a lock held by the code the signal struck),
// the process ends of the original signal rather than of the alarm.
void on_report_alarm(int) {
    const int signo = g_fatal_signo.load();
    die_of(signo > 0 ? signo : SIGABRT);
}

void on_fatal_signal(int signo, siginfo_t*, void* context) {
    const int saved_errno = errno;
    if (auto cb = g_callback.load()) {
        int expected = 0;
        if (g_fatal_signo.compare_exchange_strong(expected, signo)) {
            struct sigaction sa {};
            sa.sa_handler = on_report_alarm;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGALRM, &sa, nullptr);
            alarm(10);
        }
        // Start the trace where the signal struck, not in this handler.
        void* buf[kMaxFrames];
        int n = walk_stack(buf, kMaxFrames);
        int first = 0;
        bool found = false;
        if (auto pc = faulting_pc(context)) {
            for (int i = 0; i < n && !found; ++i) {
                if (reinterpret_cast<std::uintptr_t>(buf[i]) == pc) first = i, found = true;
            }
        }
        cb(signal_message(signo), buf + first, n - first, found);
    }
    // Die of the same signal, so the exit status and a core dump still say
    // what happened.
    die_of(signo);
    errno = saved_errno;
}

// Appends decimal or hex digits of `v` to out[at..cap).
std::size_t put_text(char* out, std::size_t at, std::size_t cap, const char* s) {
    while (*s && at < cap) out[at++] = *s++;
    return at;
}

std::size_t put_number(char* out, std::size_t at, std::size_t cap, std::uintmax_t v, unsigned base,
                       int min_digits) {
    char digits[32];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v && n < 32);
    while (n < min_digits && n < 32) digits[n++] = '0';
    while (n > 0 && at < cap) out[at++] = digits[--n];
    return at;
}

// The calling thread's own alternate stack, with a guard page below it.
struct AltStack {
    void* mapping = nullptr;
    std::size_t mapping_size = 0;
    bool done = false;

    ~AltStack() {
        if (!mapping) return;
        stack_t current{};
        void* ours = static_cast<char*>(mapping) + (mapping_size - kAltStackSize);
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == ours) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
            munmap(mapping, mapping_size);
        }
        // Someone else replaced it and may still use the memory: leave it.
    }
};
thread_local AltStack t_alt_stack;


}  // namespace

__attribute__((noinline)) std::vector<void*> capture_stack_frames(int skip) {
    void* buf[kMaxFrames];
    int n = walk_stack(buf, kMaxFrames);
    int first = 1 + (skip > 0 ? skip : 0);  // buf[0] is this function
    std::vector<void*> frames;
    if (n > first) frames.assign(buf + first, buf + n);
    return frames;
}

std::size_t format_stack_frames_into(void* const* frames, int count, bool first_is_pc, char* out,
                                     std::size_t cap) {
    std::size_t at = 0;
    for (int i = 0; i < count; ++i) {
        auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (i) at = put_text(out, at, cap, "\n");
        at = put_text(out, at, cap, "#");
        at = put_number(out, at, cap, static_cast<std::uintmax_t>(i), 10, 1);
        at = put_text(out, at, cap, " 0x");
        at = put_number(out, at, cap, addr, 16, 16);
        at = put_text(out, at, cap, " ");
        Dl_info info{};
        const std::uintptr_t lookup = (i == 0 && first_is_pc) ? addr : addr - 1;
        if (addr == 0 || dladdr(reinterpret_cast<void*>(lookup), &info) == 0) {
            at = put_text(out, at, cap, "??");
            continue;
        }
        const char* file = (info.dli_fname && *info.dli_fname) ? info.dli_fname : nullptr;
        if (info.dli_sname && info.dli_saddr) {
            // The callback demangler works on the stack, never the heap.
            struct Sink {
                char text[4096];
                std::size_t n = 0;
            } sink;
            auto append = [](const char* piece, std::size_t len, void* opaque) {
                auto* k = static_cast<Sink*>(opaque);
                const std::size_t room = sizeof k->text - 1 - k->n;
                const std::size_t take = len < room ? len : room;
                std::memcpy(k->text + k->n, piece, take);
                k->n += take;
            };
            if (cplus_demangle_v3_callback(info.dli_sname, DMGL_PARAMS | DMGL_ANSI, append, &sink)) {
                sink.text[sink.n] = '\0';
                at = put_text(out, at, cap, sink.text);
            } else {
                at = put_text(out, at, cap, info.dli_sname);
            }
            at = put_text(out, at, cap, "+0x");
            at = put_number(out, at, cap, addr - reinterpret_cast<std::uintptr_t>(info.dli_saddr), 16, 1);
            if (file) {
                at = put_text(out, at, cap, " (");
                at = put_text(out, at, cap, file);
                at = put_text(out, at, cap, ")");
            }
        } else {
            at = put_text(out, at, cap, "?? (");
            at = put_text(out, at, cap, file ? file : "?");
            at = put_text(out, at, cap, "+0x");
            at = put_number(out, at, cap, addr - reinterpret_cast<std::uintptr_t>(info.dli_fbase), 16, 1);
            at = put_text(out, at, cap, ")");
        }
    }
    return at;
}

std::string format_stack_frames(const std::vector<void*>& frames, bool first_is_pc) {
    // Room for the longest line the formatter writes, per frame.
    std::string out(frames.size() * (4096 + 2 * PATH_MAX + 64), '\0');
    out.resize(format_stack_frames_into(frames.data(), static_cast<int>(frames.size()), first_is_pc,
                                        out.data(), out.size()));
    return out;
}

void signal_safe_write_stderr(const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(STDERR_FILENO, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

void signal_safe_append(const char* path, const char* data, std::size_t n,
                        std::uint64_t empty_above) {
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > empty_above)
        (void)::ftruncate(fd, 0);
    // One write: O_APPEND keeps other writers from landing inside the entry.
    (void)::write(fd, data, n);
    ::close(fd);
}

void signal_safe_make_dir(const char* path) { (void)::mkdir(path, 0777); }

std::int64_t signal_safe_unix_seconds() {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec);
}

__attribute__((noinline)) std::string capture_backtrace(int skip) {
    return format_stack_frames(capture_stack_frames(1 + (skip > 0 ? skip : 0)));
}

void ensure_alt_signal_stack() {
    AltStack& alt = t_alt_stack;
    if (alt.done) return;
    alt.done = true;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kAltStackSize) {
        return;  // someone already gave this thread a big enough one
    }
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
    const std::size_t size = guard + kAltStackSize;
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) return;
    mprotect(mem, guard, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(mem) + guard;
    ss.ss_size = kAltStackSize;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, size);
        return;
    }
    alt.mapping = mem;
    alt.mapping_size = size;
}

void install_fatal_signal_handlers(FatalSignalCallback callback) {
    // The first walk sets up the unwinder's caches; do it now rather than
    // inside a handler running on an overflowed stack.
    void* warm[4];
    (void)walk_stack(warm, 4);
    g_callback.store(callback);
    ensure_alt_signal_stack();
    for (int signo : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE}) {
        struct sigaction sa {};
        sa.sa_sigaction = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigaction(signo, &sa, nullptr);
    }
}

}  // namespace qv::platform
