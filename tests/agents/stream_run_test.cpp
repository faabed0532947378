// The streamed agent run through the router against a stand-in bundle that
// speaks the line protocol: events, the final reply, staging, the bridge
// notice, interrupts, stops and overlapping runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/agent_run.hpp"
#include "agents/agents_support.hpp"
#include "backend/backend_fixtures.hpp"
#include "backend/bridge_admin.hpp"
#include "backend/bridge_notice.hpp"
#include "backend/exit_kill.hpp"
#include "backend/runtime_paths.hpp"
#include "exit_cleanup/exit_cleanup.hpp"
#include "tools/support/memory_credentials.hpp"

namespace qv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class StreamRunTest : public ::testing::Test {
  protected:
    // Looks for leftovers before killing them; in the other order a leaked process would go
    // unreported. The kill then keeps it away from the next test.
    void TearDown() override {
        // Nothing a test started may outlive it.
        for (auto pid : testing::descendants_of_self())
            ADD_FAILURE() << "process " << pid << " outlived the test";
        backend::kill_running_agents();
    }

    static Json stream_args(const std::string& topic, const std::string& message) {
        return Json{{"projectId", "p1"}, {"topicId", topic}, {"message", message}};
    }
    // The one run's recorded arguments.
    Json recorded(const std::string& role = "agent") {
        // Finds the process by the role it registered under and reads the file named after its
        // pid, such as `args-123.json`. Gives null when no process of that role has started, so
        // callers that index into the result need a run first.
        for (const auto& [r, pid] : testing::started_processes(pids_))
            if (r == role)
                return Json::parse(
                    testing::read_file(pids_ / ("args-" + std::to_string(pid) + ".json")));
        return nullptr;
    }
    // 0 stands for "none started", so tests check for it before they rely on the pid.
    std::uint32_t pid_of(const std::string& role) {
        auto all = testing::started_processes(pids_);
        auto it = all.find(role);
        return it == all.end() ? 0 : it->second;
    }
    // Notices that came within a moment.
    std::vector<testing::FakeBridge::Notice> settled_notices(std::size_t expected) {
        // Waits for the expected number first, then a little longer, so that a surplus notice
        // shows up in the count. With 0 expected, the pause is what gives an unwanted notice time
        // to arrive.
        testing::FakeBridge::instance().wait_for(expected, 20s);
        std::this_thread::sleep_for(200ms);
        return testing::FakeBridge::instance().notices();
    }

    // Members are built in this order and torn down in reverse: the home, the tree and the sandbox
    // are there before the harness and outlast it.
    testing::TempHome home_;
    testing::BackendTree tree_{testing::fake_agent_bundle()};
    testing::AgentSandbox sandbox_;
    // Refers into `sandbox_`, so it must stay declared after it.
    const fs::path& pids_ = sandbox_.pids();
    testing::AgentHarness harness_;
};

TEST_F(StreamRunTest, RelaysEventsInOrderAndAnswersTheFinalReply) {
    Json args = stream_args("t1", "hi");
    // The space shows that the directory travels as one argument. The null override below counts
    // as not given and reaches the agent as an empty string.
    args["workingDirectory"] = "/work dir";
    args["modelOverride"] = "m-1";
    args["providerOverride"] = nullptr;
    auto r = harness_.call("send_agent_message_stream", args);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, Json::parse(R"({"response":"echo:2","finished":true,"needsConfirmation":null,
        "steps":[{"id":"s1","type":"thought","content":"thinking","timestamp":-1,"metadata":null}],
        "usage":{"model":"m-1","provider":"","workingDirectory":"/work dir","projectId":"p1","topicId":"t1"}})"));

    // The whole list is compared, so order and number both matter. The step here has three keys,
    // while the one in the reply above also has `timestamp` and `metadata`; the two are checked
    // apart.
    const std::vector<std::pair<std::string, Json>> expected = {
        {"agent-stream-token", {{"topicId", "t1"}, {"content", "Hel"}}},
        {"agent-stream-token", {{"topicId", "t1"}, {"content", "lo"}}},
        {"agent-stream-reset", {{"topicId", "t1"}}},
        {"agent-stream-step",
         {{"topicId", "t1"},
          {"step", {{"id", "s1"}, {"type", "thought"}, {"content", "thinking"}}}}},
        {"agent-stream-token", {{"topicId", "t1"}, {"content", "Hello "}}},
        {"agent-stream-token", {{"topicId", "t1"}, {"content", "again"}}},
    };
    EXPECT_EQ(harness_.events(), expected);
    EXPECT_EQ(recorded()["args"], Json::parse(R"(["p1","t1","hi","/work dir","m-1",""])"));

    // Also waits out the extra moment, since a second notice for the same run would be as wrong as
    // none.
    auto notices = settled_notices(1);
    ASSERT_EQ(notices.size(), 1u) << "exactly one notice per run";
    EXPECT_EQ(notices[0].path, "/admin/notify-history-updated");
    EXPECT_EQ(notices[0].body, Json::parse(R"({"projectId":"p1","topicId":"t1"})"));

    // The run is over: nothing is left to interrupt or stop.
    EXPECT_EQ(harness_.call("interrupt_agent", {{"intent", "i"}, {"message", "m"}}).value,
              "No agent process is running");
    auto stopped = harness_.call("stop_agent", Json::object());
    EXPECT_TRUE(stopped.ok);
    EXPECT_EQ(stopped.value, nullptr);
}

