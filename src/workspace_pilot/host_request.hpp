#pragma once
// The one road to a Team host or the customer authority: one blocking JSON
// request per call, under the host address rule, re-checking the calling
// thread's verified-account scope before and after each step. There is no
// fallback: a host that cannot be reached is a failure sentence.
//
// Trust: the system's CAs, or the PEM file named by DRAVIK_TEAM_CA_FILE.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

inline constexpr std::string_view kHostUnavailable =
    "Host unavailable. Check that it is running; no local fallback was used.";
inline constexpr std::string_view kUseHttps =
    "Use HTTPS for another computer, or a loopback address for this computer";

// Blocking. The answer's JSON value on status 200..299, else the failure
// sentence ("404: <the host's error>", "Host unavailable. ...", ...).
Result<json::Json> host_http_request(const std::string& endpoint, const std::string& path,
                                     const std::string& method,
                                     const std::optional<std::string>& session_token,
                                     const json::Json* body,
                                     const std::optional<std::string>& idempotency_key);

// HTTPS for another computer, http only for 127.0.0.1 or [::1]; no user,
// query or fragment and no path beyond "/". Answers the text with its
// trailing slashes removed.
Result<std::string> validate_host_address(std::string_view text);

// 1 to 100 bytes of ASCII letters, digits, "-" and "_".
bool is_safe_identifier(std::string_view text);

// "access-denied" for a failure beginning "401:" or "403:", else "offline".
std::string_view failure_class(std::string_view failure);

// Tests only: the whole-exchange limit (none puts 12 seconds back).
void set_host_request_timeout_for_tests(std::optional<std::chrono::milliseconds> limit);

}  // namespace qv::workspace_pilot
