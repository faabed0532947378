#pragma once
// Fatal errors: recorded in the lifecycle log, on standard error and in
// ~/.dravik/crash.log. A fatal error is an exception escaping a thread or a
// task, std::terminate, or a fatal signal.
#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::router {
class CommandTable;
}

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

// Installs the process-wide handler: std::terminate, fatal signals and
// exceptions escaping detached platform threads.
void install_crash_hook();
bool crash_hook_installed();

// Records one fatal error of the calling thread (lifecycle record, standard
// error, crash.log). Never fails and never throws.
void crash_hook(std::string_view message, std::string_view location);
// The same with a stack trace taken elsewhere (the raise point).
void crash_hook(std::string_view message, std::string_view location, std::string_view backtrace);

// Runs `fn`; an exception escaping it is recorded through crash_hook (when the
// hook is installed) and then swallowed, so only this piece of work ends.
// Returns false when `fn` failed that way.
bool run_guarded(const std::function<void()>& fn);

// Text of the exception being handled, "unknown panic" when it has none,
// and its location when it is a FatalError (else empty).
std::string current_exception_message();
std::string current_exception_location();
// The stack where a FatalError was raised, else the calling thread's.
std::string current_exception_backtrace();

// The page commands: the log (at most its last 50,000 bytes, "" when it
// cannot be read) and emptying it.
std::string get_crash_log();
Result<void> clear_crash_log();
void register_commands(router::CommandTable& table);

}  // namespace qv::crash
