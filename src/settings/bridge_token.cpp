/*
 * Supplies the admin token of the bridge, either drawn at random for this process or read from a
 * file in the second application folder. `read_bridge_admin_token` first asks whether the runtime
 * mode allows it, then prefers the file and falls back to the process token.
 */
#include "settings/bridge_token.hpp"

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "platform/user_dirs.hpp"
#include "settings/runtime_mode.hpp"
#include "settings/store.hpp"
#include "util/unicode.hpp"

namespace qv::settings {
namespace {

// Reads the 16 bytes as one big-endian number and writes it in decimal. Leading zeros vanish, so
// the length varies up to 39 digits: bytes ending in 1, 2 with zeros before them give "258".
std::string draw_token() {
    unsigned char bytes[16];
    // Without randomness there is no safe token; running on without one
    // would leave the admin endpoints guarded by a guessable value.
    if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
    BIGNUM* n = BN_bin2bn(bytes, sizeof bytes, nullptr);
    char* dec = n ? BN_bn2dec(n) : nullptr;
    if (!dec) std::abort();
    std::string token(dec);
    // `BN_bn2dec` allocates the digits with OpenSSL's allocator, so they are copied into the
    // string first and released with its matching function.
    OPENSSL_free(dec);
    BN_free(n);
    return token;
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
    return std::string(unicode::trim_white_space(text));
}

std::optional<std::filesystem::path> appdata_dir() {
    auto roaming = platform::roaming_app_data_dir();
    if (!roaming) return std::nullopt;
    return *roaming / ".dravik";
}

const std::string& process_bridge_admin_token() {
    // Drawn at the first call; threads that arrive meanwhile wait for it and get the same value.
    static const std::string token = draw_token();
    return token;
}

Result<std::string> read_bridge_admin_token() {
    // Comes first so that a refusal is returned before the file or the process token is touched.
    QV_TRY(settings::read_runtime_mode());
    if (auto dir = appdata_dir()) {
        auto text = read_utf8_file(*dir / "bridge-admin-token");
        // A failed read and an absent file are treated alike: both lead to the process token, as
        // does a file holding only white space.
        if (text && *text) {
            std::string token = trim_unicode_space(**text);
            if (!token.empty()) return token;
        }
    }
    return process_bridge_admin_token();
}

}  // namespace qv::settings
