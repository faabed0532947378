/*
 * Starts real processes and checks which of them the two exit routines end and which they must
 * leave alone. kill_tracked_child_processes works from the set of tracked ids,
 * kill_stray_runtime_processes from the path of a runtime. Processes of the fake backend record
 * their id and role in the directory named by FAKE_PID_DIR; the tests wait for those records
 * before they kill, then look at each process by its id.
 */
#include "backend/exit_kill.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "backend/backend_fixtures.hpp"
#include "backend/runner.hpp"
#include "backend/tracked_children.hpp"

namespace qv::backend {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ExitKillTest : public ::testing::Test {
  protected:
    // Has to be set before any process starts, since a child gets its copy of the environment at
    // that moment.
    void SetUp() override { env_.set("FAKE_PID_DIR", pids_.string()); }
    void TearDown() override {
        // Ends what a test left running, the group before the process itself, and then waits so
        // that no zombie remains. Results are ignored because many of these have already ended.
        for (auto& c : children_) {
            (void)c.kill_group();
            (void)c.kill();
            (void)c.wait();
        }
        fs::remove_all(pids_);
        fs::remove_all(runtime_dir_);
    }

    // Waits for `count` processes of `role` to have started.
    std::vector<std::uint32_t> wait_for(const std::string& role, size_t count) {
        // Polls for about 10 seconds, 1000 rounds of 10 ms. It may return more ids than asked for,
        // so a test that needs an exact number checks the size itself.
        for (int i = 0; i < 1000; ++i) {
            auto started = testing::started_processes(pids_);
            if (started.count(role) >= count) {
                std::vector<std::uint32_t> out;
                for (auto [it, end] = started.equal_range(role); it != end; ++it)
                    out.push_back(it->second);
                return out;
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no " << role;
        return {};
    }

    platform::Child start(const fs::path& program, std::vector<std::string> args) {
        platform::SpawnOptions o;
        o.program = program;
        o.args = std::move(args);
        o.env = platform::current_environment();
        auto c = platform::spawn(o);
        EXPECT_TRUE(c.ok()) << c.error();
        return std::move(c).value();
    }

    testing::TempHome home_;
    testing::BackendTree tree_{testing::fake_backend_script()};
    fs::path pids_ = testing::make_temp_dir("qv-pids-");
    fs::path runtime_dir_ = testing::make_temp_dir("qv-runtime-");
    testing::ScopedEnv env_;
    std::vector<platform::Child> children_;
};

TEST_F(ExitKillTest, FreeLanesAreEmptiedAndBusyLanesKilledThroughTheTrackedSet) {
    ASSERT_TRUE(run_node_api({"agent-list"}).ok());
    const auto read_worker = node_api_lane(LaneId::Read).worker_pid();
    ASSERT_TRUE(read_worker);
    // The request sleeps for 600 seconds on the long lane, so it has to run on another thread.
    // Waiting for its grandchild below makes sure the lane is really busy when the kill comes.
    auto busy = std::async(std::launch::async, [] {
        return run_node_api({"continuous-ops-worker-cycle", "fake:sleep-with-grandchild:600000"});
    });
    const auto grandchild = wait_for("grandchild", 1);
    ASSERT_EQ(grandchild.size(), 1u);

    kill_tracked_child_processes();
    // Returns soon after the kill, because the worker's closed output ends the request long before
    // its sleep would.
    auto result = busy.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "continuous-ops-worker-cycle: Backend worker closed its output");
    EXPECT_FALSE(testing::process_alive(*read_worker));
    EXPECT_TRUE(testing::wait_gone(grandchild[0]));
    // The records outlast the processes, so both workers, one for each lane used, can still be
    // looked up here.
    for (auto pid : wait_for("rpc", 2)) EXPECT_TRUE(testing::wait_gone(pid)) << pid;
    EXPECT_TRUE(tracked_child_processes().empty());
    EXPECT_EQ(node_api_lane(LaneId::Read).worker_pid(), std::nullopt);
    EXPECT_EQ(node_api_lane(LaneId::Long).worker_pid(), std::nullopt);

    kill_tracked_child_processes();  // again: nothing left, nothing said
}

TEST_F(ExitKillTest, AnIdThatEndedUnnoticedIsReportedAndTheOthersStillDie) {
    // Once it has been waited for, its id no longer names a process of ours, though it is tracked
    // below like a live one.
    auto ended = start("/bin/true", {});
    (void)ended.wait();
    const auto gone = ended.pid();
    auto sleeper = start("/bin/sleep", {"60"});
    track_child_process(gone);
    track_child_process(sleeper.pid());
    ::testing::internal::CaptureStderr();
    kill_tracked_child_processes();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix; the reason that follows the colon is left open.
    EXPECT_EQ(err.rfind("[exit-cleanup] PID " + std::to_string(gone) + " exit not confirmed: ", 0),
              0u)
        << err;
    EXPECT_FALSE(testing::process_alive(sleeper.pid()));
    EXPECT_TRUE(tracked_child_processes().empty());
    // Handed to the fixture so that TearDown waits for it.
    children_.push_back(std::move(sleeper));
}

TEST_F(ExitKillTest, SparedArgumentsMatchWholeArguments) {
    // Matching is exact and respects case: "=1" at the end, capitals or a trailing blank each make
    // the argument an ordinary one. Its position does not matter, and an empty argument list is
    // not spared.
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"node", "index.js", "--dravik-connection-service"}, true},
        {{"node", "index.js", "workspace-pilot-host", "biz_1"}, true},
        {{"node", "index.js", "--dravik-connection-service=1"}, false},
        {{"node", "index.js", "--DRAVIK-CONNECTION-SERVICE"}, false},
        {{"node", "index.js", "workspace-pilot-host "}, false},
        {{"node", "index.js", "rpc-server"}, false},
        {{}, false},
    };
    for (const auto& [argv, spared] : cases)
        EXPECT_EQ(is_spared_runtime_process(argv), spared) << argv.back();
}

