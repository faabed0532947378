#pragma once
// Customer-account invitations: an invitation that names the customer's
// server by the fingerprint of its Ed25519 key, and the checks every customer
// operation runs on it first. All checks are pure.
#include <string_view>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

inline constexpr const char* kCustomerAuthorityId = "dravik-team";

// The first failing test decides the sentence.
Result<void> check_customer_invitation(const json::Json& invitation);

// Exactly 43 bytes of A-Z a-z 0-9 - _.
bool is_invitation_code(std::string_view text);

// The capability document admits this account on this invitation's server.
Result<void> check_customer_admission(const json::Json& capabilities,
                                      const json::Json& invitation,
                                      const json::Json& account_identity);

// Exactly 64 characters of 0-9 a-f.
bool is_lower_hex_digest(const json::Json& value);

// An integer (never a float) from 1 to 2^53 - 1.
bool is_server_epoch(const json::Json& value);

}  // namespace qv::workspace_pilot
