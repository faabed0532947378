#pragma once
// The scheduler thread: every 30 seconds, while this computer runs the active
// business's background work, it has the backend fire due jobs (on a job
// runner of its own, one at a time), runs the supervisor, reads the snapshot,
// alerts the owner about items that wait for a decision and runs a worker
// cycle when one is due. All waits go through a clock, so tests drive time.
//
// Waits sleep on the monotonic clock and each tick starts from now: a tick
// missed while the computer slept is run once afterwards, never caught up.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "scheduler/wake.hpp"
#include "util/result.hpp"

namespace qv::app {
class App;
}

namespace qv::scheduler {

class SchedulerClock {
  public:
    virtual ~SchedulerClock() = default;
    virtual void sleep_for(std::chrono::milliseconds d) = 0;
    virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
    virtual std::int64_t unix_ms_now() = 0;  // UTC, milliseconds since 1970
};

// The real clocks.
SchedulerClock& system_scheduler_clock();

// What the thread reaches outside itself; every member is set.
struct SchedulerEnv {
    SchedulerClock* clock = nullptr;
    std::function<bool()> shutting_down;
    std::function<Result<bool>()> active_business_connection;
    std::function<Result<std::string>(const std::vector<std::string>&)> run_node_api;
    std::function<void(const std::string&, const nlohmann::json&)> emit;
    // Whether this computer may serve the business (an error counts as no).
    std::function<bool(const std::string&)> business_allowed;
    std::function<void(const std::string& title, const std::string& body,
                       const std::string& item_id, const nlohmann::json& data)>
        post_alert;
    // Starts a detached thread; false when it cannot be made.
    std::function<bool(std::function<void()>)> spawn;
    std::function<void(const std::string&)> console_line;
    // What is due, as the backend last wrote it. Unset, or none (unknown),
    // and every tick asks the backend.
    std::function<std::optional<Wake>()> read_wake;
};

// The program's own environment, events going to `app`.
SchedulerEnv app_scheduler_env(app::App& app);

// The thread body; returns once the shutting-down flag is seen at the top of
// a tick.
void run_scheduler_loop(const SchedulerEnv& env);
void run_scheduler_thread(app::App& app);
// Makes force_schedule_tick run the job pass of this thread's runner.
void install_forced_pass();

// A tick runs the job pass only when a job is due, and with the continuous
// operations switched off only the supervisor, when work left running is
// due for it: a tick with nothing due starts nothing.
//
// One job pass; clears `busy` as its last step when given.
void run_schedule_tick(const SchedulerEnv& env, const std::shared_ptr<std::atomic<bool>>& busy);
// The page's forced pass, with its own console words and no busy flag.
void run_forced_pass(const SchedulerEnv& env);

// The filter of the owner alerts.
bool is_waiting_item_alertable(const nlohmann::json& item, bool enabled, std::int64_t now_ms,
                               const std::function<bool(const std::string&)>& business_allowed);

// State carried from tick to tick, for tests of single ticks.
struct SchedulerState {
    std::set<std::string> alerted;
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::chrono::steady_clock::time_point> last_planning;
};
void run_one_tick(const SchedulerEnv& env, SchedulerState& state);

}  // namespace qv::scheduler