TEST_F(StreamRunTest, OmittedOptionalsStillGiveEightArguments) {
    auto r = harness_.call("send_agent_message_stream", stream_args("t", "x"));
    ASSERT_TRUE(r.ok) << r.value;
    // The places are fixed: project, topic, message, directory, model, provider. A value that was
    // not given leaves an empty string, so the ones behind it do not move up.
    EXPECT_EQ(recorded()["args"], Json::parse(R"(["p1","t","x","","",""])"));
}

TEST_F(StreamRunTest, TheRunTakesItsSecretsOnItsInputNotFromItsStartingEnvironment) {
    testing::MemoryCredentials memory;
    ASSERT_TRUE(memory.store().write("quorvel", "api_key", "sk-handed"));
    // A different key in the surrounding environment makes it visible which of the two the agent
    // ends up with.
    sandbox_.env().set("ANTHROPIC_API_KEY", "sk-from-the-shell");
    sandbox_.env().set("FAKE_WATCH_ENV", "ANTHROPIC_API_KEY,QV_STDIN_ENV,FAKE_PID_DIR");
    auto r = harness_.call("send_agent_message_stream", stream_args("t", "hi"));
    ASSERT_TRUE(r.ok) << r.value;
    // The key starts as the shell's and is replaced by the stored one. `QV_STDIN_ENV` is "1" at
    // the start and gone afterwards. `FAKE_PID_DIR` is the control: a variable nobody hands over
    // keeps its value.
    EXPECT_EQ(recorded()["env"], Json::parse(R"({
        "ANTHROPIC_API_KEY": {"value": "sk-handed", "atStart": "sk-from-the-shell"},
        "QV_STDIN_ENV": {"value": null, "atStart": "1"},
        "FAKE_PID_DIR": {"value": ")" + pids_.string() + R"(", "atStart": ")" + pids_.string() + R"("}})"));
}

TEST_F(StreamRunTest, LongMessagesTravelThroughAStagingFileThatIsGoneAfterwards) {
    struct Case {
        std::string message;
        bool staged;
    };
    // 2000 characters still go as an argument, 2001 go through a file. The last message has just
    // 18 characters and is staged for its beginning: sent as it is, the agent would take it for a
    // reference to a file.
    const std::vector<Case> cases = {
        {std::string(2000, 'a'), false},
        {std::string(2001, 'a'), true},
        {"fake:failure " + std::string(3000, 'b'), true},  // gone after a failed run too
        {"@qvmsg:/etc/passwd", true},                      // never a reference of the page's
    };
    for (const auto& c : cases) {
        // Empties the folder so that `recorded()` finds this case's process and not one from the
        // case before.
        fs::remove_all(pids_);
        fs::create_directories(pids_);
        // The reply itself is not checked, because the third case is meant to fail; what counts is
        // what the agent recorded.
        auto r = harness_.call("send_agent_message_stream", stream_args("t", c.message));
        Json seen = recorded();
        ASSERT_TRUE(seen.is_object()) << c.message.size();
        // The length is the agent's own count after it has followed the reference, so it covers
        // the staged text and not the short argument.
        EXPECT_EQ(seen["length"], c.message.size()) << "the agent got the whole text";
        if (!c.staged) {
            EXPECT_EQ(seen["args"][2], c.message);
            continue;
        }
        ASSERT_TRUE(seen["staged"].is_string()) << c.message.substr(0, 30);
        // The agent noted this while it ran, whereas the check two lines on looks after the call.
        // Together they say the file lives as long as the run needs it and no longer.
        EXPECT_TRUE(seen["stagedExists"]);
        EXPECT_EQ(seen["args"][2], "@qvmsg:" + seen["staged"].get<std::string>());
        EXPECT_FALSE(fs::exists(seen["staged"].get<std::string>())) << "staging file left behind";
    }
}

