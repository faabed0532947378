/*
 * Forwards each console line of the voice code unchanged to the program's shared console writer.
 */
#include "voice/console.hpp"

#include "util/console.hpp"

namespace qv::voice {

void console_line(std::string_view line) {
    console::write_line(line);
}

}  // namespace qv::voice
