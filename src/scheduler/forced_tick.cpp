#include "scheduler/forced_tick.hpp"

#include <mutex>

namespace qv::scheduler {
namespace {

std::mutex g_mu;
ForcedTick g_tick;

}  // namespace

void set_forced_schedule_tick(ForcedTick tick) {
    std::lock_guard lock(g_mu);
    g_tick = std::move(tick);
}

void run_forced_schedule_tick(app::App& app) {
    ForcedTick tick;
    {
        // A copy, so a pass that runs long never holds the lock.
        std::lock_guard lock(g_mu);
        tick = g_tick;
    }
    if (tick) tick(app);
}

}  // namespace qv::scheduler
