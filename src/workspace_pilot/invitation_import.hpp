#pragma once
// Pieces of an invitation import that stand on their own: the rule for the
// names the page passes, and the local business that holds the imported
// workspace (found again by the join marker, so a repeated import makes no
// second business).
#include <optional>
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"
#include "workspace_pilot/connection.hpp"

namespace qv::workspace_pilot {

inline constexpr std::size_t kMaxLocalNameBytes = 200;
inline constexpr const char* kCustomerInvitationRefused =
    "Customer invitations require signed account joining";

// `version` the integer 2 (not 2.0) or `kind` "customer-account": an
// invitation only the signed customer join may use.
bool is_customer_invitation(const json::Json& invitation);

struct PlainInvitation {
    std::string endpoint;  // normalised by the host address rule
    std::string workspace_id;  // a string; the identifier rule is the caller's
};

// "Invitation host missing", the host address rule's sentence, or
// "Invitation workspace missing". A value that is no object has no members.
Result<PlainInvitation> read_plain_invitation(const json::Json& invitation);

// The workspace id must be a safe identifier, `local_name` non-blank and at
// most 200 bytes as passed, `device_name` non-blank (it is sent to the host
// untrimmed). Answers the local name trimmed, or "Provide a valid
// invitation, business name and device name".
Result<std::string> check_import_names(const std::string& workspace_id,
                                       const std::string& local_name,
                                       const std::string& device_name);

// The id of the business for the join: the replaced connection's business
// when there is one, else the business made earlier for `marker`, else a new
// one ("crm-business-create" with {description, directory: marker, name}).
// Blocks for one or two backend runs.
Result<std::string> invited_business_id(const std::string& marker,
                                        const std::string& local_name,
                                        const std::optional<std::string>& replaced_business_id);

// A saved connection of the imported workspace that the signed-in account
// owns: the import either answers with it (already connected at the same
// address) or replaces it under the same business.
struct WorkspaceConnection {
    Connection connection;
    bool same_address = false;  // its endpoint is exactly `endpoint`
};

// The first file "<id>.json" of workspace-pilots read as a Connection of
// `workspace_id` owned by `account_id`, after its owner scope and its
// business are checked; "This computer already hosts that workspace" for a
// hosting one. Other owners' connections and other files are skipped.
Result<std::optional<WorkspaceConnection>> find_workspace_connection(
    const std::string& workspace_id, const std::string& account_id, const std::string& endpoint);

}  // namespace qv::workspace_pilot
