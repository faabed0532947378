#include "settings/pin_hash.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace qv::settings {
namespace {

// bcrypt reads at most 72 bytes of the key; cutting here also keeps long
// texts under the library's passphrase limit without changing the hash.
constexpr size_t kBcryptKeyBytes = 72;
constexpr size_t kBcryptHashLength = 60;

std::string errno_text(int e) {
    return std::error_code(e ? e : EINVAL, std::generic_category()).message();
}

std::string_view bcrypt_key(std::string_view secret) {
    return secret.substr(0, kBcryptKeyBytes);
}

bool is_bcrypt_char(char c) {
    return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9');
}

// Why `hash` is no bcrypt hash, or empty when it is one.
std::string bcrypt_format_fault(std::string_view hash) {
    if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2' ||
        (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'x' && hash[2] != 'y') || hash[3] != '$')
        return "Invalid hash: unknown prefix";
    if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9' || hash[6] != '$')
        return "Invalid cost";
    int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) return "Invalid cost: " + std::to_string(cost);
    if (hash.size() != kBcryptHashLength) return "Invalid hash: wrong length";
    for (char c : hash.substr(7))
        if (!is_bcrypt_char(c)) return "Invalid hash: bad base64 character";
    return {};
}

}  // namespace

Result<std::string> bcrypt_hash(std::string_view secret, int cost) {
    auto key = std::string(bcrypt_key(secret));
    // The library takes the key as a C string; a NUL inside would silently
    // shorten it, so that PINs differing after it would hash alike.
    if (key.find('\0') != std::string::npos)
        return err("Hash error: the PIN holds a NUL character");
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: the library draws 16 from the system's source.
    errno = 0;
    if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                          sizeof setting))
        return err("Hash error: " + errno_text(errno));
    auto data = std::make_unique<crypt_data>();
    errno = 0;
    const char* out = crypt_r(key.c_str(), setting, data.get());
    if (!out || out[0] == '*') return err("Hash error: " + errno_text(errno));
    std::string hash(out);
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return hash;
}

Result<bool> bcrypt_verify(std::string_view secret, std::string_view hash) {
    if (auto fault = bcrypt_format_fault(hash); !fault.empty())
        return err("Verify error: " + fault);
    auto key = std::string(bcrypt_key(secret));
    // No hash of ours holds a key with a NUL (see bcrypt_hash).
    if (key.find('\0') != std::string::npos) return false;
    std::string setting(hash);
    auto data = std::make_unique<crypt_data>();
    errno = 0;
    const char* out = crypt_r(key.c_str(), setting.c_str(), data.get());
    if (!out || out[0] == '*') return err("Verify error: " + errno_text(errno));
    std::string_view computed(out);
    bool equal = computed.size() == hash.size() &&
                 CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return equal;
}

}  // namespace qv::settings
