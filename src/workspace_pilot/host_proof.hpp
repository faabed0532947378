#pragma once
// The customer host proof: before anything else goes to a customer host, it
// signs a fresh nonce, the address the client used and the invitation's
// customer binding with the Ed25519 key the invitation names by fingerprint.
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

// `target` carries `endpoint`, `serverFingerprint` and the customer binding
// (a CustomerInvitation or its equivalent). Blocks for one request; stores
// nothing.
Result<void> verify_customer_host(const json::Json& target);

}  // namespace qv::workspace_pilot
