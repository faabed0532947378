/*
 * Drives call_node_api_worker against a fake backend script and checks the life of a lane's worker
 * process. One worker serves successive calls with ids rising from 1; after a failure that leaves
 * the outcome unclear it is stopped and untracked, and the next call starts another. A "fake:"
 * argument picks how the script misbehaves, and the pid and id in its replies tell a reused worker
 * from a fresh one. The fixture owns both lanes, so no worker carries over from one test to the
 * next.
 */
#include "backend/worker_lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "backend/backend_fixtures.hpp"
#include "backend/tracked_children.hpp"
#include "exit_cleanup/exit_cleanup.hpp"

namespace qv::backend {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Gives each test its own home, backend tree, pid directory and pair of lanes. The lanes are
// declared last and so are destroyed first, while the environment and the script tree still exist.
class WorkerLaneTest : public ::testing::Test {
  protected:
    // Must be set before the first call, because a worker gets its environment when it is started.
    void SetUp() override { env_.set("FAKE_PID_DIR", pids_.string()); }
    void TearDown() override {
        // The flag is shared by the whole process. Resetting it here also covers a test that left
        // early through an ASSERT; left on, it would make later tests fail to start workers.
        exit_cleanup::SHUTTING_DOWN = false;
        fs::remove_all(pids_);
    }

    // Calls and returns the reply's data.
    Json call_ok(NodeApiLane& lane, std::vector<std::string> args) {
        auto r = call_node_api_worker(lane, args);
        EXPECT_TRUE(r.ok()) << r.error();
        // EXPECT_TRUE does not leave the function, so this guard keeps a failed result from being
        // dereferenced.
        if (!r.ok()) return Json();
        return Json::parse(*r)["data"];
    }

    bool tracked(std::uint32_t pid) {
        auto ids = tracked_child_processes();
        return std::find(ids.begin(), ids.end(), pid) != ids.end();
    }