TEST_F(StreamRunTest, TheLastOtherLineDecidesTheAnswer) {
    struct Case {
        std::string message;
        bool ok;
        std::string text;  // the reply's response, or the error
        std::string notice;
    };
    // A non-zero exit does not spoil a good reply. Without any reply, the error output is added
    // below the fixed text. In the last case an object without `success` follows the reply and
    // takes its place, so the run fails. Failed runs send no notice, and a confirmation sends its
    // own notice instead of the history one.
    const std::vector<Case> cases = {
        {"fake:exit1", true, "still fine", "/admin/notify-history-updated"},
        {"fake:big-stderr", true, "after noise", "/admin/notify-history-updated"},
        {"fake:confirm", true, "wait", "/admin/broadcast-confirm-required"},
        {"fake:stderr", false, "No response received from agent\noops", ""},
        {"fake:failure", false, "The model refused", ""},
        {"fake:log-after", false,
         "Failed to parse response: missing field `success` at line 1 column 34", ""},
    };
    for (const auto& c : cases) {
        // The bridge is one instance shared by all cases and tests, so old notices have to go
        // before counting.
        testing::FakeBridge::instance().clear();
        auto r = harness_.call("send_agent_message_stream", stream_args("t", c.message));
        EXPECT_EQ(r.ok, c.ok) << c.message << ": " << r.value;
        // A success holds an object with the `response`, a failure the bare error text.
        EXPECT_EQ(c.ok ? r.value.value("response", "") : r.value.get<std::string>(), c.text)
            << c.message;
        auto notices = settled_notices(c.notice.empty() ? 0 : 1);
        ASSERT_EQ(notices.size(), c.notice.empty() ? 0u : 1u) << c.message;
        if (c.notice.empty()) continue;
        EXPECT_EQ(notices[0].path, c.notice) << c.message;
        if (c.message == "fake:confirm") {
            // The notice joins two sources: the nonce, params, reason and tool name of the agent's
            // question, and the project and topic of the run.
            EXPECT_EQ(notices[0].body,
                      Json::parse(R"({"nonce":"n1","params":{"a":1},"projectId":"p1",
                "reason":"asks","toolName":"rm","topicId":"t"})"));
        }
    }
}

TEST_F(StreamRunTest, ArgumentsAreCheckedBeforeAnythingStarts) {
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    const std::string cmd = "send_agent_message_stream";
    // An override may be null or absent, as other tests show, but a value of another type is
    // refused like one for a required key.
    const std::vector<Case> cases = {
        {cmd,
         {{"projectId", "p"}, {"topicId", "t"}},
         "invalid args `message` for command `send_agent_message_stream`: command "
         "send_agent_message_stream missing required key message"},
        {cmd,
         {{"projectId", 5}, {"topicId", "t"}, {"message", "m"}},
         "invalid args `projectId` for command `send_agent_message_stream`: invalid type: integer "
         "`5`, expected a string"},
        {cmd,
         {{"projectId", "p"}, {"topicId", "t"}, {"message", "m"}, {"modelOverride", true}},
         "invalid args `modelOverride` for command `send_agent_message_stream`: invalid type: "
         "boolean `true`, expected a string"},
        {"interrupt_agent",
         {{"message", "m"}},
         "invalid args `intent` for command `interrupt_agent`: command interrupt_agent missing "
         "required key intent"},
    };
    for (const auto& c : cases) {
        auto r = harness_.call(c.command, c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, c.error);
    }
    // One check after the loop is enough: a process started by any case would still be listed.
    EXPECT_TRUE(testing::started_processes(pids_).empty());
}

