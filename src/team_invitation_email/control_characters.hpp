#pragma once
// Control characters (C0, DEL and C1): what would let a text reach a mail
// header as more than one line, or break a line of the mail's body.
#include <string_view>

#include "util/unicode.hpp"

namespace qv::team_invitation_email {

inline bool is_control_character(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

inline bool has_control_character(std::string_view text) {
    for (size_t i = 0; i < text.size();)
        if (is_control_character(unicode::next_code_point(text, i))) return true;
    return false;
}

}  // namespace qv::team_invitation_email
