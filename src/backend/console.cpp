/*
 * Reads the trace switch and writes log lines; the newline is joined to the text first, so one
 * fwrite carries both.
 */
#include "backend/console.hpp"

#include <cstdio>
#include <string>

#include "platform/env.hpp"

namespace qv::backend {

bool backend_trace_on() {
    auto v = platform::get_env("DRAVIK_BACKEND_TRACE");
    return v && *v == "1";
}

void write_console_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace qv::backend
