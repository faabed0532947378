// The scheduler thread's loop and ticks with a test clock and a scripted
// backend: waits, the job runner and its busy flag, owner alerts, the
// worker-cycle rules and the events.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "heartbeat/heartbeat_support.hpp"
#include "scheduler/scheduler_thread.hpp"
#include "settings/bridge_token.hpp"

namespace qv::scheduler {
namespace {
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Virtual time: a sleep returns at once and moves both clocks on.
class TestClock final : public SchedulerClock {
  public:
    // Records the requested length first, then moves both clocks by it plus extra_on_sleep, and
    // calls the hook last. A hook therefore finds the current sleep already in the list, and a new
    // extra_on_sleep it sets counts only from the next sleep on.
    void sleep_for(std::chrono::milliseconds d) override {
        sleeps.push_back(d);
        mono += d + extra_on_sleep;
        unix_ms += (d + extra_on_sleep).count();
        if (on_sleep) on_sleep();
    }
    std::chrono::steady_clock::time_point monotonic_now() override { return mono; }
    std::int64_t unix_ms_now() override { return unix_ms; }

    // The lengths asked for, without the extra, so the tests compare what the loop requested and
    // not how far time really moved.
    std::vector<std::chrono::milliseconds> sleeps;
    std::chrono::steady_clock::time_point mono{};
    std::int64_t unix_ms = 1'800'000'000'000;
    // Added to each sleep on both clocks until it is changed; it plays the part of a computer
    // suspended during a wait.
    std::chrono::milliseconds extra_on_sleep{0};
    // Tests that let the loop run raise shutting_down from here, since run_scheduler_loop does not
    // give control back to them until it ends.
    std::function<void()> on_sleep;
};

// Everything the thread did, with scripted backend replies per operation.
struct World {
    TestClock clock;
    // The answer to active_business_connection. While it is false the loop pauses a second at a
    // time and neither it nor the forced pass asks the backend for anything.
    bool hosted = true;
    bool spawn_fails = false;
    bool run_spawned = true;  // false: keep spawned bodies for the test to run
    bool shutting_down = false;
    // An operation without an entry answers {"success":true} with no data, so a test scripts only
    // the replies it cares about.
    std::map<std::string, std::string>
        replies;  // operation -> reply text, "!" prefix: runner error
    std::set<std::string> allowed = {"b1"};

    // A call is kept as the operation followed by each argument in brackets: the arguments
    // "continuous-ops-snapshot" and "" become "continuous-ops-snapshot []".
    std::vector<std::string> calls, lines;
    std::vector<std::pair<std::string, Json>> events;
    std::vector<Json> alerts;
    // Bodies handed to spawn while run_spawned is false. They wait here, unfinished, until the
    // test runs them by hand.
    std::deque<std::function<void()>> held;