    testing::TempHome home_;
    testing::BackendTree tree_{testing::fake_backend_script()};
    fs::path pids_ = testing::make_temp_dir("qv-pids-");
    testing::ScopedEnv env_;
    // Short budgets keep the tests quick; the real read lane is tried in the
    // runner's tests.
    NodeApiLane read_{"read", 3s};
    // This lane has no default budget; the queue test passes its own limit with the call.
    NodeApiLane long_{"long", std::nullopt};
};

TEST_F(WorkerLaneTest, RequestsGoInOrderWithRisingIds) {
    auto first = call_ok(long_, {"continuous-ops-worker-cycle", "a b", ""});
    EXPECT_EQ(first["id"], 1);
    EXPECT_EQ(first["args"], Json({"continuous-ops-worker-cycle", "a b", ""}));
    auto second = call_ok(long_, {"continuous-ops-worker-cycle"});
    EXPECT_EQ(second["id"], 2);
    EXPECT_EQ(second["pid"], first["pid"]) << "the same worker";
    EXPECT_TRUE(tracked(first["pid"].get<std::uint32_t>()));

    // The result is written again compactly, keys in order.
    auto text = call_node_api_worker(long_, {"x", "fake:only-id"});
    ASSERT_TRUE(text.ok());
    // A reply that brings no result is still a success and gives the JSON text null, not an empty
    // string.
    EXPECT_EQ(*text, "null");
    auto padded = call_node_api_worker(long_, {"x", "fake:padded"});
    ASSERT_TRUE(padded.ok()) << padded.error();
    // rfind with start 0 is a prefix test. The comparison stops after args, because the rest of
    // the data contains values such as the pid that differ from run to run.
    EXPECT_EQ(padded->rfind("{\"data\":{\"args\":[\"x\",\"fake:padded\"],", 0), 0u) << *padded;
}

TEST_F(WorkerLaneTest, AWorkerKilledBetweenCallsIsReplacedOnTheNextCall) {
    auto first = call_ok(read_, {"agent-list"});
    const auto pid = first["pid"].get<std::uint32_t>();
    ASSERT_TRUE(platform::kill_process_tree(pid).ok());
    // The caller sees no error: the dead worker is noticed and the request goes to a new one.
    auto next = call_ok(read_, {"agent-list"});
    EXPECT_NE(next["pid"], first["pid"]);
    EXPECT_EQ(next["id"], 1) << "a new worker counts from 1";
    // An id left in the list could later belong to an unrelated process, since the system reuses
    // ids.
    EXPECT_FALSE(tracked(pid));
}

TEST_F(WorkerLaneTest, AWorkerThatStoppedReadingIsReplacedWhileSending) {
    auto first = call_ok(long_, {"x", "fake:close-stdin"});
    const auto pid = first["pid"].get<std::uint32_t>();
    // Wait until the worker has really let go of its input.
    const fs::path input = "/proc/" + std::to_string(pid) + "/fd/0";
    // Waits at most 500 times 10 ms, about 5 s. Sending earlier could still succeed, and the
    // replacement would then go untested.
    for (int i = 0; i < 500 && fs::exists(fs::symlink_status(input)); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(fs::exists(fs::symlink_status(input)));

    auto next = call_ok(long_, {"x"});
    EXPECT_NE(next["pid"], first["pid"]);
    EXPECT_EQ(next["id"], 1);
    EXPECT_TRUE(testing::wait_gone(pid)) << "the old worker was stopped";
}

// In these cases the command may or may not have run, so the call returns an error and is not
// repeated on a new worker.
TEST_F(WorkerLaneTest, FailuresThatLeaveTheOutcomeOpenStopTheWorker) {
    struct Case {
        std::string behaviour;
        std::string error;
    };
    const std::vector<Case> cases = {
        // A stray line stops the worker, so its real reply can never answer
        // the next call.
        {"stray",
         "Persistent Node API worker returned invalid JSON: expected ident at line 1 column 2"},
        {"wrong-id", "Persistent Node API worker response id did not match request"},
        {"string-id", "Persistent Node API worker response id did not match request"},
        {"die", "op: Backend worker closed its output"},
        {"invalid-utf8", "op: Backend output failed: stream did not contain valid UTF-8"},
        {"sleep:10000", "op: Backend response timed out; completion is unknown"},
    };
    for (const auto& c : cases) {
        // A good call comes first because the failing one returns no data to take the pid from.
        // The cases share one lane, so each also starts from the worker the previous case left
        // behind.
        auto first = call_ok(read_, {"op"});
        const auto pid = first["pid"].get<std::uint32_t>();
        ::testing::internal::CaptureStderr();
        auto r = call_node_api_worker(read_, {"op", "fake:" + c.behaviour});
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r.ok()) << c.behaviour << ": " << *r;
        EXPECT_EQ(r.error(), c.error) << c.behaviour;
        // Errors that start with the command are also logged, with the command moved into
        // command=op. substr(4) drops the four characters of "op: ", leaving for example "Backend
        // worker closed its output".
        if (c.error.rfind("op: ", 0) == 0) {
            EXPECT_EQ(err, "[backend-rpc] command=op " + c.error.substr(4) + "\n") << c.behaviour;
        }
        EXPECT_EQ(read_.worker_pid(), std::nullopt) << c.behaviour;
        EXPECT_TRUE(testing::wait_gone(pid)) << c.behaviour;
        EXPECT_FALSE(tracked(pid)) << c.behaviour;

        auto after = call_ok(read_, {"op"});
        EXPECT_EQ(after["id"], 1) << c.behaviour << ": the next call gets a fresh worker";
    }
}

TEST_F(WorkerLaneTest, ACallQueuedPastItsBudgetGivesUp) {
    // Holds the lane from a second thread. The future of std::async waits in its destructor, so
    // even an early return from the test cannot destroy the lane under the running call.
    auto busy = std::async(std::launch::async, [this] {
        return call_node_api_worker(long_, {"op", "fake:sleep:2500"});
    });
    // Let the first call take the lane (asking the lane itself would wait).
    for (int i = 0; i < 500 && testing::started_processes(pids_).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    // A started process does not prove that the request is already on its way, so this allows a
    // little more time.
    std::this_thread::sleep_for(300ms);
    // The wait ends roughly 800 ms after the first call took the lane, well before its 2500 ms
    // reply, so the timeout is reached in the queue and nothing is sent.
    auto queued = call_node_api_worker(long_, {"agent-list"}, 500ms);
    ASSERT_FALSE(queued.ok());
    EXPECT_EQ(queued.error(), "agent-list: Backend queue timed out");
    auto first = busy.get();
    ASSERT_TRUE(first.ok()) << "the first call is unaffected: " << first.error();
}

TEST_F(WorkerLaneTest, TraceLinesOnlyWhenTheSwitchIsExactlyOne) {
    // Near misses of 1, including an empty value and one with a leading space, must leave tracing
    // off.
    for (const char* value : {"true", "01", "", " 1"}) {
        testing::ScopedEnv env({{"DRAVIK_BACKEND_TRACE", std::string(value)}});
        ::testing::internal::CaptureStderr();
        call_ok(read_, {"agent-list"});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << value;
    }
    testing::ScopedEnv env({{"DRAVIK_BACKEND_TRACE", "1"}});
    ::testing::internal::CaptureStderr();
    call_ok(read_, {"agent-list"});
    call_ok(long_, {"schedule-tick"});
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The read lane has already answered four calls above, so its id is matched as any number; the
    // long lane is used for the first time and must say 1. regex_match covers the whole capture,
    // so an extra line fails the test.
    const std::regex expected(
        "\\[backend-rpc\\] waiting command=agent-list interactive=true\n"
        "\\[backend-rpc\\] sent command=agent-list id=\\d+ pid=\\d+\n"
        "\\[backend-rpc\\] complete command=agent-list elapsed_ms=\\d+\n"
        "\\[backend-rpc\\] waiting command=schedule-tick interactive=false\n"
        "\\[backend-rpc\\] sent command=schedule-tick id=1 pid=\\d+\n"
        "\\[backend-rpc\\] complete command=schedule-tick elapsed_ms=\\d+\n");
    EXPECT_TRUE(std::regex_match(err, expected)) << err;
}

TEST_F(WorkerLaneTest, NoWorkerStartsWhileClosing) {
    exit_cleanup::SHUTTING_DOWN = true;
    auto r = call_node_api_worker(read_, {"agent-list"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Application is closing for exit or update");
    // The refusal has to come before the spawn; a worker started now could outlive the exit
    // cleanup.
    EXPECT_TRUE(testing::started_processes(pids_).empty());
}

TEST_F(WorkerLaneTest, AMissingScriptIsTheLookupsError) {
    // The variable is taken away for this test alone, and the lookup then finds no script. The
    // lookup runs at the call, not when the lane is built.
    testing::ScopedEnv env({{"DRAVIK_DEV", std::nullopt}});
    auto r = call_node_api_worker(read_, {"agent-list"});
    ASSERT_FALSE(r.ok());
    // Only the start is compared, because the places searched depend on the machine.
    EXPECT_EQ(r.error().rfind("Node API not found. Expected one of:", 0), 0u) << r.error();
}

}  // namespace
}  // namespace qv::backend
