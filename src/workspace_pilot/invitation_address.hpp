#pragma once
// The HTTPS address at which people on other computers reach a business
// hosted here. It is proven with this device's session before it is stored
// in the saved connection's `invitationEndpoint`.
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

// Blocking, under the setup lock. A blank address clears the setting. The
// connection status answer of the saved connection; a failure leaves the
// stored address as it was.
Result<json::Json> set_invitation_address(const std::string& business_id,
                                          const std::string& workspace_id,
                                          const std::string& address);

}  // namespace qv::workspace_pilot
