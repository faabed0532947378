#pragma once
// Customer invitations and keys for the customer suites.
#include <string>

#include <nlohmann/json.hpp>

namespace qv::testing {

// A fixed Ed25519 private key (32 bytes in hex) and the fingerprint of its
// public key as a customer invitation names it.
inline constexpr const char* kHostSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
std::string ed25519_fingerprint(const std::string& seed_hex);

// A valid customer-account invitation for `endpoint`; `code_byte` picks the
// join code (and so the invitation id).
nlohmann::json customer_invitation(const std::string& endpoint, char code_byte = 'A');

// The binding the fakes repeat: activationId, serverFingerprint,
// serverEpoch, testMode of `invitation`.
nlohmann::json fake_binding(const nlohmann::json& invitation);

}  // namespace qv::testing