    // The functions capture this World by pointer, so it must outlive the environment and stay
    // where it is. They read the fields when called, which lets a test change replies and flags
    // between ticks. read_wake is not set here; the idle tests add their own, and without one a
    // tick asks the backend each time.
    SchedulerEnv env() {
        SchedulerEnv e;
        e.clock = &clock;
        e.shutting_down = [this] { return shutting_down; };
        e.active_business_connection = [this]() -> Result<bool> { return hosted; };
        e.run_node_api = [this](const std::vector<std::string>& args) -> Result<std::string> {
            std::string call = args[0];
            for (std::size_t i = 1; i < args.size(); ++i) call += " [" + args[i] + "]";
            calls.push_back(call);
            auto it = replies.find(args[0]);
            const std::string r = it == replies.end() ? R"({"success":true})" : it->second;
            // Only the "!" mark makes the run itself fail: "!down" gives the error "down". A
            // {"success":false} text is still a run that worked and takes another path through the
            // tick.
            if (!r.empty() && r[0] == '!') return err(r.substr(1));
            return r;
        };
        e.emit = [this](const std::string& n, const Json& p) { events.emplace_back(n, p); };
        e.business_allowed = [this](const std::string& id) { return allowed.contains(id); };
        e.post_alert = [this](const std::string& title, const std::string& body,
                              const std::string& id, const Json& data) {
            alerts.push_back({{"title", title}, {"body", body}, {"id", id}, {"data", data}});
        };
        e.spawn = [this](std::function<void()> body) {
            // A failed start drops the body unrun, so the tick cannot count on the body to lower
            // the busy flag.
            if (spawn_fails) return false;
            // Run in place, the body has finished before spawn returns, which puts its calls and
            // events ahead of the rest of the tick in a fixed order.
            if (run_spawned)
                body();
            else
                held.push_back(std::move(body));
            return true;
        };
        e.console_line = [this](const std::string& l) { lines.push_back(l); };
        return e;
    }
    // Gives the payloads alone, in the order they were sent.
    std::vector<Json> events_named(const std::string& name) const {
        std::vector<Json> out;
        for (const auto& [n, p] : events)
            if (n == name) out.push_back(p);
        return out;
    }
    // Replaces the scripted snapshot, so the next tick sees the new data. The inner braces are a
    // key and a value, which the JSON library turns into an object.
    void snapshot(const Json& data) {
        replies["continuous-ops-snapshot"] = Json{{"data", data}}.dump();
    }
};

// Ends the loop after `ticks` sleeps of 30 s.
void stop_after_pauses(World& w, int pauses) {
    // The hook keeps a reference to the World, which must therefore live as long as its clock is
    // used.
    w.clock.on_sleep = [&w, pauses] {
        int n = 0;
        // Counts only the 30 s pauses, because the 60 s wait at the start passes through the same
        // hook. With pauses = 3 the flag goes up in the fourth sleep.
        for (auto d : w.clock.sleeps) n += d == 30s;
        if (n >= pauses) w.shutting_down = true;
    };
}

TEST(SchedulerLoop, WaitsAMinuteWritesTheStartLineAndEndsAtTheTopOfATick) {
    World w;
    // With the flag up from the start, the loop still waits its minute and writes its line. It
    // looks at the flag after both, before the first backend call.
    w.shutting_down = true;
    run_scheduler_loop(w.env());
    EXPECT_EQ(w.clock.sleeps, std::vector<std::chrono::milliseconds>{60s});
    EXPECT_EQ(w.lines, std::vector<std::string>{"[scheduler-thread] Started (tick every 30s)"});
    EXPECT_TRUE(w.calls.empty());

    World ticks;
    stop_after_pauses(ticks, 3);
    run_scheduler_loop(ticks.env());
    // Each tick is followed by its pause, so three pauses mean three ticks; the flag raised in the
    // last pause stops the fourth.
    EXPECT_EQ(ticks.clock.sleeps, (std::vector<std::chrono::milliseconds>{60s, 30s, 30s, 30s}));
    const std::vector<std::string> one_tick = {"schedule-tick", "continuous-ops-supervisor-tick",
                                               "continuous-ops-snapshot []"};
    // Nine calls in all. The order is compared for the first tick: the job pass comes first
    // because its body runs inside spawn, then the supervisor, then the snapshot.
    EXPECT_EQ(ticks.calls.size(), 3 * one_tick.size());
    EXPECT_EQ(std::vector<std::string>(ticks.calls.begin(), ticks.calls.begin() + 3), one_tick);
}

TEST(SchedulerLoop, AwayFromTheHostItOnlyWaitsASecond) {
    World w;
    w.hosted = false;
    w.clock.on_sleep = [&w] {
        // The fourth sleep is the 60 s start wait plus three short ones.
        if (w.clock.sleeps.size() == 4) w.shutting_down = true;
    };
    run_scheduler_loop(w.env());
    EXPECT_EQ(w.clock.sleeps, (std::vector<std::chrono::milliseconds>{60s, 1s, 1s, 1s}));
    EXPECT_TRUE(w.calls.empty());
}

TEST(SchedulerLoop, ATwoHourSleepOfTheComputerGivesOneTickNotACatchUp) {
    World w;
    // The hook runs after the clocks have moved, so the extra is set during the 60 s start wait
    // and used by the pause after it. That pause then lasts 30 s + (2 h - 30 s) = 2 h, and the
    // hook sets the extra back to zero while in it.
    w.clock.on_sleep = [&w] {
        // The first 30 s pause is where the computer slept for two hours.
        w.clock.extra_on_sleep = w.clock.sleeps.size() == 1 ? 2h - 30s : 0ms;
        if (w.clock.sleeps.size() == 3) w.shutting_down = true;
    };
    run_scheduler_loop(w.env());
    EXPECT_EQ(w.clock.sleeps, (std::vector<std::chrono::milliseconds>{60s, 30s, 30s}));
    // One tick before the long pause and one after it. Making up for two hours at 30 s a tick
    // would have given about 240.
    EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "continuous-ops-supervisor-tick"), 2);
    EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "schedule-tick"), 2);
}

