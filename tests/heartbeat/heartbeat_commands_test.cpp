// The six commands' sentences and the heartbeat thread's life.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "heartbeat/active_hours.hpp"
#include "heartbeat/heartbeat_control.hpp"
#include "heartbeat/heartbeat_support.hpp"

namespace qv::heartbeat {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::workspace_with;

// Runs the six heartbeat commands through the fixture's `call` and compares their answers, then
// watches the background thread through the store, the recorded backend requests and the events.
// Commands within one test share the fixture's store, so each answer depends on the commands
// before it: the bound folder, the loaded settings, the running flag and the last execution carry
// over. Replies are set with `reply_with` before a pass can ask for one. The thread tests poll
// with `wait_until`, because passes and thread ends happen outside the test's own thread.
const std::string kOk = R"({"success":true,"data":{"response":"STATUS: OK\nMESSAGE: fine"}})";

class HeartbeatCommandsTest : public testing::HeartbeatTest {
  protected:
    // The base fixture is torn down first and the folders go after it, so a workspace stays on
    // disk for the whole body of its test.
    void TearDown() override {
        HeartbeatTest::TearDown();
        for (const auto& d : dirs_) std::filesystem::remove_all(d);
    }
    // `sub` places the text inside the workspace. Passing "HEARTBEAT.md/inside" turns HEARTBEAT.md
    // itself into a directory, which is how the table gets its "Is a directory" row.
    std::string folder(const std::string& text, const std::string& sub = "HEARTBEAT.md") {
        dirs_.push_back(workspace_with(text, sub));
        return dirs_.back().string();
    }
    Json status() {
        auto s = call("heartbeat_status");
        // The ASSERT macros return without a value, so they cannot be used in a function that
        // returns Json; hence EXPECT here.
        EXPECT_TRUE(s.ok) << s.value;
        return s.value;
    }
    std::vector<std::filesystem::path> dirs_;
};

TEST_F(HeartbeatCommandsTest, AFreshStoreAndTheSentencesOfEachCommand) {
    Json fresh = status();
    // The whole object is compared, so an added or missing key fails too. `withinActiveHours` is
    // computed from a default config instead of being written as a literal.
    EXPECT_EQ(fresh, (Json{{"running", false},
                           {"enabled", true},
                           {"interval", 30},
                           {"checksCount", 0},
                           {"withinActiveHours", within_active_hours(HeartbeatConfig{})},
                           {"lastExecution", nullptr}}));

    struct Row {
        const char* command;
        Json args;
        bool ok;
        Json answer;
    };
    const std::string bad = folder("---\ninterval: soon\n---\n");
    // The rows are one sequence and not independent cases: each runs on the state left by those
    // above. The first reload fails because no folder is bound yet, while the same command after
    // the bad init answers with the parse error. Column 11 in that error is where `soon` begins,
    // after the ten characters of `interval: `.
    const std::vector<Row> rows = {
        {"heartbeat_reload", Json::object(), false, "Heartbeat workspace not initialized"},
        {"heartbeat_stop", Json::object(), true, "Heartbeat stopped"},
        {"heartbeat_init", Json::object(), false,
         "invalid args `workspaceDir` for command `heartbeat_init`: command heartbeat_init missing "
         "required key "
         "workspaceDir"},
        {"heartbeat_init",
         {{"workspaceDir", bad}},
         false,
         "Failed to parse HEARTBEAT frontmatter: line 1, column 11: `interval` must be an unsigned "
         "integer, not "
         "\"soon\""},
        // The folder stays bound after a failed load: reload reads it again.
        {"heartbeat_reload", Json::object(), false,
         "Failed to parse HEARTBEAT frontmatter: line 1, column 11: `interval` must be an unsigned "
         "integer, not "
         "\"soon\""},
        {"heartbeat_init",
         {{"workspaceDir", folder("- [ ] a\n- [x] b\n")}},
         true,
         "Heartbeat initialized"},
        {"heartbeat_reload", Json::object(), true, "Heartbeat reloaded"},
        {"heartbeat_init",
         {{"workspaceDir", folder("", "HEARTBEAT.md/inside")}},
         false,
         "Failed to read HEARTBEAT.md: Is a directory"},
        {"heartbeat_init",
         {{"workspaceDir", "/nonexistent/workspace"}},
         true,
         "Heartbeat initialized"},
        {"heartbeat_start", Json::object(), true, "Heartbeat started"},
        {"heartbeat_start", Json::object(), true, "Heartbeat already running"},
        {"heartbeat_stop", Json::object(), true, "Heartbeat stopped"},
        {"heartbeat_init",
         {{"workspaceDir", folder("---\nenabled: false\n---\n- [ ] x\n- [ ] y\n- [ ] z\n")}},
         true,
         "Heartbeat initialized"},
        {"heartbeat_start", Json::object(), false, "Heartbeat is disabled in config"},
        {"heartbeat_trigger", Json::object(), true, Json()},  // runs whatever `enabled` says
    };
    // The trigger row sends three checks to the backend, so the reply has to be in place before
    // the loop.
    reply_with(kOk);
    for (const auto& row : rows) {
        auto a = call(row.command, row.args);
        EXPECT_EQ(a.ok, row.ok) << row.command << " " << row.args << ": " << a.value;
        // A null answer marks a row whose value is not compared. The trigger's value is an
        // execution with timestamps, which cannot be written down beforehand.
        if (!row.answer.is_null()) {
            EXPECT_EQ(a.value, row.answer) << row.command << " " << row.args;
        }
    }
    Json after = status();
    EXPECT_FALSE(after["running"]);
    EXPECT_FALSE(after["enabled"]);
    // The last init loaded three open boxes under `enabled: false`. The trigger ran all three, and
    // the status still reports the heartbeat as disabled.
    EXPECT_EQ(after["checksCount"], 3);
    EXPECT_EQ(after["lastExecution"]["checks"], 3);
}

TEST_F(HeartbeatCommandsTest, StartAndTriggerFallBackToTheCurrentFolder) {
    // The fake backend's tree is the current folder; a checklist there is used.
    testing::write_file(tree_.root() / "HEARTBEAT.md", "- [ ] from the current folder\n");
    reply_with(kOk);
    auto pass = call("heartbeat_trigger");
    ASSERT_TRUE(pass.ok) << pass.value;
    EXPECT_EQ(pass.value["results"][0]["check_id"], "from-the-current-folder");
    EXPECT_EQ(call("heartbeat_reload").value, "Heartbeat reloaded");  // the folder is bound now
    std::filesystem::remove(tree_.root() / "HEARTBEAT.md");
}

TEST_F(HeartbeatCommandsTest, APoisonedLockRefusesEveryCommand) {
    try {
        // The throw has to happen while `g` is alive: unwinding destroys the guard during an
        // exception, and that is what poisons the store.
        auto g = store().lock();
        throw std::runtime_error("a fault while the store is held");
    } catch (const std::runtime_error&) {
    }
    for (const char* command : {"heartbeat_init", "heartbeat_start", "heartbeat_stop",
                                "heartbeat_reload", "heartbeat_status", "heartbeat_trigger"}) {
        // Every command gets the same arguments. Init needs `workspaceDir` to get past its
        // argument check and reach the lock.
        auto a = call(command, {{"workspaceDir", "/tmp"}});
        EXPECT_FALSE(a.ok) << command;
        EXPECT_EQ(a.value, "Heartbeat lock poisoned") << command;
    }
}

TEST_F(HeartbeatCommandsTest, TheThreadRunsOnePassAtOnceThenWaitsAtLeastAMinute) {
    // An interval counts in minutes of 60 steps, with one minute as the least: 0 and 1 both give
    // 60, and 30 gives 1800.
    EXPECT_EQ(wait_steps(0), 60u);
    EXPECT_EQ(wait_steps(1), 60u);
    EXPECT_EQ(wait_steps(30), 1800u);
    // Sixty times the largest value would wrap around to a short wait, so the result stays at the
    // maximum instead.
    EXPECT_EQ(wait_steps(std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::uint64_t>::max());

    reply_with(kOk);
    // `showOk` is needed for the event count further down, since a pass in which all is OK sends
    // no event without it.
    ASSERT_TRUE(call("heartbeat_init",
                     {{"workspaceDir", folder("---\ninterval: 0\nshowOk: true\n---\n- [ ] a\n")}})
                    .ok);
    EXPECT_EQ(call("heartbeat_start").value, "Heartbeat started");
    EXPECT_EQ(call("heartbeat_start").value, "Heartbeat already running");
    ASSERT_TRUE(wait_until([&] { return requests().size() == 1; }, 20s));
    EXPECT_EQ(store().live_threads(), 1);
    Json running = status();
    EXPECT_TRUE(running["running"]);
    EXPECT_EQ(running["interval"], 0);  // the file's value, not the pause

    // Interval 0: no second pass follows in the next seconds.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(events().size(), 1u);

    EXPECT_EQ(call("heartbeat_stop").value, "Heartbeat stopped");
    EXPECT_FALSE(status()["running"]);
    // The thread is in its pause of at least a minute by now, so ending within three seconds shows
    // that a stop cuts the pause short.
    EXPECT_TRUE(wait_until([&] { return store().live_threads() == 0; }, 3s));
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(HeartbeatCommandsTest, OutsideTheWorkingHoursTheThreadWaitsButTriggerRuns) {
    reply_with(kOk);
    // The hours span the day but the list of days is empty, so no day matches and the result does
    // not depend on when the test runs.
    const std::string never = folder(
        "---\nactiveHours:\n  start: \"00:00\"\n  end: \"23:59\"\n  daysOfWeek: []\n---\n- [ ] "
        "a\n");
    ASSERT_TRUE(call("heartbeat_init", {{"workspaceDir", never}}).ok);
    EXPECT_FALSE(status()["withinActiveHours"]);
    ASSERT_EQ(call("heartbeat_start").value, "Heartbeat started");
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(requests().empty());
    ASSERT_TRUE(call("heartbeat_trigger").ok);
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(HeartbeatCommandsTest, AnOldThreadLeavesTheNewOneAlone) {
    // An empty file yields no checks, so these threads have nothing to send and only their starts
    // and ends matter.
    ASSERT_TRUE(call("heartbeat_init", {{"workspaceDir", folder("")}}).ok);
    // Stop and start at once, a few times: each old thread ends on its own.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(call("heartbeat_start").value, "Heartbeat started");
        ASSERT_EQ(call("heartbeat_stop").value, "Heartbeat stopped");
    }
    ASSERT_EQ(call("heartbeat_start").value, "Heartbeat started");
    // Stopped threads may outlive their stop command for a moment, so the count is polled until
    // only the last one started is left.
    ASSERT_TRUE(wait_until([&] { return store().live_threads() == 1; }, 5s));
    EXPECT_TRUE(status()["running"]);

    // An old thread that finds its stop at the top of a cycle cleans up, but
    // only what is its own: the running thread's flag and sender stay.
    std::uint64_t current = 0;
    {
        // The inner block releases the lock before the loop and the status command need the store.
        auto g = store().lock();
        ASSERT_TRUE(g);
        current = (*g)->generation;
    }
    auto [tx, rx] = make_stop_channel();
    // The stop is sent before the loop is entered, so the direct call below finds it at once and
    // returns to the test.
    tx.send();
    // The loop is called here without a real thread, so its start is counted by hand. The loop
    // takes one off the count when it ends, and the wait for zero at the bottom relies on the two
    // balancing.
    store().thread_started();
    // `current - 1` poses as an earlier generation. As it differs from the store's, the loop's
    // cleanup must leave the running flag alone.
    run_heartbeat_loop(std::move(rx), nullptr, store(), current - 1);
    EXPECT_TRUE(status()["running"]);
    EXPECT_EQ(call("heartbeat_start").value, "Heartbeat already running");

    EXPECT_EQ(call("heartbeat_stop").value, "Heartbeat stopped");
    EXPECT_TRUE(wait_until([&] { return store().live_threads() == 0; }, 3s));
}

}  // namespace
}  // namespace qv::heartbeat
