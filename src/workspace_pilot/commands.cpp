// Page commands of the workspace pilot module.
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "workspace_pilot/runtime_mode.hpp"

namespace qv::workspace_pilot {

void register_commands(router::CommandTable& t) {
    // Never fails: a blocked runtime mode shows as false and 0.
    t.add("runtime_mode_status", router::Kind::Sync, [](router::Invocation&) -> Result<router::Json> {
        return runtime_mode_status();
    });
}

}  // namespace qv::workspace_pilot
