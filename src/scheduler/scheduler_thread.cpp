/*
 * Drives the background schedule: after a first wait, a loop runs one tick at a time for as long
 * as a business connection is active and shutdown has not begun. A tick may hand the job pass to a
 * detached thread, then does the continuous-operations work on the loop's own thread: supervisor
 * tick, snapshot, owner alerts and perhaps a worker cycle. Clock, backend, events and alerts are
 * reached through SchedulerEnv, so the logic here touches the real application only where
 * app_scheduler_env fills that in. What must survive between ticks sits in SchedulerState, of
 * which only the busy flag is shared with the job thread.
 */
#include "scheduler/scheduler_thread.hpp"

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/shutdown.hpp"
#include "backend/bridge_admin.hpp"
#include "backend/runner.hpp"
#include "platform/thread.hpp"
#include "scheduler/forced_tick.hpp"
#include "settings/runtime_mode.hpp"
#include "util/json_reader.hpp"
#include "workspace_pilot/business_access.hpp"

namespace qv::scheduler {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kFirstWait = 60s;
constexpr auto kTickPause = 30s;
// Shorter than the tick pause, so a connection that becomes active is noticed after about a second
// and not after thirty.
constexpr auto kNotHostedPause = 1s;
constexpr auto kPlanningSpacing = 60s;

// Two clocks on purpose: the monotonic one spaces planning cycles and ignores changes to the
// system time, while the wall clock is compared with due times given in Unix milliseconds.
class SystemClock final : public SchedulerClock {
  public:
    void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
    std::chrono::steady_clock::time_point monotonic_now() override {
        return std::chrono::steady_clock::now();
    }
    std::int64_t unix_ms_now() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

// Lookups that treat a missing key and a value of another type alike.
const Json* member(const Json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}
// Follows object keys only, so an array or a scalar on the way ends in null. The result points
// into `v` and is valid only while `v` lives unchanged; an empty key list gives `v` itself.
const Json* path(const Json& v, std::initializer_list<const char*> keys) {
    const Json* at = &v;
    for (const char* k : keys) {
        at = member(*at, k);
        if (!at) return nullptr;
    }
    return at;
}
std::optional<std::string> text_at(const Json& v, std::initializer_list<const char*> keys) {
    const Json* at = path(v, keys);
    if (!at || !at->is_string()) return std::nullopt;
    return at->get<std::string>();
}
bool true_at(const Json& v, std::initializer_list<const char*> keys) {
    const Json* at = path(v, keys);
    return at && at->is_boolean() && at->get<bool>();
}
// The parser stores non-negative whole numbers as unsigned, so 3 is accepted while -1 and 3.0 come
// back empty and the caller's default applies.
std::optional<std::uint64_t> unsigned_at(const Json& v, std::initializer_list<const char*> keys) {
    const Json* at = path(v, keys);
    if (!at || !at->is_number_unsigned()) return std::nullopt;
    return at->get<std::uint64_t>();
}
// Null for a missing key, so a payload built from this always carries the field.
Json copy_or_null(const Json& v, const char* key) {
    const Json* at = member(v, key);
    return at ? *at : Json(nullptr);
}

std::optional<Json> parse(const std::string& text) {
    auto v = json::parse_json(text);
    if (!v) return std::nullopt;
    return std::move(v).value();
}

// The pass shared by the job runner and the forced pass; they differ only in
// their words and in what they say about a refusal.
struct PassWords {
    const char* run_error;
    const char* fired;
    // False for the forced pass, which stays silent when the backend answers without `success`
    // true; a call that fails outright is still printed.
    bool report_tick_error;
};
constexpr PassWords kRunnerWords{
    "[scheduler-thread] run_node_api error: ", "[scheduler-thread] Fired: ", true};
constexpr PassWords kForcedWords{"[force-tick] Error: ", "[force-tick] Fired missed job: ", false};

// Checks the connection itself because it runs on a job thread or as a forced pass, outside the
// loop's own check. A failed read counts as no connection. The backend decides which jobs fire;
// this only reports each one as a console line and a `scheduler-fired` event carrying the whole
// job object.
void job_pass(const SchedulerEnv& env, const PassWords& words) {
    auto hosted = env.active_business_connection();
    if (!hosted || !*hosted) return;
    auto reply = env.run_node_api({"schedule-tick"});
    if (!reply) {
        env.console_line(words.run_error + reply.error());
        return;
    }
    auto v = parse(*reply);
    if (!v) return;
    if (!true_at(*v, {"success"})) {
        if (words.report_tick_error)
            env.console_line("[scheduler-thread] Tick error: " +
                             text_at(*v, {"error"}).value_or("unknown"));
        return;
    }
    const Json* fired = path(*v, {"data", "firedJobs"});
    if (!fired || !fired->is_array()) return;
    for (const Json& job : *fired) {
        if (!job.is_object()) continue;
        env.console_line(words.fired + text_at(job, {"name"}).value_or("?"));
        env.emit("scheduler-fired", job);
    }
}

std::string alert_title(const Json& item) {
    auto details = text_at(item, {"details"});
    if (details && details->find("[OWNER_INPUT_REQUIRED]") != std::string::npos)
        return "Doru Red needs your decision";
    // Comparing optionals makes a missing recommendation simply unequal, with no separate test for
    // presence.
    if (text_at(item, {"approvalBrief", "recommendation"}) ==
        std::optional<std::string>("complete_setup_first"))
        return "Doru Red setup needed before launch";
    return "Doru Red approval requested";
}

std::string alert_body(const Json& item) {
    // A question made only of whitespace counts as absent, so the alert falls back to the title
    // and then to the fixed text.
    auto question = text_at(item, {"approvalBrief", "question"});
    if (question && question->find_first_not_of(" \t\r\n\f\v") != std::string::npos)
        return *question;
    if (auto title = text_at(item, {"title"})) return *title;
    return "Doru Red decision";
}

// Posts one alert for each item while it stays alertable. `alerted` remembers ids across ticks and
// `current` collects those that qualify in this one.
void owner_alerts(const SchedulerEnv& env, SchedulerState& state, const Json& data, bool enabled) {
    std::set<std::string> current;
    const Json* waiting = member(data, "waitingForYou");
    if (waiting && waiting->is_array()) {
        const std::int64_t now = env.clock->unix_ms_now();
        for (const Json& item : *waiting) {
            auto id = text_at(item, {"id"});
            if (!id) continue;
            if (!is_waiting_item_alertable(item, enabled, now, env.business_allowed)) continue;
            current.insert(*id);
            // The insert doubles as the test: it fails for an id already alerted on an earlier
            // tick or listed twice in this snapshot.
            if (!state.alerted.insert(*id).second) continue;
            Json marker{{"kind", "auto-ops-approval"},
                        {"workItemId", *id},
                        {"businessId", copy_or_null(item, "businessId")},
                        {"status", copy_or_null(item, "status")}};
            env.post_alert(alert_title(item), alert_body(item), *id, Json{{"marker", marker}});
        }
    }
    // Forgets ids that no longer qualify, so an item that leaves the list and returns alerts
    // again. With no `waitingForYou` array `current` is empty and everything is forgotten.
    std::erase_if(state.alerted, [&](const std::string& id) { return !current.contains(id); });
}

// Whether the mode lets an item run unattended. Observing is allowed in every mode, drafts in
// `draft` and `governed`, and any other class only in `governed` with a non-null `approvedAt`. A
// missing class counts as `observe`; an unknown one in `draft` mode is refused.
bool eligible(const Json& item, const std::string& mode) {
    const std::string cls = text_at(item, {"actionClass"}).value_or("observe");
    if (cls == "observe") return true;
    if (cls == "internal_draft" && (mode == "draft" || mode == "governed")) return true;
    if (mode == "governed") {
        const Json* approved = member(item, "approvedAt");
        return approved && !approved->is_null();
    }
    return false;
}

// Decides whether this tick runs a worker cycle, and has side effects: it announces the assignment
// or records the planning time. Call it once per tick, and only when a true result will be
// followed by the cycle.
bool worker_cycle_due(const SchedulerEnv& env, SchedulerState& state, const Json& data,
                      bool enabled, const std::string& mode) {
    const Json* working = member(data, "workingNow");
    const std::size_t used = working && working->is_array() ? working->size() : 0;
    std::uint64_t allowed = unsigned_at(data, {"settings", "maxConcurrency"}).value_or(1);
    // A limit of zero is raised to one. With a limit of 2, one item in `workingNow` leaves room
    // and two do not.
    if (allowed == 0) allowed = 1;
    if (!enabled || text_at(data, {"systemState"}) != std::optional<std::string>("ready") ||
        used >= allowed)
        return false;

    const Json* next = member(data, "next");
    if (next && next->is_array() && !next->empty()) {
        for (const Json& item : *next) {
            if (!eligible(item, mode)) continue;
            auto id = text_at(item, {"id"});
            auto agent = text_at(item, {"assignedAgentName"});
            auto title = text_at(item, {"title"});
            // The event needs all three texts, but the cycle is due without them: an eligible item
            // lacking a title still returns true, just unannounced.
            if (id && agent && title) {
                env.emit("continuous-ops-assignment",
                         Json{{"businessId", copy_or_null(item, "businessId")},
                              {"sessionId", "continuous-ops-" + *id},
                              {"agentName", *agent},
                              {"collaboratorName", copy_or_null(item, "collaboratorAgentName")},
                              {"assignment", *title}});
            }
            return true;
        }
        // A queue whose items are all ineligible ends here; planning is considered only when
        // nothing is queued.
        return false;
    }
    // Planning: objectives without anything queued get a cycle, spaced out.
    const auto objectives = unsigned_at(data, {"briefing", "activeObjectiveCount"});
    if (!objectives || *objectives == 0 || true_at(data, {"briefing", "planningActive"}))
        return false;
    const auto now = env.clock->monotonic_now();
    // After planning at 0 s, a check at 30 s is refused and one at 60 s passes. The first check
    // always passes because no time is recorded yet.
    if (state.last_planning && now - *state.last_planning < kPlanningSpacing) return false;
    state.last_planning = now;
    return true;
}

void worker_cycle(const SchedulerEnv& env) {
    auto reply = env.run_node_api({"continuous-ops-worker-cycle"});
    if (!reply) {
        env.console_line("[continuous-ops] Worker cycle error: " + reply.error());
        return;
    }
    auto v = parse(*reply);
    if (!v) return;
    if (!true_at(*v, {"success"})) {
        env.console_line("[continuous-ops] Worker cycle error: " +
                         text_at(*v, {"error"}).value_or("unknown"));
        return;
    }
    const Json* data = member(*v, "data");
    if (!data) return;
    // Shared by both parts, so an event listed under `progress` and again under `dialogue` is
    // emitted once. It lives for one cycle only; events without an id are skipped.
    std::set<std::string> seen;
    for (const char* part : {"progress", "dialogue"}) {
        const Json* events = path(*data, {part, "peerDialogueEvents"});
        if (!events || !events->is_array()) continue;
        for (const Json& event : *events) {
            auto id = text_at(event, {"eventId"});
            if (!id || id->empty() || !seen.insert(*id).second) continue;
            env.emit("continuous-ops-peer-dialogue", event);
        }
    }
    // Sent after the single dialogue events, and each part goes out whole, including its own
    // `peerDialogueEvents` list.
    for (const char* part : {"progress", "dialogue"}) {
        const Json* value = member(*data, part);
        if (value && !value->is_null()) env.emit(std::string("continuous-ops-") + part, *value);
    }
}

void supervisor_tick(const SchedulerEnv& env) {
    if (auto tick = env.run_node_api({"continuous-ops-supervisor-tick"}); !tick)
        env.console_line("[continuous-ops] Supervisor tick error: " + tick.error());
}

}  // namespace

SchedulerClock& system_scheduler_clock() {
    static SystemClock clock;
    return clock;
}

// True when the item should alert the owner now. Morning discussions must also be unread and past
// their follow-up time; an item without a text `businessId` never qualifies.
bool is_waiting_item_alertable(const Json& item, bool enabled, std::int64_t now_ms,
                               const std::function<bool(const std::string&)>& business_allowed) {
    if (!enabled) return false;
    const std::string details = text_at(item, {"details"}).value_or("");
    if (details.find("[MORNING_GOAL_DISCUSSION:v1]") != std::string::npos) {
        if (!true_at(item, {"evidence", "morningDiscussion", "unread"})) return false;
        const Json* follow = path(item, {"evidence", "morningDiscussion", "followUpAt"});
        std::int64_t at = 0;
        if (follow && follow->is_number_integer()) {
            if (follow->is_number_unsigned()) {
                const auto u = follow->get<std::uint64_t>();
                // A value too large for a signed 64-bit integer becomes 0, which counts as already
                // due, as does a missing or fractional one. At `now_ms` 1000, a follow-up at 1500
                // waits and one at 1000 goes through.
                at = u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
            } else {
                at = follow->get<std::int64_t>();
            }
        }
        if (at > now_ms) return false;
    }
    auto business = text_at(item, {"businessId"});
    if (!business) return false;
    return business_allowed(*business);
}

void run_schedule_tick(const SchedulerEnv& env, const std::shared_ptr<std::atomic<bool>>& busy) {
    job_pass(env, kRunnerWords);
    // Cleared when the pass has ended on its own thread, not when the tick that started it
    // returns. A null flag is allowed for callers that keep none.
    if (busy) busy->store(false);
}

void run_forced_pass(const SchedulerEnv& env) {
    job_pass(env, kForcedWords);
}

void run_one_tick(const SchedulerEnv& env, SchedulerState& state) {
    // Without a wake record everything is treated as due. With one, an absent due time means not
    // due.
    const std::optional<Wake> wake = env.read_wake ? env.read_wake() : std::nullopt;
    const std::int64_t now = env.clock->unix_ms_now();
    const auto due = [now](const std::optional<std::int64_t>& at) { return at && *at <= now; };

    bool expected = false;
    // Only the tick that turns the flag from false to true starts a runner. While a pass is still
    // running, due jobs wait for a later tick, so runner passes never overlap.
    if ((!wake || due(wake->jobs_due_at)) && state.busy->compare_exchange_strong(expected, true)) {
        auto busy = state.busy;
        // The thread is detached, so it gets its own copy of the environment and shared ownership
        // of the flag and refers to nothing on this stack.
        if (!env.spawn([env, busy] { run_schedule_tick(env, busy); })) {
            env.console_line("[scheduler-thread] Could not start the job runner");
            // The body never ran, so nobody else would clear the flag, and no later tick could
            // start a runner.
            busy->store(false);
        }
    }

    if (wake && !wake->continuous_ops) {
        // Switched off, the snapshot has nothing to alert and no cycle is due.
        state.alerted.clear();
        if (due(wake->supervisor_due_at)) supervisor_tick(env);
        return;
    }
    // Runs before the snapshot is requested, and a failure is only printed; the tick goes on.
    supervisor_tick(env);

    auto snapshot = env.run_node_api({"continuous-ops-snapshot", ""});
    // Leaving before owner_alerts keeps the alerted ids, so a failed snapshot does not cause
    // repeated alerts on the next good one.
    if (!snapshot) return;
    auto v = parse(*snapshot);
    if (!v) return;
    // Missing data becomes null, which reads as disabled: the alerted ids are cleared and no cycle
    // runs.
    const Json data = copy_or_null(*v, "data");
    const std::string mode = text_at(data, {"settings", "mode"}).value_or("observe");
    const bool enabled = true_at(data, {"settings", "enabled"});
    owner_alerts(env, state, data, enabled);
    if (worker_cycle_due(env, state, data, enabled, mode)) worker_cycle(env);
}

void run_scheduler_loop(const SchedulerEnv& env) {
    env.clock->sleep_for(kFirstWait);
    env.console_line("[scheduler-thread] Started (tick every 30s)");
    SchedulerState state;
    while (!env.shutting_down()) {
        auto hosted = env.active_business_connection();
        if (!hosted || !*hosted) {
            env.clock->sleep_for(kNotHostedPause);
            continue;
        }
        run_one_tick(env, state);
        env.clock->sleep_for(kTickPause);
    }
}

SchedulerEnv app_scheduler_env(app::App& app) {
    SchedulerEnv env;
    // The clock is a function-local static, so the raw pointer stays valid in copies of the
    // environment held by job threads.
    env.clock = &system_scheduler_clock();
    env.shutting_down = [] { return exit_cleanup::shutting_down(); };
    env.active_business_connection = [] { return settings::read_active_business_connection(); };
    env.run_node_api = [](const std::vector<std::string>& args) {
        return backend::run_node_api(args);
    };
    app::App* a = &app;
    // A background thread may outlive the application it was started for.
    env.emit = [a](const std::string& event, const Json& payload) {
        if (app::current() == a) a->emit(event, payload);
    };
    env.business_allowed = [](const std::string& id) {
        return workspace_pilot::business_access_allowed(id);
    };
    env.post_alert = [](const std::string& title, const std::string& body, const std::string& id,
                        const Json& data) {
        (void)bridge::post_bridge_broadcast_alert("system", title, body, id, data);
    };
    env.spawn = [](std::function<void()> body) {
        return platform::start_detached_thread(std::move(body));
    };
    env.console_line = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    env.read_wake = [] { return read_wake(); };
    return env;
}

void install_forced_pass() {
    // The environment is built at each call from the application passed in, so installing needs no
    // application yet.
    set_forced_schedule_tick([](app::App& a) { run_forced_pass(app_scheduler_env(a)); });
}

// Blocks until the loop sees the shutdown, so it needs a thread of its own.
void run_scheduler_thread(app::App& app) {
    run_scheduler_loop(app_scheduler_env(app));
}

}  // namespace qv::scheduler
