#pragma once
// Base64 in both alphabets, with or without padding, and a strict decoder:
// only the alphabet's digits, padding as the caller's rule says, and the
// unused low bits of the last digit zero, so each text decodes one way only.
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

enum class Base64Alphabet { Standard, UrlSafe };  // "+/" or "-_"
enum class Base64Padding { Required, Forbidden, Optional };

std::string base64_encode(std::string_view bytes,
                          Base64Alphabet alphabet = Base64Alphabet::Standard, bool pad = true);
// The error says what is wrong and where.
Result<std::string> base64_decode_checked(std::string_view text,
                                          Base64Alphabet alphabet = Base64Alphabet::Standard,
                                          Base64Padding padding = Base64Padding::Required);
// None when the text is not base64 under these rules.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                         Base64Padding padding);

// The 32 raw bytes of the SHA-256 digest of `bytes`.
std::string sha256(std::string_view bytes);

// Whether `text` is a SHA-256 digest in lower-case hexadecimal (64 digits).
bool is_sha256_hex(std::string_view text);

// A SHA-256 digest taken piece by piece, for data too large to hold.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view bytes);
    // The digest in lower-case hexadecimal; empty when the digest failed.
    // Ends the stream.
    std::string hex_digest();

private:
    void* ctx_;
};

}  // namespace qv::util
