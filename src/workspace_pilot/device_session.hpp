#pragma once
// A saved connection's device session: the capability document the host
// answers for it, and the renewal that keeps the session alive.
//
// The session token lives in the credential store under the connection's
// `credentialRef`; its renewal record (compact JSON, keys in order) under
// `credentialRef` + "-renewal". The values of a renewal are stored before
// they are sent and sent again unchanged until the renewal completes, so a
// renewal cut short resumes instead of starting over.
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"
#include "workspace_pilot/connection.hpp"

namespace qv::workspace_pilot {

inline constexpr const char* kUnsupportedHost =
    "This host does not support the expected task workspace or identity";

// The checked capability document for `session_token`, in the connection
// owner's scope; a customer connection's host proves itself first.
Result<json::Json> fetch_capability_document(const Connection& c, const std::string& session_token);

// The checked document with a live session: renewed once when the host
// refuses the stored token with 401 and a renewal record exists; a host that
// offers renewal gets this device's refresh token registered.
Result<json::Json> fetch_connection_capabilities(const Connection& c);

// {status: "connected", connection, capabilities} or {status:
// "access-denied"|"offline", connection, error}. Never fails.
json::Json classify_connection_failure(const Connection& c);

}  // namespace qv::workspace_pilot
