/*
 * Runs work on pthreads with a stack size the caller picks. One path blocks until the work is done
 * and rethrows its exception in the caller; the other gives the work to a detached thread and
 * passes an escaped exception to one process-wide handler, or ends the process when none is set.
 * Both entry functions set up an alternate signal stack before the work runs.
 */
#include "platform/thread.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <exception>
#include <memory>

#include "platform/backtrace.hpp"

namespace qv::platform {
namespace {

std::atomic<ThreadExceptionHandler> g_exception_handler{nullptr};

struct JoinedRun {
    // Borrowed: run_with_stack keeps the function and this struct alive until it has joined the
    // thread.
    const std::function<void()>* fn;
    std::exception_ptr error;
};

void* joined_entry(void* arg) {
    auto* run = static_cast<JoinedRun*>(arg);
    ensure_alt_signal_stack();
    try {
        (*run->fn)();
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind through
    } catch (...) {
        run->error = std::current_exception();
    }
    return nullptr;
}

struct DetachedRun {
    std::function<void()> fn;
};

void* detached_entry(void* arg) {
    // Owned here, so what `fn` holds is released only after the handler ran.
    std::unique_ptr<DetachedRun> run(static_cast<DetachedRun*>(arg));
    ensure_alt_signal_stack();
    try {
        run->fn();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        if (auto handler = g_exception_handler.load()) {
            handler();
        } else {
            std::terminate();
        }
    }
    return nullptr;
}

}  // namespace

// Linux takes at most 15 bytes plus the terminator and refuses a longer name, so
// "background-worker" is set as "background-work".
void name_current_thread(const std::string& name) {
    (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    JoinedRun run{&fn, nullptr};
    pthread_t thread;
    bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
              pthread_create(&thread, &attr, joined_entry, &run) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) return false;
    pthread_join(thread, nullptr);
    if (run.error) std::rethrow_exception(run.error);
    return true;
}

bool start_detached_thread(std::function<void()> fn, std::size_t stack_size) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              (stack_size == 0 || pthread_attr_setstacksize(&attr, stack_size) == 0);
    auto run = std::make_unique<DetachedRun>(DetachedRun{std::move(fn)});
    pthread_t thread;
    // Ownership stays here until the create succeeds, so a failure frees the work. The new thread
    // may have deleted it already when release() drops the pointer without touching it.
    ok = ok && pthread_create(&thread, &attr, detached_entry, run.get()) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) return false;
    run.release();  // the thread owns it now
    return true;
}

void set_thread_exception_handler(ThreadExceptionHandler handler) {
    g_exception_handler.store(handler);
}

}  // namespace qv::platform
