#pragma once
// The forced job pass the page asks for with `force_schedule_tick`. The
// scheduler installs its pass here; until one is installed there is no job
// store, so a forced pass fires nothing.
#include <functional>

namespace qv::app {
class App;
}

namespace qv::scheduler {

using ForcedTick = std::function<void(app::App&)>;

// Replaces the pass that run_forced_schedule_tick runs; an empty function
// takes it away again.
void set_forced_schedule_tick(ForcedTick tick);

// The body of the forced-pass thread: runs the installed pass with the
// application, or nothing when none is installed.
void run_forced_schedule_tick(app::App& app);

// run_forced_schedule_tick for a pass the page asked for, counted as pending
// from now until the returned function has run or has been dropped unrun.
std::function<void()> pending_forced_schedule_tick(app::App& app);
// Whether a pass counted above is pending: a tool that exits after its last
// answer (qv-invoke) lets the passes it asked for end first.
bool forced_schedule_ticks_pending();

}  // namespace qv::scheduler
