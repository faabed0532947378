#pragma once
// The progress of one invitation import, kept across attempts so that a
// repeated import resumes: the same device id, session token and join marker
// until the connection is saved. The file is
// workspace-pilots/import-<join key>.pending.json (never holding the
// invitation's code); the session token is the credential entry
// "workspace-import-session-" + join key.
//
// A customer-account join keeps its invitation, less the code, in the file
// as `customerInvitation`, and its device id only in the credential entry
// session name + "-customer-device"; its identity proof and owner recovery
// keep their records beside it under the same session name.
//
// Nothing here expires a pending join. A business's pending join is
// cancelled by disconnecting the business (disconnect.hpp); an import's by
// removing its file by hand.
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

inline constexpr const char* kImportSessionPrefix = "workspace-import-session-";
inline constexpr const char* kPendingOfAnotherAccount =
    "403: The pending invitation belongs to another or unverified account";
inline constexpr const char* kCustomerDeviceSuffix = "-customer-device";
// What a customer join keeps beside its session entry, in the order the end
// of the join removes them.
inline constexpr std::array<const char*, 4> kCustomerJoinSuffixes = {
    kCustomerDeviceSuffix, "-customer-identity", "-owner-recovery",
    "-owner-recovery-proof-customer-identity"};

// workspaceId + "-" + the verified account id. The key names a file and
// credential entries, so the account id must be one of the sign-in service's
// ids and the whole key a safe identifier; otherwise the 403 sentence of a
// pending invitation of another account.
Result<std::string> join_key(const std::string& workspace_id, const std::string& account_id);

std::string import_session_name(const std::string& key);
Result<std::filesystem::path> join_progress_path(const std::string& key);

struct ImportJoin {
    json::Json progress;  // the file's object, as read or written (a customer
                          // join's also holds its deviceId, in memory only)
    std::string session_token;
    std::string device_id;
};

// Reads the pending join of `key`, or starts one (session token stored
// first, then the file), and checks it belongs to the verified account, the
// checked host address `endpoint` and `workspace_id`.
Result<ImportJoin> open_or_start_plain_join(const std::string& key, const std::string& endpoint,
                                            const std::string& workspace_id);

// The same for a customer-account invitation (checked already; `endpoint`
// is the host's origin). A pending join must have the invitation's customer
// binding and authority; an invitation the owner re-issued for that server
// replaces the stored one and keeps the device id.
Result<ImportJoin> open_or_start_customer_join(const std::string& key, const std::string& endpoint,
                                               const json::Json& invitation);

// The progress of joining a host with an existing business:
// workspace-pilots/<businessId>.pending.json {accountId, deviceId, endpoint,
// workspaceId}, its session token stored first under the business's own
// entry "workspace-pilot-session-" + business id. The business id has passed
// the business id rule.
Result<std::filesystem::path> business_join_progress_path(const std::string& business_id);

// The pending join of the business as its file holds it, or none when there
// is no file; the join's own sentences when it cannot be read or parsed.
Result<std::optional<json::Json>> read_business_join(const std::string& business_id);

struct BusinessJoin {
    json::Json progress;  // its deviceId is sent to the host as it stands
    std::string session_token;
};

// Reads the pending join of the business, or starts one, and checks it
// belongs to the verified account, `endpoint` and `workspace_id`.
Result<BusinessJoin> open_or_start_business_join(const std::string& business_id,
                                                 const std::string& endpoint,
                                                 const std::string& workspace_id);

// The join marker, "TeamJoin-" + a token: the directory of the business made
// for the join. "Join marker missing" when the progress has none.
Result<std::string> join_marker(const json::Json& progress);

// Removes the progress file and the session entry; failures are ignored.
void finish_plain_join(const std::string& key);
// As finish_plain_join, then the customer entries in kCustomerJoinSuffixes
// order.
void finish_customer_join(const std::string& key);

}  // namespace qv::workspace_pilot
