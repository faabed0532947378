/*
 * Composes the memory engine's error texts and keeps the state behind SetupLock. The text
 * functions are pure: they format their arguments, or look a description up in a fixed table, and
 * share nothing. The lock is a mutex, a condition variable and two flags in one function-local
 * static, so separate SetupLock objects still contend for the same lock. enter waits on the flags
 * and leave changes them and wakes the waiters.
 */
#include "memory_engine/memory_error.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace qv::memory_engine {

std::string memory_error_text(std::string_view area, std::string_view code,
                              std::string_view message) {
    return fmt::format("[memory:{}:{}] {}", area, code, message);
}

std::string memory_error_text(std::string_view message) {
    return memory_error_text("service", "process_exited", message);
}

std::string exit_code_text(std::uint32_t code) {
    // Exit code 1 reads "exit code: 1", while 3221225781 reads "exit code: 0xc0000135", the form
    // in which such large status values are usually looked up.
    if (code < 0x80000000u) return fmt::format("exit code: {}", code);
    return fmt::format("exit code: 0x{:x}", code);
}

std::string error_kind_word(std::string_view system_text) {
    struct Kind {
        std::errc code;
        const char* word;
    };
    static const Kind kKinds[] = {
        {std::errc::no_such_file_or_directory, "NotFound"},
        {std::errc::permission_denied, "PermissionDenied"},
        {std::errc::operation_not_permitted, "PermissionDenied"},
        {std::errc::invalid_argument, "InvalidInput"},
        {std::errc::text_file_busy, "ExecutableFileBusy"},
        {std::errc::not_enough_memory, "OutOfMemory"},
        {std::errc::resource_unavailable_try_again, "WouldBlock"},
        {std::errc::argument_list_too_long, "ArgumentListTooLong"},
        {std::errc::not_a_directory, "NotADirectory"},
        {std::errc::is_a_directory, "IsADirectory"},
        {std::errc::filename_too_long, "InvalidFilename"},
        {std::errc::too_many_symbolic_link_levels, "FilesystemLoop"},
    };
    for (const auto& k : kKinds) {
        // The whole description must match exactly, so a text with a path or prefix around it ends
        // as "Other". Two codes share PermissionDenied.
        if (system_text == std::make_error_code(k.code).message()) return k.word;
    }
    return "Other";
}

namespace msg {
std::string download_status(int status) {
    return fmt::format("Official Ollama download returned HTTP {}. Retry later.", status);
}
std::string spawn_failed(std::string_view kind) {
    return fmt::format(
        "Cannot start Ollama ({}). Check operating-system permissions or reinstall Ollama.", kind);
}
std::string process_exited(std::uint32_t exit_code) {
    return fmt::format(
        "Ollama exited during startup ({}). Inspect the local Ollama server.log; check port 11434 "
        "and operating-system support, then retry.",
        exit_code_text(exit_code));
}
std::string pull_status(int status) {
    return fmt::format(
        "Ollama model download returned HTTP {}. Update Ollama if required, then retry. No "
        "running engine was stopped.",
        status);
}

std::string embedding_failed(int status) {
    return fmt::format(
        "Memory embedding test returned HTTP {}. Check model installation, available memory and "
        "Ollama logs, then retry.",
        status);
}
}  // namespace msg

namespace {
struct LockState {
    // Guards the two flags and is held only while they are read or changed; `held` is what stays
    // set for the length of a step.
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    bool poisoned = false;
};
LockState& lock_state() {
    static LockState s;
    return s;
}
}  // namespace

bool SetupLock::enter() {
    auto& s = lock_state();
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.held || s.poisoned; });
    // Tested before taking the lock, because the wait also ends for a poisoned lock that someone
    // may still hold.
    if (s.poisoned) return false;
    s.held = true;
    return true;
}

void SetupLock::leave(bool fault) {
    auto& s = lock_state();
    {
        std::lock_guard lock(s.mu);
        s.held = false;
        if (fault) s.poisoned = true;
    }
    // Wakes all waiters, since after a fault each of them has to return false; one that does so
    // wakes nobody else.
    s.cv.notify_all();
}

bool SetupLock::poisoned() const {
    auto& s = lock_state();
    std::lock_guard lock(s.mu);
    return s.poisoned;
}

SetupLock& memory_setup_lock() {
    static SetupLock lock;
    return lock;
}

}  // namespace qv::memory_engine
