#include "accounts/accounts_support.hpp"

#include <gtest/gtest.h>

#include "app/runtime.hpp"

namespace qv::testing {

void sign_in_directly(const std::string& account, uint64_t expires_at) {
    auto pending = accounts::begin_team_sign_in(account, expires_at, "token");
    ASSERT_TRUE(pending.ok()) << pending.error();
    auto done = accounts::commit_verified_account(*pending);
    ASSERT_TRUE(done.ok()) << done.error();
}

std::string base64url(const std::string& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
        }
    }
    if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
    return out;
}

std::string make_token(const std::string& payload_json) {
    return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload_json) +
           ".c2lnbmF0dXJl";
}

std::string make_token(const std::string& sub, uint64_t exp) {
    return make_token(nlohmann::json{{"sub", sub}, {"exp", exp}, {"role", "authenticated"}}.dump());
}

}  // namespace qv::testing

namespace {

// The blocking pool's threads keep TLS state until they end: stop the pools
// before the leak check at exit looks.
class StopPools : public ::testing::Environment {
  public:
    void TearDown() override { qv::runtime::shutdown(); }
};
const auto* const kStopPools = ::testing::AddGlobalTestEnvironment(new StopPools);

}  // namespace

// libsecret keeps item proxies it creates while it looks entries up (a leak
// inside the library, not ours; the keyring suite makes many calls). Its
// frames lack frame pointers, so the fast stacks stop at glib's allocator;
// nothing else in this program allocates through glib.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libsecret-1.so\nleak:g_malloc0\n";
}
