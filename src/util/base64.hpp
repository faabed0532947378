#pragma once
// Standard Base64 (RFC 4648 section 4): the encoder, the strict decoder,
// and the alphabet for decoders that keep their own rules about padding and
// stray bytes.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::util {

// The digit's value 0..63, or -1 for a byte outside the standard alphabet.
constexpr int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string base64_encode(std::string_view bytes);

// Canonical padding, no stray bytes, zero trailing bits; the error says what
// is wrong and where.
Result<std::string> base64_decode(std::string_view text);
// The same, without the reason.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace qv::util
