#pragma once
// Stack traces of the running thread and the fatal-signal trap the crash log
// hangs on.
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
// format_stack_frames.
using FatalSignalCallback = void (*)(const char* message, const std::vector<void*>& frames,
                                     bool first_is_pc);

// Traps SIGSEGV, SIGABRT, SIGBUS and SIGFPE. The callback runs on the
// thread's alternate signal stack; afterwards the default action is restored
// and the signal raised again, so the process still dies of it.
void install_fatal_signal_handlers(FatalSignalCallback callback);

// Gives the calling thread an alternate signal stack large enough for the
// callback, so a stack overflow can still be reported. Cheap after the first
// call on a thread; the stack goes away with the thread.
void ensure_alt_signal_stack();

}  // namespace qv::platform
