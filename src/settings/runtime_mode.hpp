#pragma once
// Whether this installation runs local workers at all (runtime-mode.json), and
// whether this computer runs the active business's scheduled work. Both are
// read from disk on every call: an edited file counts at the next question.
// Kept here, low on the ladder, because the bridge, the tunnel and the
// off-thread steps ask it; the Team pilot writes the files and answers the
// page's `runtime_mode_status`.
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::settings {

// The folder of the data directory that holds Team connections, markers and
// join progress.
inline constexpr const char* kPilotsFolder = "workspace-pilots";

// 1 to 100 bytes of A-Z, a-z, 0-9, hyphen and underscore.
bool valid_business_id(std::string_view id);

// Success when local server workers may run; otherwise the sentence why not.
Result<void> read_runtime_mode();

// No file (none), one parsed JSON value, or a failure sentence. Leading
// byte-order marks are skipped.
Result<std::optional<::qv::json::Json>> read_ownership_file(const std::filesystem::path& path);

// True when this computer runs the active business's workers, false when it
// leaves them to the business's host.
Result<bool> read_active_business_connection();

}  // namespace qv::settings
