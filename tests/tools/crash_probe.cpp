// qv-crash-probe MODE: installs the crash hook and fails the way MODE says,
// so tests can watch real fatal errors end (or not end) a process.
//
//   worker-fatal    crash::fatal with a formatted text in an async task; the pool goes on
//   worker-silent   an exception without text in an async task
//   detached-throw  an exception escaping a detached platform thread; the process goes on
//   thread-escape   an exception escaping a plain std::thread (std::terminate)
//   terminate       std::terminate with no exception
//   segv            a write to read-only memory
//   stack-overflow  endless recursion on a detached platform thread
//   abort | bus | fpe   the signal raised
//   segv-in-alloc   a fault inside operator new while it holds its lock: a
//                   report that allocates would wait on that lock for ever
//   clear           prints the reply of clear_crash_log (no hook)
//
// The functions below have external linkage so their names show in traces.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/runtime.hpp"
#include "main/crash_log.hpp"
#include "platform/thread.hpp"

[[gnu::noinline]] void fail_on_worker(int n) {
    qv::crash::fatal("worker " + std::to_string(n) + " failed: disk on fire");
}

[[gnu::noinline]] void throw_without_text() {
    throw 42;
}

[[gnu::noinline]] void throw_on_detached_thread() {
    throw std::runtime_error("detached thread gave up");
}

[[gnu::noinline]] void throw_on_plain_thread() {
    throw std::runtime_error("plain thread gave up");
}

[[gnu::noinline]] void call_terminate() {
    std::terminate();
}

const char kReadOnly[] = "read-only";

[[gnu::noinline]] void write_to_read_only_memory() {
    // A real fault the sanitizers do not intercept first.
    const_cast<volatile char*>(kReadOnly)[0] = 'x';
}

volatile bool g_keep_recursing = true;

[[gnu::noinline]] int recurse_forever(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (!g_keep_recursing) return pad[0];
    return recurse_forever(depth + 1) + pad[0];
}

// Every allocation of this program passes one lock, the way an allocator's
// own lock would; the armed one faults while holding it.
std::mutex g_alloc_mu;
std::atomic<bool> g_fault_in_next_alloc{false};

void* operator new(std::size_t n) {
    std::lock_guard lock(g_alloc_mu);
    if (g_fault_in_next_alloc.exchange(false)) write_to_read_only_memory();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    std::lock_guard lock(g_alloc_mu);
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

[[gnu::noinline]] void fault_inside_allocation() {
    g_fault_in_next_alloc = true;
    delete new int(1);
}

namespace {

// Set when the detached thread's state is released, i.e. after its failure
// was handled.
struct Signal {
    std::promise<void> done;
    ~Signal() { done.set_value(); }
};

int wait_for_detached(const std::function<void()>& body) {
    auto signal = std::make_shared<Signal>();
    auto finished = signal->done.get_future();
    bool started =
        qv::platform::start_detached_thread([signal = std::move(signal), body] { body(); });
    if (!started) return 3;
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return 4;
    std::puts("alive");
    return 0;
}

int run(const std::string& mode) {
    if (mode == "clear") {
        auto r = qv::crash::clear_crash_log();
        std::printf("%s\n", r ? "ok" : ("err:" + r.error()).c_str());
        return 0;
    }

    qv::crash::install_crash_hook();

    if (mode == "worker-fatal" || mode == "worker-silent") {
        if (mode == "worker-fatal") {
            qv::runtime::post_async([] { fail_on_worker(7); });
        } else {
            qv::runtime::post_async([] { throw_without_text(); });
        }
        qv::runtime::shutdown();
        qv::runtime::post_async([] { std::puts("alive"); });
        qv::runtime::shutdown();
        return 0;
    }
    if (mode == "detached-throw") return wait_for_detached([] { throw_on_detached_thread(); });
    if (mode == "thread-escape") {
        std::thread(throw_on_plain_thread).join();
        return 0;
    }
    if (mode == "terminate") call_terminate();
    if (mode == "segv") write_to_read_only_memory();
    if (mode == "segv-in-alloc") fault_inside_allocation();
    if (mode == "stack-overflow") {
        wait_for_detached([] { std::printf("%d\n", recurse_forever(0)); });
        return 5;
    }
    if (mode == "abort") std::raise(SIGABRT);
    if (mode == "bus") std::raise(SIGBUS);
    if (mode == "fpe") std::raise(SIGFPE);
    std::fprintf(stderr, "usage: qv-crash-probe MODE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qv-crash-probe MODE\n");
        return 2;
    }
    return run(argv[1]);
}
