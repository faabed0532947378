#include "backend/bridge_token.hpp"

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <stdexcept>

namespace qv::backend {
namespace {

std::string draw_token() {
    unsigned char bytes[16];
    // Without randomness there is no safe token; running on without one
    // would leave the admin endpoints guarded by a guessable value.
    if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
    BIGNUM* n = BN_bin2bn(bytes, sizeof bytes, nullptr);
    char* dec = n ? BN_bn2dec(n) : nullptr;
    if (!dec) std::abort();
    std::string token(dec);
    OPENSSL_free(dec);
    BN_free(n);
    return token;
}

}  // namespace

const std::string& bridge_admin_token() {
    static const std::string token = draw_token();
    return token;
}

}  // namespace qv::backend
