/*
 * Runs operations through run_node_api against a fake backend and checks the reply or error, then
 * what became of the processes. FAKE_ONESHOT selects how a one-shot child behaves, and each
 * process leaves its id and role in the directory named by FAKE_PID_DIR. Comparing those records
 * with the tracked set shows whether a run started at all, was ended and was untracked. The
 * shutdown flag and the scope check are shared by the whole process, so each test must leave them
 * reset.
 */
#include "backend/runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "backend/account_scope.hpp"
#include "backend/backend_fixtures.hpp"
#include "backend/tracked_children.hpp"
#include "exit_cleanup/exit_cleanup.hpp"

namespace qv::backend {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

class RunnerTest : public ::testing::Test {
  protected:
    void SetUp() override { env_.set("FAKE_PID_DIR", pids_.string()); }
    // A flag or check left behind would make the runs of later tests fail before they start.
    void TearDown() override {
        exit_cleanup::SHUTTING_DOWN = false;
        set_account_scope_check(nullptr);
        fs::remove_all(pids_);
    }

    bool tracked(std::uint32_t pid) {
        auto ids = tracked_child_processes();
        return std::find(ids.begin(), ids.end(), pid) != ids.end();
    }

    testing::TempHome home_;
    testing::BackendTree tree_{testing::fake_backend_script()};
    fs::path pids_ = testing::make_temp_dir("qv-pids-");
    testing::ScopedEnv env_;
};

TEST_F(RunnerTest, AOneShotRunPassesEveryArgumentAsItStands) {
    // The blank, the empty argument and the shell characters would be split, dropped or expanded
    // if the command line went through a shell.
    const std::vector<std::string> args = {"social-posts-save", "a", "two words", "",
                                           "\"quoted\" $HOME;|"};
    auto reply = run_node_api(args);
    ASSERT_TRUE(reply.ok()) << reply.error();
    auto v = Json::parse(*reply);
    EXPECT_EQ(v["data"]["args"], Json(std::vector<std::string>(args.begin(), args.end())));
    const auto pid = v["data"]["pid"].get<std::uint32_t>();
    EXPECT_FALSE(tracked(pid)) << "untracked once it ended";

    // No arguments: the script runs alone.
    auto bare = run_node_api({});
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_EQ(Json::parse(*bare)["data"]["args"], Json::array());
}

TEST_F(RunnerTest, ExitCodesAndOutputDecideTheResult) {
    // The text is the whole reply if ok is set, otherwise the whole error.
    struct Case {
        std::string behaviour;
        bool ok;
        std::string text;
    };
    // An envelope on stdout is the reply even with exit 1, and it comes back untrimmed with its
    // newlines. Without one, a failing exit code becomes an error that quotes both outputs. Code
    // 137 is 128 + 9, a child ended by SIGKILL, and a byte that is not UTF-8 is replaced by
    // U+FFFD.
    const std::vector<Case> cases = {
        {"envelope-exit-1", true, "{\"success\":false,\"error\":\"it failed\"}\n"},
        {"blank-lines-envelope-exit-1", true, "\n\n  {\"success\":false,\"error\":\"late\"}"},
        {"silent-exit-3", false,
         "Node process failed with code 3:\nSTDOUT: \nSTDERR: boom on stderr"},
        {"text-exit-2", false,
         "Node process failed with code 2:\nSTDOUT: not an envelope\nSTDERR: details"},
        {"kill-self", false, "Node process failed with code 137:\nSTDOUT: \nSTDERR: "},
        {"invalid-utf8", true, "{\xEF\xBF\xBD}"},
        {"reply", true, ""},  // exit 0 with no output is still the reply
    };
    for (const auto& c : cases) {
        testing::ScopedEnv env({{"FAKE_ONESHOT", c.behaviour}});
        auto r = run_node_api({"social-posts-save"});
        ASSERT_EQ(r.ok(), c.ok) << c.behaviour << ": " << (r.ok() ? *r : r.error());
        EXPECT_EQ(r.ok() ? *r : r.error(), c.text) << c.behaviour;
    }
    // A spare runtime may stay tracked between runs, so only the other ids have to be gone.
    EXPECT_TRUE(testing::tracked_besides_spare().empty());
}

TEST_F(RunnerTest, TraceLinesOnlyWhenTheSwitchIsExactlyOne) {
    // An unset variable, an empty one and values that merely contain a 1 or mean yes must all
    // leave stderr empty.
    for (std::optional<std::string> value :
         {std::optional<std::string>(), std::optional<std::string>("true"),
          std::optional<std::string>("11"), std::optional<std::string>("01"),
          std::optional<std::string>("")}) {
        testing::ScopedEnv env({{"DRAVIK_BACKEND_TRACE", value}});
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(run_node_api({"social-posts-save"}).ok());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << value.value_or("(unset)");
    }
    testing::ScopedEnv env({{"DRAVIK_BACKEND_TRACE", "1"}});
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run_node_api({"social-posts-save", "x"}).ok());
    ASSERT_TRUE(run_node_api({}).ok());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The back-references tie each "finished" line to the pid of its "started" line. The whole
    // text has to match, so one extra line fails the test. A run without arguments is reported as
    // "unknown".
    const std::regex expected(
        "\\[backend-process\\] started command=social-posts-save pid=(\\d+)\n"
        "\\[backend-process\\] finished command=social-posts-save pid=\\1 elapsed_ms=\\d+ ok=true\n"
        "\\[backend-process\\] started command=unknown pid=(\\d+)\n"
        "\\[backend-process\\] finished command=unknown pid=\\2 elapsed_ms=\\d+ ok=true\n");
    EXPECT_TRUE(std::regex_match(err, expected)) << err;
}

