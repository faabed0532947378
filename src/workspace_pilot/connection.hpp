#pragma once
// A business's saved Team connection (workspace-pilots/<businessId>.json in
// the data directory) and the binding that pins work to it. The binding's
// `bindingId` is the whole connection in its compact JSON form, so any change
// to the saved connection changes it.
#include <optional>
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

struct Connection {
    std::string business_id, name, workspace_id, endpoint, credential_ref, user_id, device_id;
    bool is_host = false;
    std::optional<std::string> invitation_endpoint;
    std::optional<std::string> customer_binding;  // compact JSON text, keys in byte order
    std::optional<std::string> customer_account_id;  // its `accountId` when that is a string
    std::optional<std::string> local_account_id;
};

// The record read from file text (object or array form); none on any fault.
std::optional<Connection> read_connection(std::string_view text);
// Keys in declaration order, no white space.
std::string compact_connection_text(const Connection& c);

// No saved connection (none), the connection, or the loader's sentence
// ("This computer is disconnected from the shared business. ...").
Result<std::optional<Connection>> load_saved_connection(const std::string& business_id);

// Blocking. The binding {businessId, workspaceId, bindingId} of the business's
// saved connection, null when it has none or this computer is its host, or
// the sentence why it cannot be had. The connection's owner must be the
// verified Team account.
Result<json::Json> inspect_business_connection(const std::string& business_id);

}  // namespace qv::workspace_pilot
