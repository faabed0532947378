#pragma once
// Unicode text rules on UTF-8, answered by ICU so every module agrees on them:
// lower case (the full mapping of the root locale, not case folding), the
// White_Space property and the letter-or-digit class.
#include <string>
#include <string_view>

namespace qv::unicode {

// The lower-case form of the whole text, with the root locale's full mapping
// (so "İ" becomes "i̇" and no locale-specific rule applies). Invalid UTF-8
// sequences become U+FFFD first.
std::string to_lower(std::string_view utf8);

// Drops leading and trailing characters with the White_Space property. A
// byte that starts no valid UTF-8 sequence counts as a non-space character.
std::string_view trim_white_space(std::string_view utf8);

bool is_white_space(char32_t c);

// A code point that is none: what next_code_point answers for a byte that
// starts no valid UTF-8 sequence.
inline constexpr char32_t kNotACodePoint = 0xFFFFFFFF;

// The code point that starts at byte `i` of `utf8`, moving `i` past it; for
// invalid bytes kNotACodePoint, `i` moved past the maximal invalid part.
char32_t next_code_point(std::string_view utf8, size_t& i);
// Alphabetic, or of a numeric category (decimal digit, letter number, other
// number): the characters a name may keep whatever the script.
bool is_letter_or_digit(char32_t c);

}  // namespace qv::unicode
