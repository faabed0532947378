#pragma once
// Fatal errors: recorded in the lifecycle log, on standard error and in
// ~/.dravik/crash.log. A fatal error is an exception escaping a thread or a
// task, std::terminate, or a fatal signal.
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::crash {

// An unrecoverable failure raised by our own code; carries where it was raised.
class FatalError : public std::runtime_error {
public:
    FatalError(const std::string& message, std::source_location where)
        : std::runtime_error(message), where_(where) {}
    const std::source_location& where() const { return where_; }

private:
    std::source_location where_;
};

[[noreturn]] void fatal(const std::string& message,
                        std::source_location where = std::source_location::current());

// Installs the process-wide handler: std::terminate and fatal signals.
void install_crash_hook();
bool crash_hook_installed();

// Records one fatal error of the calling thread (lifecycle record, standard
// error, crash.log). Never fails and never throws.
void crash_hook(std::string_view message, std::string_view location);

// Runs `fn`; an exception escaping it is recorded through crash_hook (when the
// hook is installed) and then swallowed, so only this piece of work ends.
// Returns false when `fn` failed that way.
bool run_guarded(const std::function<void()>& fn);

// Text of the exception being handled, "unknown panic" when it has none,
// and its location when it is a FatalError (else empty).
std::string current_exception_message();
std::string current_exception_location();

}  // namespace qv::crash