TEST_F(StreamRunTest, InterruptLinesReachTheChildWholeAndInOrder) {
    auto run = harness_.start("send_agent_message_stream", stream_args("ti", "fake:interrupt"));
    // The run goes on in the background, and the "ready" token shows that the child is up.
    // Interrupts sent earlier might find no process to reach.
    ASSERT_TRUE(harness_.wait_event("agent-stream-token", "ti", "ready"));
    // The newline in the first message is the hard part: the child reads line by line, so it must
    // arrive escaped or one interrupt would become two lines. The empty pair shows that empty
    // texts are sent too.
    for (const auto& [intent, message] : std::vector<std::pair<std::string, std::string>>{
             {"redirect", "line one\nline \"two\" \\ caf\xC3\xA9"}, {"", ""}, {"stop", "done"}}) {
        auto r = harness_.call("interrupt_agent", {{"intent", intent}, {"message", message}});
        EXPECT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value, nullptr);
    }
    auto reply = run->get_future().get();
    ASSERT_TRUE(reply.ok) << reply.value;
    // The response is itself JSON text, a list of the lines the child received. They are compared
    // as strings, so the order of keys and the escapes are checked as well.
    EXPECT_EQ(
        Json::parse(reply.value["response"].get<std::string>()),
        Json::array({"{\"intent\":\"redirect\",\"message\":\"line one\\nline \\\"two\\\" \\\\ "
                     "caf\xC3\xA9\",\"type\":\"interrupt\"}",
                     R"({"intent":"","message":"","type":"interrupt"})",
                     R"({"intent":"stop","message":"done","type":"interrupt"})"}));
}

TEST_F(StreamRunTest, StopAgentEndsTheChildsWholeTree) {
    EXPECT_EQ(harness_.call("stop_agent", Json::object()).value, nullptr);  // nothing runs
    auto run = harness_.start("send_agent_message_stream", stream_args("ts", "fake:tree"));
    ASSERT_TRUE(harness_.wait_event("agent-stream-token", "ts", "ready"));
    // Both pids are taken while the run is alive, and the grandchild is shown to be running, so
    // that "gone" further down means it was ended.
    const auto agent = pid_of("agent");
    const auto grandchild = pid_of("grandchild");
    ASSERT_NE(agent, 0u);
    ASSERT_NE(grandchild, 0u);
    ASSERT_TRUE(testing::process_alive(grandchild));

    auto stopped = harness_.call("stop_agent", Json::object());
    EXPECT_TRUE(stopped.ok);
    EXPECT_EQ(stopped.value, nullptr);
    auto reply = run->get_future().get();
    // A stopped child leaves no last line, so its run fails with the same text as an agent that
    // said nothing. The stop itself still counts as a success.
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "No response received from agent");
    EXPECT_TRUE(testing::wait_gone(agent));
    EXPECT_TRUE(testing::wait_gone(grandchild));
    EXPECT_EQ(harness_.call("interrupt_agent", {{"intent", "i"}, {"message", "m"}}).value,
              "No agent process is running");
}

TEST_F(StreamRunTest, AnOlderRunEndingLeavesTheNewerOneStoppable) {
    // Each run must report ready before the next is started; this fixes which of them is the newer
    // one.
    auto older = harness_.start("send_agent_message_stream", stream_args("old", "fake:slow 600"));
    ASSERT_TRUE(harness_.wait_event("agent-stream-token", "old", "ready"));
    auto newer = harness_.start("send_agent_message_stream", stream_args("new", "fake:tree"));
    ASSERT_TRUE(harness_.wait_event("agent-stream-token", "new", "ready"));
    const auto grandchild = pid_of("grandchild");
    ASSERT_NE(grandchild, 0u);

    // The older run ends on its own first; its end must not hide the newer.
    auto first = older->get_future().get();
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value["response"], "slow done");
    // Still alive after the older run has finished, so cleaning up after that one did not end the
    // other's processes.
    ASSERT_TRUE(testing::process_alive(grandchild));

    // If the older run had cleared the record of the current child when it ended, this would
    // answer that no agent is running.
    EXPECT_TRUE(harness_.call("interrupt_agent", {{"intent", "i"}, {"message", "m"}}).ok)
        << "the newer run is still the one to reach";
    EXPECT_EQ(harness_.call("stop_agent", Json::object()).value, nullptr);
    auto second = newer->get_future().get();
    EXPECT_EQ(second.value, "No response received from agent");
    EXPECT_TRUE(testing::wait_gone(grandchild));
}

