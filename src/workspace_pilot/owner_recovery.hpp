#pragma once
// Owner recovery: a lost customer owner invitation replaced by a renewed one
// that the customer host issues itself, after the host has named the renewed
// invitation's id in a challenge and the customer authority has proved this
// account for that id.
//
// The recovery record (compact JSON {attemptId, deviceId, invitation,
// oldInvitationId}) lives in the credential store under the caller's
// reference + "-owner-recovery", bound to one old invitation and one device:
// an interrupted recovery resumes with the same attempt, a completed one
// answers its renewed invitation without asking the host again. The
// recovery's identity proof keeps its own pending record under the reference
// + "-owner-recovery-proof".
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

inline constexpr const char* kOwnerRecoverySuffix = "-owner-recovery";
inline constexpr const char* kOwnerRecoveryProofSuffix = "-owner-recovery-proof";

// The renewed invitation for `invitation`. Runs inside the caller's
// verified-account scope; blocks for one host proof, at most two host
// requests and one identity proof. The access token goes to the customer
// authority only.
Result<json::Json> recover_owner_invitation(const json::Json& invitation,
                                            const std::string& device_id,
                                            const std::string& credential_ref,
                                            const std::string& access_token);

}  // namespace qv::workspace_pilot
