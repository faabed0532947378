#pragma once
// What the page shows of one business's Team setup: its status (disconnected,
// not configured, or how its saved connection answers now) and the end of
// the local host's log. Neither takes the setup lock nor writes a file.
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

// At most this many bytes from the end of host.log.
inline constexpr std::size_t kHostLogWindow = 32768;

// {"status": "disconnected"|"not-configured"} or the connection status answer.
Result<json::Json> pilot_status(const std::string& business_id);

// The last kHostLogWindow bytes of the business's host.log, invalid UTF-8 as
// U+FFFD.
Result<std::string> pilot_log(const std::string& business_id);

}  // namespace qv::workspace_pilot
