// Each exit order, run in a process of its own (the shutting-down flag is
// never cleared): afterwards nothing of ours is alive but the connection
// service, checked through /proc while that process still runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "backend/backend_fixtures.hpp"
#include "exit_cleanup/exit_cleanup.hpp"

namespace qv {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const fs::path kProbe = (std::string(QV_BINARY_DIR) + "/tests/tools/qv-exit-probe");

// The log holds one JSON object per line and only its `event` is kept, in file order. A missing
// log gives an empty list, which is what the dispose order expects, while a broken line throws and
// fails the test.
std::vector<std::string> lifecycle_events(const fs::path& home) {
    std::vector<std::string> out;
    std::ifstream in(home / ".dravik" / "logs" / "app-lifecycle.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line)["event"]);
    return out;
}

// `name` does double duty as the argument that tells the probe which order to run and as the
// suffix of the test's name. `records` are the lifecycle events that order must log, in sequence.
struct Order {
    std::string name;
    std::vector<std::string> records;
    bool bridge_before_agent_kill;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Order`. Failures then show the order's name instead of its raw bytes.
void PrintTo(const Order& o, std::ostream* os) {
    *os << o.name;
}

class ExitOrderTest : public ::testing::TestWithParam<Order> {};

TEST_P(ExitOrderTest, LeavesOnlyTheConnectionServiceRunning) {
    const Order& order = GetParam();
    testing::ensure_private_runtime(kProbe.parent_path());
    testing::TempHome home;
    testing::BackendTree tree(testing::fake_backend_script());
    const fs::path pids = testing::make_temp_dir("qv-pids-");
    // This has to come before the environment is copied for the probe below, or the fake processes
    // would not learn where to leave their pids.
    testing::ScopedEnv env({{"FAKE_PID_DIR", pids.string()}});

    platform::SpawnOptions o;
    o.program = kProbe;
    o.args = {order.name, testing::fake_backend_script().string()};
    o.env = platform::current_environment();
    // The probe's input is held open while the checks run and is closed at the end to let it
    // finish.
    o.std_in = platform::Stdio::pipe();
    o.std_out = platform::Stdio::pipe();
    o.std_err = platform::Stdio::inherit();
    auto probe = platform::spawn(o);
    ASSERT_TRUE(probe.ok()) << probe.error();
    auto line = probe->std_out().read_line(platform::deadline_after(120s));
    ASSERT_TRUE(line.ok()) << line.error();
    // Empty data means the output was closed without a line, so there would be nothing to parse.
    ASSERT_FALSE(line->data.empty()) << "the probe gave no report";
    const Json report = Json::parse(line->data);

    const auto started = testing::started_processes(pids);
    // These counts keep the test honest: had the processes never started, the check that none is
    // left would pass without proving anything.
    EXPECT_EQ(started.count("rpc"), 2u);
    EXPECT_EQ(started.count("grandchild"), 3u);
    std::uint32_t service = 0;
    for (const auto& [role, pid] : started) {
        if (role == "service") {
            service = pid;
            EXPECT_TRUE(testing::process_alive(pid)) << "the connection service keeps running";
        } else {
            EXPECT_TRUE(testing::wait_gone(pid, 2s)) << role << " " << pid << " outlived the exit";
        }
    }
    // Zero means no service was found. Stopping here also keeps the clean-up at the end from being
    // called with pid 0.
    ASSERT_NE(service, 0u);

    EXPECT_EQ(report["tracked"], 0);
    EXPECT_EQ(report["agent_slot_empty"], true);
    EXPECT_EQ(report["tunnel_before_tracked_kill"], true);
    EXPECT_EQ(report["bridge_before_agent_kill"], order.bridge_before_agent_kill);
    // A call that was under way on the worker must be answered with an error and not left waiting
    // when its process is killed.
    EXPECT_EQ(report["busy_lane"],
              Json({{"err", "continuous-ops-worker-cycle: Backend worker closed its output"}}));
    // 137 is 128 + 9, the usual code for a process ended by SIGKILL.
    EXPECT_EQ(report["hanging_run"],
              Json({{"err", "Node process failed with code 137:\nSTDOUT: \nSTDERR: "}}));
    // A call made after the exit order is turned away, so nothing new can start behind the
    // clean-up.
    EXPECT_EQ(report["after"], Json({{"err", "Application is shutting down"}}));
    EXPECT_EQ(lifecycle_events(home.path()), order.records);

    probe->std_in().close();
    auto status = probe->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 0);
    (void)platform::kill_process_tree(service);
    fs::remove_all(pids);
}

INSTANTIATE_TEST_SUITE_P(Orders, ExitOrderTest,
                         ::testing::Values(Order{"close", {"window-close-requested"}, true},
                                           Order{"exit", {"app-exit"}, false},
                                           Order{"dispose", {}, true}),
                         [](const auto& info) { return info.param.name; });

TEST(ConnectionControlDir, FollowsProgramData) {
    {
        // The variable is removed for this block only, and its old state is back before the second
        // case sets a value.
        testing::ScopedEnv env({{"ProgramData", std::nullopt}});
        EXPECT_EQ(exit_cleanup::connection_control_dir(), std::nullopt);
    }
    testing::ScopedEnv env({{"ProgramData", "/srv/pd"}});
    EXPECT_EQ(exit_cleanup::connection_control_dir(), "/srv/pd/Quorvel/Connections/control");
}

TEST(KillRunningAgent, EmptiesTheSlotAndEndsTheTree) {
    exit_cleanup::kill_running_agent();  // an empty slot: nothing happens
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    // The shell starts a child and waits for it, so there is a small tree to end and not just one
    // process.
    o.args = {"-c", "sleep 60 & wait"};
    o.env = platform::current_environment();
    auto agent = platform::spawn(o);
    ASSERT_TRUE(agent.ok());
    {
        // The braces release the mutex before `kill_running_agent` runs, as that call works on the
        // same slot.
        std::lock_guard lock(exit_cleanup::RUNNING_AGENT_PID.mu);
        exit_cleanup::RUNNING_AGENT_PID.pid = agent->pid();
    }
    exit_cleanup::kill_running_agent();
    // Left alone the shell would wait 60 seconds, so an end within 5 can only come from the kill.
    auto status = agent->wait_for(5s);
    ASSERT_TRUE(status.ok() && status->has_value()) << "the agent ended";
    std::lock_guard lock(exit_cleanup::RUNNING_AGENT_PID.mu);
    EXPECT_FALSE(exit_cleanup::RUNNING_AGENT_PID.pid.has_value());
}

}  // namespace
}  // namespace qv
