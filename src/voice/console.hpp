#pragma once
// The voice code's console lines: one line on standard output, written whole
// and flushed, so lines of concurrent threads never interleave.
#include <string_view>

namespace qv::voice {

void console_line(std::string_view line);

}  // namespace qv::voice
