#pragma once
// The voice code's console lines, written as the program's console lines are
// (util/console.hpp).
#include <string_view>

namespace qv::voice {

void console_line(std::string_view line);

}  // namespace qv::voice