TEST_F(RunnerTest, NothingStartsWhileShuttingDown) {
    exit_cleanup::SHUTTING_DOWN = true;
    // Two operations that belong to lanes and one that runs on its own, so both ways of starting
    // are covered.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"agent-list"}, std::vector<std::string>{"schedule-tick"},
          std::vector<std::string>{"social-posts-save"}}) {
        auto r = run_node_api(args);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Application is shutting down");
    }
    EXPECT_TRUE(testing::started_processes(pids_).empty());
}

TEST_F(RunnerTest, AChildStartedAsTheExitBeginsIsKilled) {
    // The scope check is the last step before the start: begin the exit there.
    set_account_scope_check([]() -> Result<void> {
        // By now the run is past the point where the flag would have refused it, so the child does
        // start and has to be killed afterwards.
        exit_cleanup::SHUTTING_DOWN = true;
        return {};
    });
    // The child would not end by itself, so the code 137 expected below can only come from the
    // kill.
    testing::ScopedEnv env({{"FAKE_ONESHOT", "hang"}});
    auto r = run_node_api({"social-posts-save"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Node process failed with code 137:\nSTDOUT: \nSTDERR: ");
    // A spare an earlier run left stays for the exit cleanup's own kill.
    EXPECT_TRUE(testing::tracked_besides_spare().empty());
}

TEST_F(RunnerTest, TheAccountScopeIsCheckedBeforeTheStartAndAfterTheEnd) {
    const std::string refused =
        "403: Sign in with the verified Team account for this saved connection";
    set_account_scope_check([&]() -> Result<void> { return err(refused); });
    auto before = run_node_api({"social-posts-save"});
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error(), refused);
    EXPECT_TRUE(testing::started_processes(pids_).empty()) << "nothing started";

    // Revoked while the child ran: its output is discarded.
    int calls = 0;
    // The first call, before the start, passes; the second, after the child has ended, refuses.
    // The caller must then get the refusal and not the finished output.
    set_account_scope_check([&]() -> Result<void> {
        if (++calls == 1) return {};
        return err(refused);
    });
    auto after = run_node_api({"social-posts-save"});
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error(), refused);
    auto started = testing::started_processes(pids_);
    // Shows that the child really ran, so the refusal came from the second check.
    ASSERT_EQ(started.count("oneshot"), 1u);
    EXPECT_FALSE(tracked(started.find("oneshot")->second));
}

