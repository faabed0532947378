#pragma once
// The page's view of the runtime policy. The policy itself (runtime-mode.json
// and the active business's connection) is read in settings/runtime_mode.hpp,
// where the lower modules that obey it can reach it.
#include "util/json_value.hpp"

namespace qv::workspace_pilot {

// The object `runtime_mode_status` answers. Never fails.
json::Json runtime_mode_status();

}  // namespace qv::workspace_pilot
