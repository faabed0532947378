#pragma once
// Standard Base64 (RFC 4648 section 4): the padded encoder, the strict
// decoder, and the alphabet for decoders that keep their own rules about
// padding and stray bytes.
#include <optional>
#include <string>
#include <string_view>

namespace qv::util {

// Padded, no line breaks.
std::string base64_encode(std::string_view bytes);

// Canonical padding only: none for any other text, white space, the URL-safe
// alphabet and non-zero trailing bits included.
std::optional<std::string> decode_base64_strict(std::string_view text);

// The digit's value 0..63, or -1 for a byte outside the standard alphabet.
constexpr int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace qv::util