// The cases separate four outcomes. A fired job gets a line and an event, with "?" when it has no
// name. A refusal gets a line, and so does any success that is not the boolean true: the text
// "true" is refused, and with no error to quote it says "unknown". Text that is not JSON gives no
// line. A runner error has its own wording.
TEST(SchedulerTick, TheJobRunnerReportsFiredJobsAndErrors) {
    struct Case {
        std::string reply;
        std::vector<std::string> lines;
        std::size_t events;
    } cases[] = {
        {R"({"success":true,"data":{"firedJobs":[{"name":"A","id":1},{"id":2}]}})",
         {"[scheduler-thread] Fired: A", "[scheduler-thread] Fired: ?"},
         2},
        {R"({"success":true,"data":{}})", {}, 0},
        {R"({"success":false,"error":"store locked"})",
         {"[scheduler-thread] Tick error: store locked"},
         0},
        {R"({"success":"true"})", {"[scheduler-thread] Tick error: unknown"}, 0},
        {"not json", {}, 0},
        {"!Application is shutting down",
         {"[scheduler-thread] run_node_api error: Application is shutting down"},
         0},
    };
    for (const auto& c : cases) {
        World w;
        w.replies["schedule-tick"] = c.reply;
        SchedulerState state;
        run_one_tick(w.env(), state);
        EXPECT_EQ(w.lines, c.lines) << c.reply;
        auto fired = w.events_named("scheduler-fired");
        EXPECT_EQ(fired.size(), c.events) << c.reply;
        // Only the first case fires jobs; for the others fired is empty and fired[1] would be out
        // of range.
        if (c.events) {
            EXPECT_EQ(fired[1], Json({{"id", 2}}));  // the object unchanged
        }
        // Whatever the outcome, the flag must be down again, or no later tick could start a job
        // pass.
        EXPECT_FALSE(state.busy->load()) << c.reply;
    }
}

// The same operation as in the tick, but called without a SchedulerState. Refusals and unreadable
// text, which the tick may report, leave no line here; only the runner's own error does. A name
// that is not text, such as 3, is shown as "?".
TEST(SchedulerTick, TheForcedPassHasItsOwnWordsAndKeepsQuietOnRefusals) {
    struct Case {
        std::string reply;
        std::vector<std::string> lines;
    } cases[] = {
        {R"({"success":true,"data":{"firedJobs":[{"name":"A"},{"name":3}]}})",
         {"[force-tick] Fired missed job: A", "[force-tick] Fired missed job: ?"}},
        {R"({"success":false,"error":"x"})", {}},
        {"{", {}},
        {"!no backend", {"[force-tick] Error: no backend"}},
    };
    for (const auto& c : cases) {
        World w;
        w.replies["schedule-tick"] = c.reply;
        run_forced_pass(w.env());
        EXPECT_EQ(w.lines, c.lines) << c.reply;
    }
    // Away from the host the pass ends before it reaches the backend.
    World away;
    away.hosted = false;
    run_forced_pass(away.env());
    EXPECT_TRUE(away.calls.empty());
}

TEST(SchedulerTick, OneJobRunnerAtATimeAcrossALongPass) {
    World w;
    // Keeping the body back leaves the first pass unfinished while more ticks come, as a slow job
    // would.
    w.run_spawned = false;
    SchedulerState state;
    run_one_tick(w.env(), state);
    ASSERT_EQ(w.held.size(), 1u);
    // The body has not run yet, so it was the tick that raised the flag. It has to happen before
    // the spawn: raised afterwards, it would stay up for good when the body finishes first.
    EXPECT_TRUE(state.busy->load());
    // The pass is still running: later ticks do the supervisor's work only.
    run_one_tick(w.env(), state);
    run_one_tick(w.env(), state);
    // No second body was handed over, yet the supervisor was called in all three ticks: a long
    // pass holds up only further job passes.
    EXPECT_EQ(w.held.size(), 1u);
    EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "continuous-ops-supervisor-tick"), 3);
    // Running the held body ends the pass and lowers the flag. It is run before pop_front, which
    // destroys it.
    w.held.front()();
    w.held.pop_front();
    EXPECT_FALSE(state.busy->load());
    run_one_tick(w.env(), state);
    EXPECT_EQ(w.held.size(), 1u);

    // A runner that cannot start says so and leaves the flag clear.
    World broken;
    // Here no body will ever run to lower the flag, so the tick has to do it itself when spawn
    // answers false; otherwise one failed start would block each later pass.
    broken.spawn_fails = true;
    SchedulerState s2;
    run_one_tick(broken.env(), s2);
    EXPECT_FALSE(s2.busy->load());
    EXPECT_EQ(broken.lines,
              std::vector<std::string>{"[scheduler-thread] Could not start the job runner"});
}

