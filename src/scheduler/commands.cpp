// The scheduler's page commands.
#include "app/command.hpp"
#include "backend/off_thread.hpp"
#include "scheduler/forced_tick.hpp"

namespace qv::scheduler {

void register_commands(router::CommandTable& t) {
    // Returns at once and never says whether a pass ran: the outcome shows
    // only as events and console lines of the pass itself.
    t.add("force_schedule_tick", router::Kind::Sync,
          [](router::Invocation& inv) -> Result<router::Json> {
              if (inv.has_app()) {
                  app::App* app = &inv.app();
                  off_thread::force_schedule_tick([app] { run_forced_schedule_tick(*app); });
              }
              return nullptr;
          });
}

}  // namespace qv::scheduler
