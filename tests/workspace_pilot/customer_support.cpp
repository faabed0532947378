/*
 * Builds a customer invitation, the host key fingerprint inside it and the binding taken from it.
 * The fingerprint is the hex SHA-256 of the encoded public key derived from the seed, and the
 * binding copies the invitation's members, so the values of all three agree without being written
 * twice.
 */
#include "workspace_pilot/customer_support.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "backend/helpers.hpp"
#include "util/base64.hpp"

namespace qv::testing {

std::string ed25519_fingerprint(const std::string& seed_hex) {
    std::string seed;
    // Two hex digits make one byte, so 64 digits give the 32 bytes of an Ed25519 seed; an odd last
    // digit is dropped.
    for (std::size_t i = 0; i + 1 < seed_hex.size(); i += 2)
        seed.push_back(static_cast<char>(std::stoi(seed_hex.substr(i, 2), nullptr, 16)));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                     reinterpret_cast<const unsigned char*>(seed.data()),
                                     seed.size()),
        &EVP_PKEY_free);
    unsigned char pub[32];
    std::size_t len = sizeof pub;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1)
        throw std::runtime_error("no Ed25519 key");
    // The length 12 is needed because the prefix ends in a zero byte, which a plain C string would
    // lose. With the 32 key bytes, 44 bytes are hashed.
    const std::string der =
        std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) +
        std::string(reinterpret_cast<const char*>(pub), len);
    return backend::hex_encode(util::sha256(der));
}

nlohmann::json customer_invitation(const std::string& endpoint, char code_byte) {
    const std::string code(43, code_byte);
    return {{"version", 2},
            {"kind", "customer-account"},
            {"authorityId", "dravik-team"},
            {"endpoint", endpoint},
            {"workspaceId", "ws-1"},
            {"activationId", "act_9"},
            {"serverFingerprint", ed25519_fingerprint(kHostSeed)},
            {"serverEpoch", 7},
            {"testMode", false},
            {"code", code},
            {"invitationId", backend::hex_encode(util::sha256(code))}};
}

nlohmann::json fake_binding(const nlohmann::json& invitation) {
    nlohmann::json b;
    for (const char* k : {"workspaceId", "activationId", "serverFingerprint", "serverEpoch", "testMode"})
        b[k] = invitation[k];
    return b;
}

}  // namespace qv::testing
