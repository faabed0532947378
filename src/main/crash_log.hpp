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

#include "app/fatal.hpp"
#include "util/result.hpp"

namespace qv::router {
class CommandTable;
}

namespace qv::crash {

// Installs the process-wide handler: std::terminate, fatal signals and
// exceptions escaping detached platform threads.
void install_crash_hook();
bool crash_hook_installed();

// Records one fatal error of the calling thread (lifecycle record, standard
// error, crash.log). Never fails and never throws.
void crash_hook(std::string_view message, std::string_view location);
// The same with a stack trace taken elsewhere (the raise point).
void crash_hook(std::string_view message, std::string_view location, std::string_view backtrace);

// The page commands: the log (at most its last 50,000 bytes, "" when it
// cannot be read) and emptying it.
std::string get_crash_log();
Result<void> clear_crash_log();
void register_commands(router::CommandTable& table);

}  // namespace qv::crash