TEST_F(ExitKillTest, StrayRuntimeProcessesOfOursDieExceptTheSparedOnes) {
    // A runtime at a path of its own, so that the node found through PATH counts as a different
    // one.
    const fs::path runtime = testing::ensure_private_runtime(runtime_dir_);
    const std::string script = testing::fake_backend_script().string();
    children_.push_back(start(runtime, {script, "stray"}));
    children_.push_back(start(runtime, {script, "--dravik-connection-service"}));
    children_.push_back(start(runtime, {script, "--dravik-connection-service=1"}));
    children_.push_back(start(runtime, {script, "workspace-pilot-host"}));
    // The same runtime, started by somebody else (its parent is gone).
    children_.push_back(start(
        "/bin/sh", {"-c", "'" + runtime.string() + "' '" + script + "' agent >/dev/null 2>&1 &"}));
    // Another runtime of ours.
    children_.push_back(start(*platform::find_in_path("node"), {script, "stray"}));

    // Every role must have reported before the kill, or a process that had not started yet would
    // pass for one that was spared.
    const auto strays = wait_for("stray", 2);
    const auto service = wait_for("service", 1);
    const auto near_miss = wait_for("near-miss", 1);
    const auto host = wait_for("host", 1);
    const auto foreign = wait_for("agent", 1);
    const auto grandchildren = wait_for("grandchild", 2);  // the host's and the foreign one's
    ASSERT_EQ(strays.size(), 2u);
    ASSERT_EQ(grandchildren.size(), 2u);
    // Both strays report the same role in no promised order, so the id of the first child tells
    // which one is ours.
    const std::uint32_t ours_stray = strays[0] == children_[0].pid() ? strays[0] : strays[1];
    const std::uint32_t other_runtime = ours_stray == strays[0] ? strays[1] : strays[0];

    kill_stray_runtime_processes({runtime});

    EXPECT_TRUE(testing::wait_gone(ours_stray));
    EXPECT_TRUE(testing::wait_gone(near_miss[0])) << "the argument must match whole";
    EXPECT_TRUE(testing::process_alive(service[0]));
    EXPECT_TRUE(testing::process_alive(host[0]));
    EXPECT_TRUE(testing::process_alive(foreign[0])) << "not a descendant";
    EXPECT_TRUE(testing::process_alive(other_runtime)) << "another runtime path";
    // Of the two grandchildren, the host's dies (it carries no spared
    // argument) and the foreign process's lives on.
    int alive = 0;
    // Counts the survivors. One of them is expected to live, so the wait for each is cut to 2
    // seconds.
    for (auto g : grandchildren) alive += testing::wait_gone(g, 2s) ? 0 : 1;
    EXPECT_EQ(alive, 1);

    // These were not started directly by the test, so TearDown has no handle on them and they must
    // be ended here.
    for (auto pid : {foreign[0]}) (void)platform::kill_process_tree(pid);
    for (auto g : grandchildren) (void)platform::kill_process_tree(g);
}

}  // namespace
}  // namespace qv::backend
