#pragma once
// Stack traces of the running thread and the fatal-signal trap the crash log
// hangs on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::platform {

// Return addresses of the calling thread, innermost first, without the
// frames of this call and `skip` more.
std::vector<void*> capture_stack_frames(int skip = 0);

// One frame per line ("#3 0x000055d0c1a2b3c4 qv::crash::fatal(...)+0x2c (/path/quorvel)"),
// names demangled where the binary exports them; no trailing line feed.
// Frames are return addresses, except that the first may be the exact
// instruction a signal struck (`first_is_pc`).
std::string format_stack_frames(const std::vector<void*>& frames, bool first_is_pc = false);

// capture_stack_frames + format_stack_frames.
std::string capture_backtrace(int skip = 0);

// Called on the faulting thread with a short message naming the signal and
// the thread's stack from the place the signal struck; `first_is_pc` as for
// format_stack_frames. It runs inside a signal handler that may have struck
// in the middle of an allocation: it must use only the signal-safe calls
// below and memory it already has.
using FatalSignalCallback = void (*)(const char* message, void* const* frames, int count,
                                     bool first_is_pc);

// format_stack_frames into `out` without allocating and without demangling
// (names as the binary exports them). Writes at most `cap` bytes, no
// terminating zero; returns the length.
std::size_t format_stack_frames_into(void* const* frames, int count, bool first_is_pc, char* out,
                                     std::size_t cap);

// Signal-safe output: writes `n` bytes to standard error; appends them to
// the file at `path` in one write (created 0600 if missing, emptied first
// when it holds more than `empty_above` bytes). Links are not followed.
void signal_safe_write_stderr(const char* data, std::size_t n);
void signal_safe_append(const char* path, const char* data, std::size_t n,
                        std::uint64_t empty_above);
// Creates the folder (one level) if missing.
void signal_safe_make_dir(const char* path);
// Seconds since the Unix epoch, from the real-time clock.
std::int64_t signal_safe_unix_seconds();

// Traps SIGSEGV, SIGABRT, SIGBUS and SIGFPE. The callback runs on the
// thread's alternate signal stack; afterwards the default action is restored
// and the signal raised again, so the process still dies of it.
void install_fatal_signal_handlers(FatalSignalCallback callback);

// Gives the calling thread an alternate signal stack large enough for the
// callback, so a stack overflow can still be reported. Cheap after the first
// call on a thread; the stack goes away with the thread.
void ensure_alt_signal_stack();

}  // namespace qv::platform
