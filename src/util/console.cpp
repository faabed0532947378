/*
 * Builds the whole line, newline included, before taking the lock, so the mutex covers just one
 * write and its flush.
 */
#include "util/console.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace qv::console {
namespace {

std::atomic<bool> g_to_stderr{false};

}  // namespace

void write_line(std::string_view line) {
    static std::mutex mu;
    std::string whole(line);
    whole.push_back('\n');
    // Picked per call, so a switch affects later lines.
    std::FILE* out = g_to_stderr.load() ? stderr : stdout;
    std::lock_guard lock(mu);
    std::fwrite(whole.data(), 1, whole.size(), out);
    std::fflush(out);
}

void send_lines_to_standard_error() {
    g_to_stderr.store(true);
}

}  // namespace qv::console
