#pragma once
// UTF-8 checks and repair. Repair replaces every maximal invalid subpart with
// U+FFFD, the policy of the usual lossy decoders, so "\xE2\x82" becomes one
// replacement character and "\xFF\xFF" two.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::json {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

bool is_valid_utf8(std::string_view s);

// Appends `s` to `out` with invalid sequences replaced.
void append_lossy_utf8(std::string& out, std::string_view s);
std::string to_valid_utf8(std::string_view s);

// Length of the valid multi-byte sequence that starts at s[i] (s[i] >= 0x80),
// or 0 when the bytes there start no valid sequence. On 0, `skip` receives the
// length of the maximal invalid subpart to replace by one U+FFFD.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t& skip);

// Decodes the valid sequence of `len` bytes at p.
char32_t utf8_decode(const unsigned char* p, std::size_t len);

void append_utf8(std::string& out, char32_t cp);

}  // namespace qv::json
