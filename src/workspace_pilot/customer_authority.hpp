#pragma once
// The customer authority: where it is reached, and the identity proof that
// binds the signed-in Team account, this device and one customer invitation.
// The pending attempt lives in the credential store under the caller's
// reference + "-customer-identity", so a repeated join presents the same
// attempt to the authority.
//
// The authority has no built-in address: the build setting
// QV_CUSTOMER_AUTHORITY_ORIGIN, overridden by DRAVIK_CUSTOMER_AUTHORITY_ORIGIN.
#include <optional>
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

inline constexpr const char* kAuthorityNotHttps =
    "Customer authority must use a configured HTTPS origin";

// https://host[:port].
Result<std::string> customer_authority_origin();

// {accountId, expiresAt, identityProof}. Runs inside the caller's
// verified-account scope; at most two requests.
Result<json::Json> prove_customer_identity(const json::Json& invitation,
                                           const std::string& device_id,
                                           const std::string& credential_ref,
                                           const std::string& access_token,
                                           const std::optional<std::string>& replacement_id);

// The authority's answer for the expected invitation and this device.
Result<json::Json> check_authority_identity_answer(const json::Json& expected,
                                                   const std::string& device_id,
                                                   const json::Json& answer);

}  // namespace qv::workspace_pilot
