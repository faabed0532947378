#pragma once
// This computer's lasting hosting identity (workspace-pilot-device.json in the
// data directory: {name, userId}) and the pilot's random tokens.
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

// 32 bytes of the system's secure random source in unpadded base64url: 43
// characters. "Secure randomness unavailable" when the source fails.
Result<std::string> new_random_token();

// The identity as stored, unchecked; created only when its file is absent.
// A file that is there but cannot be read is never replaced.
Result<json::Json> load_or_create_device_identity();

}  // namespace qv::workspace_pilot
