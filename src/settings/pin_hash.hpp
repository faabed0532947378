#pragma once
// bcrypt for the PIN: "$2b$" hashes with a fresh 16-byte salt from the
// system's secure random source.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::settings {

inline constexpr int kPinHashCost = 12;

// The 60-character "$2b$" hash of `secret`. Errors: "Hash error: ...".
Result<std::string> bcrypt_hash(std::string_view secret, int cost = kPinHashCost);
// Whether `secret` matches `hash`. A text that is no bcrypt hash fails with
// "Verify error: ...".
Result<bool> bcrypt_verify(std::string_view secret, std::string_view hash);

}  // namespace qv::settings
