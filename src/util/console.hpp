#pragma once
// The program's console lines: one line on standard output, written whole and
// flushed, so lines of concurrent threads never interleave. A tool whose
// standard output carries something else (qv-invoke's replies) sends them to
// standard error instead.
#include <string_view>

namespace qv::console {

void write_line(std::string_view line);
// From now on every console line goes to standard error.
void send_lines_to_standard_error();

}  // namespace qv::console
