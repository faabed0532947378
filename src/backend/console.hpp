#pragma once
// Console lines of the backend launchers. Every line goes to standard error
// in one write, so lines of concurrent calls never interleave.
#include <string_view>

namespace qv::backend {

// DRAVIK_BACKEND_TRACE holds exactly "1"; read anew on every call.
bool backend_trace_on();
void write_console_line(std::string_view line);

}  // namespace qv::backend
