#pragma once
// Pieces of an invitation import that stand on their own: the rule for the
// names the page passes, and the local business that holds the imported
// workspace (found again by the join marker, so a repeated import makes no
// second business).
#include <optional>
#include <string>

#include "util/result.hpp"

namespace qv::workspace_pilot {

inline constexpr std::size_t kMaxLocalNameBytes = 200;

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

}  // namespace qv::workspace_pilot
