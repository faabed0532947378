#pragma once
// A business's saved Team connection (workspace-pilots/<businessId>.json in
// the data directory, a marker <businessId>.disconnected beside it) and the
// operations every pilot step uses on it: loading with its identity checks,
// saving, the binding that pins work to one exact connection, and the owner
// account under which that work runs.
//
// State files are written whole: a temporary file, flushed, then renamed over
// the old one, mode 0600, so a crash never leaves a truncated file behind.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/verified_account.hpp"
#include "settings/runtime_mode.hpp"
#include "util/json_record.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

inline constexpr std::string_view kSessionPrefix = "workspace-pilot-session-";
// The folder of the data directory that holds connections, markers and join
// progress.
using settings::kPilotsFolder;

struct Connection {
    std::string business_id;
    std::string name;
    std::string workspace_id;
    std::string endpoint;
    std::string credential_ref;
    std::string user_id;
    std::string device_id;
    bool is_host = false;
    std::optional<std::string> invitation_endpoint;
    json::OptValue customer_binding;  // its object members always in key order
    std::optional<std::string> local_account_id;

    static const json::Record<Connection>& json_record();
};

// Far above any connection file; a larger one is not one of ours.
inline constexpr std::uint64_t kConnectionFileCap = 16u * 1024 * 1024;

// The record from file text, object or array form; the reader's reason on
// any fault (a byte-order mark included).
Result<Connection> read_connection(std::string_view text);
// File form: two-space indent, no final newline.
std::string connection_file_text(const Connection& c);
// Compact form, the binding's `bindingId`.
std::string compact_connection_text(const Connection& c);
// All eleven fields equal; `customerBinding` compared as JSON values.
bool same_connection(const Connection& a, const Connection& b);

// endpoint|workspaceId|userId|deviceId
std::string connection_identity_text(const Connection& c);
// The owner account: customerBinding.accountId when a string, else
// localAccountId; empty when neither.
std::string connection_owner(const Connection& c);

Result<std::filesystem::path> pilot_data_dir();
Result<std::filesystem::path> connection_file_path(const std::string& business_id);
// <businessId>.disconnected beside the connection file.
std::filesystem::path disconnected_marker_path(const std::filesystem::path& connection_file);

// No saved connection (none), the connection, or why it cannot be used.
Result<std::optional<Connection>> load_saved_connection(const std::string& business_id);
// As above, but a disconnected business has no connection.
Result<std::optional<Connection>> load_connection_unless_disconnected(
    const std::string& business_id);
// Writes the file form and removes a disconnected marker.
Result<void> save_connection(const std::string& business_id, const Connection& c);
// Any JSON value, keys in byte order, as a pilot state file.
Result<void> write_pilot_json_file(const std::filesystem::path& path, const json::Json& value);

// Enters the owner's verified-account scope; the guard restores the previous
// one on every way out.
Result<accounts::AccountScopeGuard> require_connection_account_owner(const Connection& c);
// {businessId, workspaceId, bindingId} of the connection, null for none or a
// host connection.
Result<json::Json> capture_connection(const std::optional<Connection>& c);
// Fails unless the saved connection is still exactly `captured`.
Result<void> recheck_connection_unchanged(const Connection& captured);
// Equal on workspaceId, activationId, serverFingerprint, serverEpoch, testMode.
bool same_customer_binding(const json::Json& a, const json::Json& b);
// scheme://host[:port] of an address the host address rule accepts.
Result<std::string> customer_origin_of(std::string_view address);

// Blocking: the business's binding, or null, or the sentence why not.
Result<json::Json> inspect_business_connection(const std::string& business_id);
// The same on the blocking pool, waited for; "Cannot inspect business
// connection" when the task itself fails.
Result<json::Json> inspect_business_connection_task(const std::string& business_id);

}  // namespace qv::workspace_pilot