TEST_F(StreamRunTest, StoppingReachesOnlyTheNewerOfTwoRuns) {
    // The older run has to be still going when the stop comes, hence a longer delay than in the
    // test before.
    auto older = harness_.start("send_agent_message_stream", stream_args("old", "fake:slow 1500"));
    ASSERT_TRUE(harness_.wait_event("agent-stream-token", "old", "ready"));
    auto newer = harness_.start("send_agent_message_stream", stream_args("new", "fake:tree"));
    ASSERT_TRUE(harness_.wait_event("agent-stream-token", "new", "ready"));

    EXPECT_EQ(harness_.call("stop_agent", Json::object()).value, nullptr);
    auto second = newer->get_future().get();
    EXPECT_EQ(second.value, "No response received from agent");
    // The older one was not touched: it answers in its own time.
    auto first = older->get_future().get();
    // A successful reply is the proof: a stopped run would have failed with "No response received
    // from agent".
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value["response"], "slow done");
}

TEST_F(StreamRunTest, TheExitPathsEndEveryRunAndRefuseNewOnes) {
    auto a = harness_.start("send_agent_message_stream", stream_args("a", "fake:tree"));
    ASSERT_TRUE(harness_.wait_event("agent-stream-token", "a", "ready"));
    // Will not finish by itself within the test, so its answer below can come just from being
    // ended.
    auto b = harness_.start("send_agent_message_stream", stream_args("b", "fake:slow 60000"));
    ASSERT_TRUE(harness_.wait_event("agent-stream-token", "b", "ready"));

    // The flag goes up before the kill, so that no new run can slip in behind it.
    exit_cleanup::SHUTTING_DOWN.store(true);
    exit_cleanup::kill_running_agent();
    // Both runs end here, unlike with `stop_agent`, which reaches the newer one.
    EXPECT_EQ(a->get_future().get().value, "No response received from agent");
    EXPECT_EQ(b->get_future().get().value, "No response received from agent");
    EXPECT_TRUE(testing::wait_gone(pid_of("grandchild")));

    fs::remove_all(pids_);
    fs::create_directories(pids_);
    auto late = harness_.call("send_agent_message_stream", stream_args("c", "hi"));
    // The flag holds for the whole process and is lowered before the checks, or later tests could
    // start no run.
    exit_cleanup::SHUTTING_DOWN.store(false);
    EXPECT_EQ(late.value, "Application is shutting down");
    EXPECT_TRUE(testing::started_processes(pids_).empty()) << "nothing started while closing";
}

TEST_F(StreamRunTest, AMissingBackendScriptFailsWithTheSearchsText) {
    testing::ScopedEnv dev({{"DRAVIK_DEV", std::nullopt}});
    // The search depends on the working directory, so the test moves to an empty folder before it
    // asks for the expected text.
    fs::path elsewhere = testing::make_temp_dir("qv-empty-");
    fs::current_path(elsewhere);
    // Asks the search itself from the same place, so the test follows its wording and also learns
    // whether a script can be found after all.
    auto expected = backend::find_node_api_script();
    auto r = harness_.call("send_agent_message_stream", stream_args("t", "hi"));
    fs::current_path(tree_.root());
    fs::remove_all(elsewhere);
    // Comes after the directory is restored and the folder removed, so a skipped test leaves
    // nothing changed.
    if (expected) GTEST_SKIP() << "a developer tree is reachable from here";
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, expected.error());
    EXPECT_TRUE(testing::started_processes(pids_).empty());
}

}  // namespace
}  // namespace qv
