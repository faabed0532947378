/*
 * Carries out the six heartbeat commands on the shared store and runs the heartbeat thread's loop.
 * Start and trigger bind a workspace if none is bound, read its file with the lock released, then
 * swap settings and checks in under the lock. Start hands the new thread a stop receiver and a
 * generation number, and keeps the matching sender in the store for stop to use. The loop takes
 * the lock only for short reads and releases it before a pass or a wait, so the commands can get
 * in between.
 */
#include "heartbeat/heartbeat_control.hpp"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "heartbeat/active_hours.hpp"
#include "heartbeat/heartbeat_run.hpp"
#include "platform/thread.hpp"
#include "util/json_utf8.hpp"

namespace qv::heartbeat {
namespace {

// Binds the current folder when no workspace is bound yet.
Result<void> workspace_fallback(StoreFields& f) {
    // The caller must hold the store's lock, since this writes the bound folder. A folder bound
    // earlier is kept.
    if (f.workspace_dir) return {};
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return err("Failed to get current directory: " + ec.message());
    f.workspace_dir = json::to_valid_utf8(cwd.string());
    return {};
}

// Loads the file with the lock released; replaces settings and checks together.
Result<void> load_and_replace(const HeartbeatStore& store, const std::string& workspace) {
    // A failed load returns before the lock is taken, so the previous settings and checks stay in
    // force.
    QV_TRY_ASSIGN(HeartbeatFile loaded, load_heartbeat_file(workspace));
    QV_TRY_ASSIGN(auto g, store.lock());
    g->config = std::move(loaded.config);
    g->checks = std::move(loaded.checks);
    return {};
}

}  // namespace

std::pair<StopSender, StopReceiver> make_stop_channel() {
    // Both ends share one atomic that starts at 0, so it lives until the last of them is gone.
    auto p = std::make_shared<std::atomic<int>>(0);
    return {StopSender(p), StopReceiver(p)};
}

std::uint64_t wait_steps(std::uint64_t interval_minutes) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The test comes before the multiplication, which could otherwise wrap to a short wait. 30
    // gives 1800 steps, 0 is raised to 60, and an interval over kMax / 60 becomes kMax.
    const std::uint64_t seconds = interval_minutes > kMax / 60 ? kMax : interval_minutes * 60;
    return seconds < kMinimumPauseSeconds ? kMinimumPauseSeconds : seconds;
}

Result<std::string> heartbeat_init(const HeartbeatStore& store, const std::string& workspace_dir) {
    // Here the lock is held through the file read as well. The folder is bound first, so after a
    // failed load it stays bound, with the former settings and checks.
    QV_TRY_ASSIGN(auto g, store.lock());
    g->workspace_dir = workspace_dir;
    QV_TRY_ASSIGN(HeartbeatFile loaded, load_heartbeat_file(workspace_dir));
    g->config = std::move(loaded.config);
    g->checks = std::move(loaded.checks);
    return std::string("Heartbeat initialized");
}

Result<std::string> heartbeat_start(const HeartbeatStore& store, EmitEvent emit) {
    std::string workspace;
    {
        QV_TRY_ASSIGN(auto g, store.lock());
        if (g->running) return std::string("Heartbeat already running");
        QV_TRY(workspace_fallback(*g));
        workspace = *g->workspace_dir;
    }
    QV_TRY(load_and_replace(store, workspace));

    QV_TRY_ASSIGN(auto g, store.lock());
    // Tested after the load, so the file as it is now decides. A refusal leaves the new settings
    // in the store and starts no thread.
    if (!g->config.enabled) return err("Heartbeat is disabled in config");
    auto [tx, rx] = make_stop_channel();
    // Marks this start as the newest, so that an older thread still winding down can tell the
    // state is no longer its own.
    const std::uint64_t generation = ++g->generation;
    // Counted before the thread exists, because its thread_ended could otherwise come first. A
    // failed start takes the count back below.
    store.thread_started();
    const bool started = platform::start_detached_thread(
        [rx = std::move(rx), emit = std::move(emit), store, generation]() mutable {
            run_heartbeat_loop(std::move(rx), std::move(emit), store, generation);
        });
    if (!started) {
        store.thread_ended();
        return err("Failed to start the heartbeat thread");
    }
    // A sender still held belongs to a thread already told to stop or gone.
    g->stop_sender = std::move(tx);
    g->running = true;
    return std::string("Heartbeat started");
}