// Idle: the tick reads what is due and starts nothing until something is.
// A job due between two ticks fires in the first tick after it, as when
// every tick asked the backend.
TEST(SchedulerIdle, NothingDueStartsNothingAndAJobDueMeanwhileFiresInItsTick) {
    World w;
    // The ticks come at start + 60 s, + 90 s and + 120 s. With the job due at + 105 s, the first
    // two find nothing and the third fires it.
    const std::int64_t start = w.clock.unix_ms;
    // Due 45 s after the first tick (at 60 s): between the second and third.
    Wake wake{start + 105'000, false, std::nullopt};
    std::vector<std::int64_t> fired_at;
    SchedulerEnv env = w.env();
    // Reads wake through a reference, so the next tick sees the due time that the job pass below
    // has moved.
    env.read_wake = [&] { return std::optional<Wake>(wake); };
    // A copy of the recording runner, taken before the member is replaced. The wrapper hands each
    // call on to it; calling the member itself there would never end.
    auto ask = env.run_node_api;
    env.run_node_api = [&](const std::vector<std::string>& args) {
        if (args[0] == "schedule-tick") {
            fired_at.push_back(w.clock.unix_ms);
            wake.jobs_due_at = w.clock.unix_ms + 3'600'000;  // what the backend writes
        }
        return ask(args);
    };
    w.replies["schedule-tick"] = R"({"success":true,"data":{"firedJobs":[{"name":"Note"}]}})";
    // Six pauses bring the time to start + 240 s, well short of the hour by which the due time was
    // moved on, so a second firing would be a fault of the tick.
    stop_after_pauses(w, 6);
    run_scheduler_loop(env);

    // The supervisor and the snapshot are missing too, because the continuous operations are off
    // and no supervisor time is set.
    EXPECT_EQ(w.calls, std::vector<std::string>{"schedule-tick"}) << "nothing else ran";
    ASSERT_EQ(fired_at.size(), 1u);
    EXPECT_EQ(fired_at[0], start + 120'000) << "the first tick after it was due";
    EXPECT_EQ(w.events_named("scheduler-fired"), std::vector<Json>{Json({{"name", "Note"}})});
    EXPECT_EQ(w.lines.back(), "[scheduler-thread] Fired: Note");
}

// The members of Wake are, in order, jobs_due_at, continuous_ops and supervisor_due_at. The test
// clock stands at 1'800'000'000'000 and a time equal to now is already due: a supervisor time
// ending in 001 starts nothing, one ending in 000 starts its tick.
TEST(SchedulerIdle, WithTheContinuousOperationsOffOnlyWorkLeftRunningIsLookedAt) {
    struct Case {
        Wake wake;
        std::vector<std::string> calls;
    } cases[] = {
        {{std::nullopt, false, std::nullopt}, {}},
        {{std::nullopt, false, 1'800'000'000'001}, {}},  // stale a moment from now
        {{std::nullopt, false, 1'800'000'000'000}, {"continuous-ops-supervisor-tick"}},
        {{1'800'000'000'000, false, std::nullopt}, {"schedule-tick"}},
        // Switched on: the whole round, and the job pass only when due.
        {{std::nullopt, true, std::nullopt},
         {"continuous-ops-supervisor-tick", "continuous-ops-snapshot []"}},
    };
    for (const auto& c : cases) {
        World w;
        SchedulerEnv env = w.env();
        env.read_wake = [&] { return std::optional<Wake>(c.wake); };
        SchedulerState state;
        // A mark left by an earlier alert. With the continuous operations off the tick must drop
        // it even though it fetches no snapshot, so that the item is announced again once they are
        // back on.
        state.alerted = {"w1"};
        run_one_tick(env, state);
        EXPECT_EQ(w.calls, c.calls) << c.calls.size();
        // When they are on, the marks depend on the snapshot, and the default reply here carries
        // no data; that case is left to the alert tests.
        if (!c.wake.continuous_ops) {
            EXPECT_TRUE(state.alerted.empty());
        }
    }
}

// null means nothing is due, but a missing key, a fraction, text in place of a boolean or a value
// that is not an object rejects the whole file. 18446744073709551615 is 2^64 - 1: cast to a signed
// 64-bit number it would be -1, a time long past, and the job pass would look due in each tick.
TEST(SchedulerIdle, TheWakeFileIsReadStrictly) {
    struct Case {
        std::string text;
        std::optional<Wake> wake;
    } cases[] = {
        {R"({"jobsDueAt":1800000000000,"continuousOps":false,"supervisorDueAt":null})",
         Wake{1'800'000'000'000, false, std::nullopt}},
        {R"({"jobsDueAt":null,"continuousOps":true,"supervisorDueAt":5})",
         Wake{std::nullopt, true, 5}},
        {R"({"jobsDueAt":null,"continuousOps":"no","supervisorDueAt":null})", std::nullopt},
        {R"({"jobsDueAt":1.5,"continuousOps":false,"supervisorDueAt":null})", std::nullopt},
        {R"({"continuousOps":false,"supervisorDueAt":null})", std::nullopt},
        {R"({"jobsDueAt":18446744073709551615,"continuousOps":false,"supervisorDueAt":null})",
         std::nullopt},
        {"[]", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& c : cases) {
        auto w = parse_wake(c.text);
        // Stops the test on a mismatch, so past the check below both optionals hold a value and
        // may be dereferenced.
        ASSERT_EQ(w.has_value(), c.wake.has_value()) << c.text;
        if (!w) continue;
        EXPECT_EQ(w->jobs_due_at, c.wake->jobs_due_at) << c.text;
        EXPECT_EQ(w->continuous_ops, c.wake->continuous_ops) << c.text;
        EXPECT_EQ(w->supervisor_due_at, c.wake->supervisor_due_at) << c.text;
    }
    // A file that is not there gives the same empty answer as one that does not parse.
    EXPECT_FALSE(read_wake_file("/nonexistent/scheduler-wake.json"));
}

// The members of over replace those of the item whole, nested objects included. A null is stored
// as null and does not remove the member, so {"status", nullptr} leaves a status that is null.
Json waiting(const std::string& id, Json over = Json::object()) {
    Json item{
        {"id", id}, {"businessId", "b1"}, {"status", "waiting_for_owner"}, {"title", "Item " + id}};
    item.update(over);
    return item;
}

Json enabled_with(Json waiting_items) {
    return {{"settings", {{"enabled", true}}}, {"waitingForYou", std::move(waiting_items)}};
}

TEST(SchedulerAlerts, TitlesBodiesAndTheMarker) {
    World w;
    // Items 1 and 2 share a recommendation; the owner-input mark in the details of item 1 takes
    // precedence and gives it the decision title. Item 3, with another recommendation, gets the
    // approval title. The body is the question of the brief, or the item's title when the question
    // is blank, or a fixed text when the title is not text either.
    w.snapshot(enabled_with(Json::array({
        waiting("1", {{"details", "x [OWNER_INPUT_REQUIRED] y"},
                      {"approvalBrief",
                       {{"recommendation", "complete_setup_first"}, {"question", "Go?"}}}}),
        waiting("2", {{"approvalBrief",
                       {{"recommendation", "complete_setup_first"}, {"question", "  "}}}}),
        waiting("3", {{"approvalBrief", {{"recommendation", "approve"}}},
                      {"title", 5},
                      {"status", nullptr}}),
        waiting("4", {{"businessId", "b2"}}),
        Json{{"id", 5}, {"businessId", "b1"}},
    })));
    SchedulerState state;
    run_one_tick(w.env(), state);
    // Five items, three alerts: item 4 belongs to a business that is not allowed, and the id of
    // item 5 is a number.
    ASSERT_EQ(w.alerts.size(), 3u);
    EXPECT_EQ(w.alerts[0]["title"], "Doru Red needs your decision");
    EXPECT_EQ(w.alerts[0]["body"], "Go?");
    EXPECT_EQ(w.alerts[1]["title"], "Doru Red setup needed before launch");
    EXPECT_EQ(w.alerts[1]["body"], "Item 2");
    EXPECT_EQ(w.alerts[2]["title"], "Doru Red approval requested");
    EXPECT_EQ(w.alerts[2]["body"], "Doru Red decision");
    EXPECT_EQ(w.alerts[2]["id"], "3");
    // The marker carries the item's status as it stands, here null.
    EXPECT_EQ(w.alerts[2]["data"],
              Json::parse(R"({"marker":{"businessId":"b1","kind":"auto-ops-approval",
        "status":null,"workItemId":"3"}})"));
    // Only ids that were really alerted are marked, so 4 and 5 are not in the set.
    EXPECT_EQ(state.alerted, (std::set<std::string>{"1", "2", "3"}));
}

TEST(SchedulerAlerts, EachWaitingItemOnceUntilItLeavesOrTheSupervisorIsOff) {
    World w;
    SchedulerState state;
    // All calls share one state, which carries the marks from tick to tick. The alerts are cleared
    // first, so the ids returned belong to this tick alone.
    auto tick_with = [&](Json data) {
        w.snapshot(std::move(data));
        w.alerts.clear();
        run_one_tick(w.env(), state);
        std::vector<std::string> ids;
        for (const auto& a : w.alerts) ids.push_back(a["id"]);
        return ids;
    };
    using Ids = std::vector<std::string>;
    EXPECT_EQ(tick_with(enabled_with({waiting("a"), waiting("b")})), (Ids{"a", "b"}));
    EXPECT_EQ(tick_with(enabled_with({waiting("a"), waiting("b")})), Ids{});
    // "a" has left the list and loses its mark, while "b" keeps its own. When "a" comes back in
    // the next tick it is announced again, and "b" is not.
    EXPECT_EQ(tick_with(enabled_with({waiting("b")})), Ids{});
    EXPECT_EQ(tick_with(enabled_with({waiting("a"), waiting("b")})), Ids{"a"});
    Json off = enabled_with({waiting("a"), waiting("b")});
    // Switching off empties the marks although both items are still listed, so both are announced
    // again after switching on.
    off["settings"]["enabled"] = false;
    EXPECT_EQ(tick_with(off), Ids{});
    EXPECT_TRUE(state.alerted.empty());
    EXPECT_EQ(tick_with(enabled_with({waiting("a"), waiting("b")})), (Ids{"a", "b"}));
    // A snapshot without a waiting list counts as one with an empty list and clears the marks,
    // unlike the failed snapshot further down.
    EXPECT_EQ(tick_with(Json{{"settings", {{"enabled", true}}}}), Ids{});
    EXPECT_TRUE(state.alerted.empty());
    // A snapshot that cannot be had changes nothing.
    tick_with(enabled_with({waiting("a")}));
    w.replies["continuous-ops-snapshot"] = "!down";
    w.alerts.clear();
    run_one_tick(w.env(), state);
    EXPECT_TRUE(w.alerts.empty());
    // Had the mark been dropped on the failure, "a" would be announced a second time as soon as
    // the backend answered again.
    EXPECT_EQ(state.alerted, std::set<std::string>{"a"});
}

TEST(SchedulerAlerts, TheMorningDiscussionFilter) {
    const std::int64_t now = 1'800'000'000'000;
    auto allowed = [](const std::string& id) { return id == "b1"; };
    // Builds an item with both the tag in its details and the discussion under evidence, so the
    // cases vary only the discussion.
    auto morning = [](Json discussion) {
        return waiting("m", {{"details", "[MORNING_GOAL_DISCUSSION:v1] plan"},
                             {"evidence", {{"morningDiscussion", std::move(discussion)}}}});
    };
    // The follow-up time is inclusive: now passes and now + 1 does not. An item already read is
    // held back even with a follow-up time of 0. 1e300 is not a usable whole number and acts like
    // a missing time; taken as a date it would hold the item back for ever.
    struct Case {
        const char* name;
        Json item;
        bool enabled;
        bool alertable;
    } cases[] = {
        {"follow-up now", morning({{"unread", true}, {"followUpAt", now}}), true, true},
        {"follow-up 1 ms later", morning({{"unread", true}, {"followUpAt", now + 1}}), true, false},
        {"read", morning({{"unread", false}, {"followUpAt", 0}}), true, false},
        {"no follow-up", morning({{"unread", true}}), true, true},
        {"fractional follow-up", morning({{"unread", true}, {"followUpAt", 1e300}}), true, true},
        {"disabled", waiting("x"), false, false},
        {"plain item", waiting("x"), true, true},
        {"other business", waiting("x", {{"businessId", "b2"}}), true, false},
        {"business not text", waiting("x", {{"businessId", 1}}), true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_waiting_item_alertable(c.item, c.enabled, now, allowed), c.alertable)
            << c.name;
}

// The second argument of update merges nested objects: {"settings":{"maxConcurrency":2}} keeps
// "enabled" and "mode" from the base. Arrays such as "next" are replaced whole.
Json ready(Json over) {
    Json data{{"settings", {{"enabled", true}, {"mode", "observe"}}}, {"systemState", "ready"}};
    data.update(over, true);
    return data;
}

// Compares the whole recorded text, so a cycle called with arguments would not be counted.
int cycles(const World& w) {
    return static_cast<int>(
        std::count(w.calls.begin(), w.calls.end(), "continuous-ops-worker-cycle"));
}

TEST(SchedulerWorkerCycle, RuleAAndTheSlots) {
    // Carries no action class, which makes it observe work, allowed in the base mode.
    const Json observe_item{{"id", "w1"}, {"assignedAgentName", "Ada"}, {"title", "Read"}};
    // A cycle needs an enabled and ready system, a free slot and an item the mode allows. Without
    // maxConcurrency there is one slot, so a single entry in workingNow fills it. External work
    // needs the governed mode and an approval that is not null. "draft in observe" also has active
    // objectives: an item that may not run still keeps the planning rule from starting a cycle.
    struct Case {
        const char* name;
        Json data;
        bool cycle;
    } cases[] = {
        {"observe item", ready({{"next", {observe_item}}}), true},
        {"class missing counts as observe", ready({{"next", {Json{{"id", "x"}}}}}), true},
        {"disabled", ready({{"next", {observe_item}}, {"settings", {{"enabled", false}}}}), false},
        {"not ready", ready({{"next", {observe_item}}, {"systemState", "paused"}}), false},
        {"0 slots count as 1",
         ready({{"next", {observe_item}}, {"settings", {{"maxConcurrency", 0}}}}), true},
        {"one slot busy", ready({{"next", {observe_item}}, {"workingNow", {1}}}), false},
        {"two of two busy",
         ready({{"next", {observe_item}},
                {"workingNow", {1, 2}},
                {"settings", {{"maxConcurrency", 2}}}}),
         false},
        {"one of two busy",
         ready({{"next", {observe_item}},
                {"workingNow", {1}},
                {"settings", {{"maxConcurrency", 2}}}}),
         true},
        {"draft in observe",
         ready({{"next", {Json{{"actionClass", "internal_draft"}}}},
                {"briefing", {{"activeObjectiveCount", 2}}}}),
         false},
        {"draft in draft",
         ready({{"next", {Json{{"actionClass", "internal_draft"}}}},
                {"settings", {{"mode", "draft"}}}}),
         true},
        {"external approved in governed",
         ready({{"next", {Json{{"actionClass", "external"}, {"approvedAt", 5}}}},
                {"settings", {{"mode", "governed"}}}}),
         true},
        {"external unapproved in governed",
         ready({{"next", {Json{{"actionClass", "external"}, {"approvedAt", nullptr}}}},
                {"settings", {{"mode", "governed"}}}}),
         false},
        {"external approved in draft",
         ready({{"next", {Json{{"actionClass", "external"}, {"approvedAt", 5}}}},
                {"settings", {{"mode", "draft"}}}}),
         false},
    };
    for (const auto& c : cases) {
        World w;
        w.snapshot(c.data);
        SchedulerState state;
        run_one_tick(w.env(), state);
        EXPECT_EQ(cycles(w), c.cycle ? 1 : 0) << c.name;
    }
    World w;
    // The first item is a draft, not allowed in observe mode, so the event must describe the
    // second. Its session id is the item's id behind a fixed prefix, and members the item lacks
    // are sent as null.
    w.snapshot(
        ready({{"next", {Json{{"id", "x"}, {"actionClass", "internal_draft"}}, observe_item}}}));
    SchedulerState state;
    run_one_tick(w.env(), state);
    EXPECT_EQ(
        w.events_named("continuous-ops-assignment"),
        std::vector<Json>{Json::parse(R"({"agentName":"Ada","assignment":"Read","businessId":null,
                  "collaboratorName":null,"sessionId":"continuous-ops-w1"})")});
}

TEST(SchedulerWorkerCycle, RuleBPlansAtMostOncePerMinute) {
    World w;
    // An empty "next" and one active objective leave planning as the only reason for a cycle.
    w.snapshot(ready({{"next", Json::array()}, {"briefing", {{"activeObjectiveCount", 1}}}}));
    SchedulerState state;
    // The monotonic clock still stands at its zero point, yet this tick plans: a state that has
    // never planned must not pass for one that planned at zero.
    run_one_tick(w.env(), state);
    EXPECT_EQ(cycles(w), 1);
    // No loop runs here, so the test moves the time itself. At 30 s after the first plan the tick
    // holds back; at exactly 60 s it plans again.
    w.clock.sleep_for(30s);
    run_one_tick(w.env(), state);
    EXPECT_EQ(cycles(w), 1);
    w.clock.sleep_for(30s);
    run_one_tick(w.env(), state);
    EXPECT_EQ(cycles(w), 2);
    for (const Json& briefing : {Json{{"activeObjectiveCount", 0}},
                                 Json{{"activeObjectiveCount", 1}, {"planningActive", true}},
                                 Json{{"activeObjectiveCount", -1}}}) {
        // A new World and state each time, so the minute's limit cannot be what prevents the
        // cycle.
        World q;
        q.snapshot(ready({{"briefing", briefing}}));
        SchedulerState s;
        run_one_tick(q.env(), s);
        EXPECT_EQ(cycles(q), 0) << briefing;
    }
}

TEST(SchedulerWorkerCycle, TheReplyBecomesEventsPeerEventsOnceEach) {
    World w;
    w.snapshot(ready({{"next", {Json{{"id", "w"}}}}}));
    // Peer events are taken from "progress" and then from "dialogue", and one set of ids covers
    // both. The second e1 is dropped though its content differs, as are entries with an empty or
    // missing id; e1, e2 and e3 remain and are sent before the two larger events.
    w.replies["continuous-ops-worker-cycle"] = R"({"success":true,"data":{
        "progress":{"step":1,"peerDialogueEvents":[{"eventId":"e1","n":1},{"eventId":""},{"n":2},{"eventId":"e2"}]},
        "dialogue":{"peerDialogueEvents":[{"eventId":"e1","n":3},{"eventId":"e3"}]}}})";
    SchedulerState state;
    run_one_tick(w.env(), state);
    std::vector<std::string> order;
    for (const auto& [n, p] : w.events) order.push_back(n);
    EXPECT_EQ(order, (std::vector<std::string>{
                         "continuous-ops-peer-dialogue", "continuous-ops-peer-dialogue",
                         "continuous-ops-peer-dialogue", "continuous-ops-progress",
                         "continuous-ops-dialogue"}));
    // The first e1 wins: n is 1, not 3.
    EXPECT_EQ(w.events[0].second, Json({{"eventId", "e1"}, {"n", 1}}));
    EXPECT_EQ(w.events[2].second, Json({{"eventId", "e3"}}));

    struct Case {
        std::string reply;
        std::vector<std::string> lines;
    } failures[] = {
        {R"({"success":false,"error":"model away"})",
         {"[continuous-ops] Worker cycle error: model away"}},
        {R"({"success":false})", {"[continuous-ops] Worker cycle error: unknown"}},
        {"!timed out", {"[continuous-ops] Worker cycle error: timed out"}},
        {"nope", {}},
        {R"({"success":true,"data":{"progress":null}})", {}},
    };
    for (const auto& c : failures) {
        World f;
        // The item has nothing but an id, and no assignment event is sent for it, so the list of
        // events can stay empty.
        f.snapshot(ready({{"next", {Json{{"id", "w"}}}}}));
        f.replies["continuous-ops-worker-cycle"] = c.reply;
        // The supervisor fails as well in each case, which shows that its error gets a line but
        // does not keep the tick from reaching the worker cycle.
        f.replies["continuous-ops-supervisor-tick"] = "!sup down";
        SchedulerState s;
        run_one_tick(f.env(), s);
        auto lines = c.lines;
        lines.insert(lines.begin(), "[continuous-ops] Supervisor tick error: sup down");
        EXPECT_EQ(f.lines, lines) << c.reply;
        EXPECT_TRUE(f.events.empty()) << c.reply;
    }
}

TEST(SchedulerAlerts, TheProgramsAlertReachesTheBridgeWithItsToken) {
    auto& bridge = testing::FakeBridge::instance();
    // The bridge is one object shared by the tests of the process; a request left from another
    // test would otherwise be the one read at index 0.
    bridge.clear();
    platform::HeadlessShell shell;
    app::App app(shell);
    // Made after the shell and the app, so it is destroyed before them.
    SchedulerEnv env = app_scheduler_env(app);
    env.post_alert("Doru Red approval requested", "Go?", "w1",
                   Json{{"marker", {{"kind", "auto-ops-approval"}}}});
    // Stops the test if no request arrives, before the first one is read.
    ASSERT_TRUE(bridge.wait_for(1));
    auto req = bridge.requests().at(0);
    EXPECT_EQ(req.path, "/admin/broadcast-alert");
    EXPECT_EQ(req.headers["x-dravik-admin-token"], settings::process_bridge_admin_token());
    // Parsed before comparing, so the order of members does not matter. The alert's id travels as
    // jobId and its body as alertBody.
    EXPECT_EQ(Json::parse(req.body), Json::parse(R"({"alertBody":"Go?","alertType":"system",
        "data":{"marker":{"kind":"auto-ops-approval"}},"jobId":"w1","title":"Doru Red approval requested"})"));
}

}  // namespace
}  // namespace qv::scheduler
