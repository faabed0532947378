#pragma once
// Ed25519 signature verification (OpenSSL).
#include <string_view>

namespace qv::util {

// True only when `signature` (64 bytes) is a valid signature by the raw
// 32-byte `public_key` over exactly `message`.
bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature);

}  // namespace qv::util
