#include "settings/bridge_token.hpp"

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "util/paths.hpp"
#include "workspace_pilot/runtime_mode.hpp"
#include "settings/store.hpp"
#include "util/json_utf8.hpp"

namespace qv::settings {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Code point at `i` and its length; invalid bytes count as one non-space byte.
std::pair<char32_t, size_t> code_point_at(std::string_view s, size_t i) {
    auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) return {byte, 1};
    size_t skip = 1;
    size_t len = json::utf8_sequence_length(s, i, skip);
    if (len == 0) return {0xFFFD, skip ? skip : 1};
    return {json::utf8_decode(reinterpret_cast<const unsigned char*>(s.data() + i), len), len};
}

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

std::string trim_unicode_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        auto [c, n] = code_point_at(text, begin);
        if (!is_white_space(c)) break;
        begin += n;
    }
    size_t end = begin;
    for (size_t i = begin; i < text.size();) {
        auto [c, n] = code_point_at(text, i);
        i += n;
        if (!is_white_space(c)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

std::optional<std::filesystem::path> appdata_dir() {
    auto roaming = paths::roaming_app_data_dir();
    if (!roaming) return std::nullopt;
    return *roaming / ".dravik";
}

const std::string& process_bridge_admin_token() {
    static const std::string token = draw_token();
    return token;
}

Result<std::string> read_bridge_admin_token() {
    QV_TRY(workspace_pilot::read_runtime_mode());
    if (auto dir = appdata_dir()) {
        auto text = read_utf8_file(*dir / "bridge-admin-token");
        if (text && *text) {
            std::string token = trim_unicode_space(**text);
            if (!token.empty()) return token;
        }
    }
    return process_bridge_admin_token();
}

}  // namespace qv::settings
