#pragma once
// The developer snapshot of the data folders ("dev-backup" in ~/.dravik),
// in developer mode only.
#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace qv::backup {

// Replaces the snapshot: ~/.dravik into dev-backup/home and the roaming
// application-data .dravik into dev-backup/appdata.
Result<void> dev_backup_config();
// {"exists": false} or {"exists": true, "modifiedUnix": seconds}.
Result<nlohmann::json> dev_backup_info();
bool dev_has_backup();

}  // namespace qv::backup
