#include "platform/backtrace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

void on_fatal_signal(int signo, siginfo_t*, void* context) {
    const int saved_errno = errno;
    if (auto cb = g_callback.load()) {
        // The report allocates and takes stdio locks; should the fault have
        // struck inside one of those, the alarm still ends the process.
        alarm(10);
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
        std::vector<void*> frames(buf + first, buf + n);
        cb(signal_message(signo), frames, found);
    }
    // Die of the same signal, so the exit status and a core dump still say
    // what happened.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signo, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signo);
    errno = saved_errno;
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

std::string demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !out) return name;
    std::string s(out);
    std::free(out);
    return s;
}

}  // namespace

__attribute__((noinline)) std::vector<void*> capture_stack_frames(int skip) {
    void* buf[kMaxFrames];
    int n = walk_stack(buf, kMaxFrames);
    int first = 1 + (skip > 0 ? skip : 0);  // buf[0] is this function
    std::vector<void*> frames;
    if (n > first) frames.assign(buf + first, buf + n);
    return frames;
}

std::string format_stack_frames(const std::vector<void*>& frames, bool first_is_pc) {
    std::string out;
    char line[96];
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (i) out.push_back('\n');
        std::snprintf(line, sizeof line, "#%zu 0x%016jx ", i, static_cast<std::uintmax_t>(addr));
        out += line;
        Dl_info info{};
        // A return address may already belong to the next function when the
        // call was the caller's last instruction; look up the call itself.
        const std::uintptr_t lookup = (i == 0 && first_is_pc) ? addr : addr - 1;
        if (addr == 0 || dladdr(reinterpret_cast<void*>(lookup), &info) == 0) {
            out += "??";
            continue;
        }
        if (info.dli_sname && info.dli_saddr) {
            out += demangle(info.dli_sname);
            std::snprintf(line, sizeof line, "+0x%jx",
                          static_cast<std::uintmax_t>(
                              addr - reinterpret_cast<std::uintptr_t>(info.dli_saddr)));
            out += line;
            if (info.dli_fname && *info.dli_fname) {
                out += " (";
                out += info.dli_fname;
                out += ")";
            }
        } else {
            out += "?? (";
            out += (info.dli_fname && *info.dli_fname) ? info.dli_fname : "?";
            std::snprintf(line, sizeof line, "+0x%jx)",
                          static_cast<std::uintmax_t>(
                              addr - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
            out += line;
        }
    }
    return out;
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