TEST_F(RunnerTest, AMissingScriptIsReportedAndNothingStarts) {
    // With this variable unset, the lookup no longer finds the fixture's script. Only the start of
    // the message is compared, since the paths after it vary.
    testing::ScopedEnv env({{"DRAVIK_DEV", std::nullopt}});
    auto r = run_node_api({"social-posts-save"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Node API not found. Expected one of:\n  ", 0), 0u) << r.error();
    EXPECT_TRUE(testing::started_processes(pids_).empty());
}

// A one-shot run past its time-out ends with everything it started, also
// what left its process group, and its sentence names the operation.
TEST_F(RunnerTest, ARunPastItsTimeOutIsEndedWithItsWholeTree) {
    // Only a positive whole number shortens the limit.
    for (const char* value : {"0", "-1", "abc", "", "1.5", "9999999999"}) {
        // Taken literally, "0" or "-1" would end the run at once; each of these values must leave
        // it to finish normally.
        testing::ScopedEnv env({{"DRAVIK_ONESHOT_TIMEOUT_SECONDS", value}});
        auto r = run_node_api({"social-posts-save"});
        EXPECT_TRUE(r.ok()) << value << ": " << r.error();
    }

    testing::ScopedEnv env({{"FAKE_ONESHOT", "hang-with-detached-grandchild"},
                            {"DRAVIK_ONESHOT_TIMEOUT_SECONDS", "2"},
                            {"DRAVIK_BACKEND_TRACE", "1"}});
    // Clears the records of the runs above, so that the counts below cover this run alone.
    fs::remove_all(pids_);
    fs::create_directories(pids_);
    ::testing::internal::CaptureStderr();
    auto r = run_node_api({"social-posts-save", "x"});
    const std::string trace = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "The backend operation social-posts-save did not finish within 2 seconds and was "
              "stopped");
    EXPECT_NE(trace.find(" ok=false\n"), std::string::npos) << trace;
    auto started = testing::started_processes(pids_);
    ASSERT_EQ(started.count("oneshot"), 1u);
    ASSERT_EQ(started.count("grandchild"), 1u);
    const auto run = started.find("oneshot")->second;
    const auto grandchild = started.find("grandchild")->second;
    EXPECT_FALSE(testing::process_alive(run));
    EXPECT_FALSE(tracked(run));
    // It left the run's process group, so a signal to the group would miss it; it has to be found
    // as part of the tree.
    EXPECT_TRUE(testing::wait_gone(grandchild, std::chrono::seconds(5)))
        << "the grandchild outside the run's group outlived it";
    if (testing::process_alive(grandchild)) (void)platform::kill_process_tree(grandchild);

    // A run that ended while something it started holds its output open
    // answers what it wrote once the limit has passed, and that is ended too.
    testing::ScopedEnv holds({{"FAKE_ONESHOT", "grandchild-holds-stdout"}});
    fs::remove_all(pids_);
    fs::create_directories(pids_);
    // The limit of 2 seconds set above still applies, as only FAKE_ONESHOT was replaced. The child
    // itself has ended, so passing the limit yields its reply here and not the time-out error.
    auto held = run_node_api({"social-posts-save"});
    ASSERT_TRUE(held.ok()) << held.error();
    EXPECT_EQ(Json::parse(*held)["data"]["args"], Json({"social-posts-save"}));
    started = testing::started_processes(pids_);
    ASSERT_EQ(started.count("grandchild"), 1u);
    EXPECT_TRUE(testing::wait_gone(started.find("grandchild")->second, std::chrono::seconds(5)));
    EXPECT_TRUE(testing::tracked_besides_spare().empty());
}

// The two real limits, run side by side to halve the wait.
TEST_F(RunnerTest, TheRealTimeLimitsHold) {
    // No shorter limit is set here, so this test takes as long as the real ones do.
    testing::ScopedEnv env({{"FAKE_ONESHOT", "hang"}});
    // The lane's request sleeps for 60 seconds, longer than the lane waits for a response.
    auto lane = std::async(std::launch::async, [] {
        return run_node_api({"agent-list", "fake:sleep:60000"});
    });
    auto hung = run_node_api({"crm-businesses-list"});
    ASSERT_FALSE(hung.ok());
    EXPECT_EQ(hung.error(),
              "Failed while waiting for node: Read-only startup command timed out; no automatic "
              "retry was made");
    // Taken after the one-shot limit has passed. The lane's worker has long been recorded by then,
    // so the same snapshot serves both halves of the test.
    auto started = testing::started_processes(pids_);
    ASSERT_EQ(started.count("oneshot"), 1u) << "no second run";
    const auto pid = started.find("oneshot")->second;
    EXPECT_FALSE(testing::process_alive(pid));
    EXPECT_FALSE(tracked(pid));

    auto read = lane.get();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "agent-list: Backend response timed out; completion is unknown");
    ASSERT_EQ(started.count("rpc"), 1u);
    const auto worker = started.find("rpc")->second;
    EXPECT_TRUE(testing::wait_gone(worker));
    EXPECT_FALSE(tracked(worker));
    // After a time-out the lane gives up its worker, since a late response could otherwise be
    // taken for the answer to the next request.
    EXPECT_EQ(node_api_lane(LaneId::Read).worker_pid(), std::nullopt);
}

}  // namespace
}  // namespace qv::backend
