// Page commands of the workspace pilot module.
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/runtime_mode.hpp"

namespace qv::workspace_pilot {

void register_commands(router::CommandTable& t) {
    // Never fails: a blocked runtime mode shows as false and 0.
    t.add("runtime_mode_status", router::Kind::Sync,
          [](router::Invocation&) -> Result<router::Json> { return runtime_mode_status(); });
    // The business's connection binding, or null without a saved connection
    // or for a connection this computer hosts.
    t.add("workspace_pilot_binding", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Json> {
              QV_TRY_ASSIGN(auto business_id, inv.arg<std::string>("businessId"));
              return inspect_business_connection_task(business_id);
          });
}

}  // namespace qv::workspace_pilot
