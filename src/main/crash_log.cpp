// Placeholder until the crash log lands.
#include "main/crash_log.hpp"

#include <atomic>
#include <cstdio>
#include <exception>

namespace qv::crash {
namespace {
std::atomic<bool> g_installed{false};
}

void fatal(const std::string& message, std::source_location where) { throw FatalError(message, where); }
void install_crash_hook() { g_installed = true; }
bool crash_hook_installed() { return g_installed; }
void crash_hook(std::string_view message, std::string_view location) {
    std::fprintf(stderr, "Panic: %.*s at %.*s\n", int(message.size()), message.data(), int(location.size()),
                 location.data());
}
std::string current_exception_message() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what()[0] ? e.what() : "unknown panic";
    } catch (...) {
        return "unknown panic";
    }
}
std::string current_exception_location() { return ""; }
bool run_guarded(const std::function<void()>& fn) {
    try {
        fn();
        return true;
    } catch (...) {
        crash_hook(current_exception_message(), current_exception_location());
        return false;
    }
}
}  // namespace qv::crash
#include "main/command.hpp"
namespace qv::crash {
void register_commands(router::CommandTable&) {}
}