// Only signals and does not wait for the thread, which notices before its next one-second step or
// after the pass it is in. Calling it with nothing running gives the same answer.
Result<std::string> heartbeat_stop(const HeartbeatStore& store) {
    QV_TRY_ASSIGN(auto g, store.lock());
    if (g->stop_sender) g->stop_sender->send();
    g->stop_sender.reset();
    g->running = false;
    return std::string("Heartbeat stopped");
}

Result<std::string> heartbeat_reload(const HeartbeatStore& store) {
    std::string workspace;
    {
        QV_TRY_ASSIGN(auto g, store.lock());
        // Unlike start and trigger, a reload does not fall back to the current folder.
        if (!g->workspace_dir) return err("Heartbeat workspace not initialized");
        workspace = *g->workspace_dir;
    }
    QV_TRY(load_and_replace(store, workspace));
    return std::string("Heartbeat reloaded");
}

Result<HeartbeatStatus> heartbeat_status(const HeartbeatStore& store) {
    QV_TRY_ASSIGN(auto g, store.lock());
    HeartbeatStatus s;
    s.running = g->running;
    s.enabled = g->config.enabled;
    s.interval = g->config.interval;
    s.checks_count = g->checks.size();
    s.within_active_hours = within_active_hours(g->config);
    s.last_execution = g->last_execution;
    return s;
}

Result<HeartbeatExecution> heartbeat_trigger(const HeartbeatStore& store, const EmitEvent& emit) {
    std::optional<std::string> workspace;
    {
        QV_TRY_ASSIGN(auto g, store.lock());
        QV_TRY(workspace_fallback(*g));
        workspace = g->workspace_dir;
    }
    // A trigger rereads the file and tests neither `enabled` nor the working hours here. The
    // pass's record is then picked up from the store.
    if (workspace) QV_TRY(load_and_replace(store, *workspace));
    QV_TRY(run_heartbeat_checks(emit, store));
    QV_TRY_ASSIGN(auto g, store.lock());
    if (!g->last_execution) return err("No heartbeat response");
    return g->last_execution->response;
}

void run_heartbeat_loop(StopReceiver stop, EmitEvent emit, HeartbeatStore store,
                        std::uint64_t generation) {
    // Balances the thread_started of heartbeat_start on each way out of the loop, the early return
    // included.
    struct Alive {
        const HeartbeatStore& store;
        ~Alive() { store.thread_ended(); }
    } alive{store};

    for (;;) {
        if (stop.try_receive()) break;
        bool inside = false;
        {
            auto g = store.lock();
            if (!g) break;
            inside = within_active_hours((*g)->config);
        }
        if (inside) {
            if (auto pass = run_heartbeat_checks(emit, store); !pass)
                std::cerr << "[Heartbeat] Execution failed: " << pass.error() << "\n";
        }
        // Read after the pass, so a reload made during it sets the coming wait. A change made
        // during the wait counts from the next round.
        std::uint64_t interval = 0;
        {
            auto g = store.lock();
            if (!g) break;
            interval = (*g)->config.interval;
        }
        for (std::uint64_t i = wait_steps(interval); i > 0; --i) {
            // Stopped while waiting: the stop already cleared what it had to.
            if (stop.try_receive()) return;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }

    // Only this thread's own state: a newer start keeps its flag and sender.
    if (auto g = store.lock(); g && (*g)->generation == generation) {
        (*g)->running = false;
        (*g)->stop_sender.reset();
    }
}

}  // namespace qv::heartbeat
