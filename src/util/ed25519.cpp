/*
 * Checks the input sizes, wraps the raw key in an OpenSSL key object and runs a one-shot
 * verification in a fresh digest context.
 */
#include "util/ed25519.hpp"

#include <openssl/evp.h>

#include <memory>

namespace qv::util {

bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature) {
    // The sizes are those of raw bytes, so a key passed as 64 hex digits is refused here.
    if (public_key.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(public_key.data()),
                                    public_key.size()),
        &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) return false;
    // Ed25519 takes no separate digest: the message goes in whole.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // OpenSSL answers 0 for a mismatch and may answer a negative number for other failures, so the
    // result is compared with 1, not tested for being non-zero.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace qv::util
