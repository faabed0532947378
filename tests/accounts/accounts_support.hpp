#pragma once
// Helpers of the accounts suites.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/sign_in_state.hpp"
#include "accounts/verified_account.hpp"
#include "platform/credential_store.hpp"
#include "tools/support/failing_store.hpp"

namespace qv::testing {

// The refusal of a Team call without the verified account, as the page reads it.
inline const std::string k403(accounts::kSignInRequired);
// A fixed "now" of the suites' token clocks.
inline constexpr std::int64_t kNow = 1'900'000'000;

inline constexpr const char* kAccountA = "0b7e4a1c-1111-4aaa-8bbb-0123456789ab";
inline constexpr const char* kAccountB = "0B7E4A1C-2222-4AAA-8BBB-0123456789AB";

// Signs `account` in directly (no sign-in service); fails the test on error.
void sign_in_directly(const std::string& account, uint64_t expires_at);

// A fixed account clock for the life of the object.
class FixedAccountClock {
  public:
    explicit FixedAccountClock(int64_t now) { set(now); }
    ~FixedAccountClock() { accounts::set_account_clock_for_tests(std::nullopt); }
    void set(int64_t now) { accounts::set_account_clock_for_tests(now); }
};

std::string base64url(const std::string& bytes);
// "header.payload.signature" with the given payload JSON text.
std::string make_token(const std::string& payload_json);
std::string make_token(const std::string& sub, uint64_t exp);

}  // namespace qv::testing
