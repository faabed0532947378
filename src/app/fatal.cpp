/*
 * Raises fatal errors and keeps an escaping exception inside one piece of work. A FatalError takes
 * its location and stack frames while it is constructed, before unwinding discards them.
 * run_guarded catches what escapes and calls the installed recorder inside its own handler, where
 * the current_exception readers can still rethrow and inspect the exception.
 */
#include "app/fatal.hpp"

#include <atomic>
#include <exception>

#include "platform/backtrace.hpp"
#include "platform/thread.hpp"

namespace qv::crash {

namespace {

constexpr std::string_view kUnknownPanic = "unknown panic";

std::atomic<FatalRecorder> g_recorder{nullptr};

std::string format_location(const std::source_location& where) {
    std::string s = where.file_name();
    s.append(":")
        .append(std::to_string(where.line()))
        .append(":")
        .append(std::to_string(where.column()));
    return s;
}

}  // namespace

FatalError::FatalError(const std::string& message, std::source_location where)
    : std::runtime_error(message),
      where_(where),
      frames_(std::make_shared<const std::vector<void*>>(platform::capture_stack_frames(1))) {}

void fatal(const std::string& message, std::source_location where) {
    throw FatalError(message, where);
}

void set_fatal_recorder(FatalRecorder recorder) {
    g_recorder.store(recorder);
}

bool fatal_recorder_installed() {
    return g_recorder.load() != nullptr;
}

// Rethrowing is how the type is learned; each catch copies the text out. A null or empty text, an
// unlisted type, or no exception at all gives the unknown-panic constant, so the result is not
// empty.
std::string current_exception_message() {
    auto error = std::current_exception();
    if (!error) return std::string(kUnknownPanic);
    std::string text;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = e.what() ? e.what() : "";
    } catch (const std::string& s) {
        text = s;
    } catch (const char* s) {
        text = s ? s : "";
    } catch (...) {
    }
    return text.empty() ? std::string(kUnknownPanic) : text;
}

std::string current_exception_location() {
    auto error = std::current_exception();
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const FatalError& e) {
        return format_location(e.where());
    } catch (...) {
    }
    return {};
}

// Other exception types carry no frames, and their raising stack is already unwound once a handler
// runs, so the fallback shows the stack of this call instead.
std::string current_exception_backtrace() {
    auto error = std::current_exception();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const FatalError& e) {
            return platform::format_stack_frames(e.frames());
        } catch (...) {
        }
    }
    return platform::capture_backtrace(1);
}

bool run_guarded(const std::function<void()>& fn) {
    // Pool threads never pass through our thread starters; give them an
    // alternate signal stack here so their stack overflows get reported too.
    if (fatal_recorder_installed()) platform::ensure_alt_signal_stack();
    try {
        fn();
        return true;
    } catch (...) {
        // One load serves both the test and the call, so a concurrent set_fatal_recorder cannot
        // slip a null in between.
        if (auto recorder = g_recorder.load()) recorder();
        return false;
    }
}

}  // namespace qv::crash
