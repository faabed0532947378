#pragma once
// The standard Base64 alphabet, for the decoders that each keep their own
// rules about padding and stray bytes.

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

}  // namespace qv::util
