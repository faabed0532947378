#pragma once
// Fatal errors as the framework sees them: raising one, running work so that
// an escaping exception ends only that work, and reading what escaped. Where
// such an error is recorded (the crash log) is the program's business: it
// installs a recorder at start-up; without one, errors are only swallowed.
#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::crash {

// An unrecoverable failure raised by our own code; carries where it was
// raised and the stack at that point.
class FatalError : public std::runtime_error {
  public:
    FatalError(const std::string& message, std::source_location where);
    const std::source_location& where() const { return where_; }
    // Return addresses of the raising thread, innermost first.
    const std::vector<void*>& frames() const { return *frames_; }

  private:
    std::source_location where_;
    std::shared_ptr<const std::vector<void*>> frames_;  // shared: copies stay nothrow
};

[[noreturn]] void fatal(const std::string& message,
                        std::source_location where = std::source_location::current());

// Records the exception being handled. Must never throw.
using FatalRecorder = void (*)() noexcept;
// Installed once by the program's crash hook.
void set_fatal_recorder(FatalRecorder recorder);
bool fatal_recorder_installed();

// Runs `fn`; an exception escaping it is recorded (when a recorder is
// installed) and then swallowed, so only this piece of work ends.
// Returns false when `fn` failed that way.
bool run_guarded(const std::function<void()>& fn);

// Text of the exception being handled, "unknown panic" when it has none,
// and its location when it is a FatalError (else empty).
std::string current_exception_message();
std::string current_exception_location();
// The stack where a FatalError was raised, else the calling thread's.
std::string current_exception_backtrace();

}  // namespace qv::crash
