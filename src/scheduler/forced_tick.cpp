#include "scheduler/forced_tick.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace qv::scheduler {
namespace {

std::mutex g_mu;
ForcedTick g_tick;

std::atomic<int> g_pending{0};

// Pending while a copy of the pass's function holds it.
struct PendingPass {
    PendingPass() { ++g_pending; }
    ~PendingPass() { --g_pending; }
    PendingPass(const PendingPass&) = delete;
    PendingPass& operator=(const PendingPass&) = delete;
};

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

std::function<void()> pending_forced_schedule_tick(app::App& app) {
    auto pass = std::make_shared<PendingPass>();
    app::App* a = &app;
    return [a, pass] { run_forced_schedule_tick(*a); };
}

bool forced_schedule_ticks_pending() {
    return g_pending.load() > 0;
}

}  // namespace qv::scheduler
