#pragma once
// Threads with a chosen stack size. Both kinds give the new thread an
// alternate signal stack (see backtrace.hpp).
#include <cstddef>
#include <functional>
#include <string>

namespace qv::platform {

// Runs `fn` on a new thread with a stack of `stack_bytes` bytes and waits for
// it. An exception escaping `fn` is thrown again on the calling thread.
// Returns false, without running `fn`, when the thread cannot be created.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

// Starts a detached thread (`stack_size` 0: the system default). Returns
// false when it cannot be created. An exception escaping `fn` goes to the
// thread exception handler and ends only this thread; without a handler it
// goes to std::terminate, as for any other thread.
bool start_detached_thread(std::function<void()> fn, std::size_t stack_size = 0);

// Names the calling thread for debuggers and /proc; Linux keeps only the
// first 15 bytes.
void name_current_thread(const std::string& name);

// Called inside the catch block, on the failing thread, so
// std::current_exception() is the escaping exception. It must not throw.
using ThreadExceptionHandler = void (*)();
void set_thread_exception_handler(ThreadExceptionHandler handler);

}  // namespace qv::platform
