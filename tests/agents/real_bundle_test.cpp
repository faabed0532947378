// The whole road: the program's command table, the real bundle and the fake
// model server. Skipped where the bundle's packages are not installed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/agents_support.hpp"
#include "backend/backend_fixtures.hpp"
#include "backend/exit_kill.hpp"

namespace qv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs the Node script as a child process and learns its port from the first line it prints. The
// port stays 0 when the spawn fails or no line comes within ten seconds, and the fixture checks
// for that.
class FakeModelServer {
  public:
    FakeModelServer() {
        platform::SpawnOptions o;
        o.program = "node";
        o.args = {(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_llm_server.js")};
        o.env = platform::current_environment();
        o.std_out = platform::Stdio::pipe();
        auto child = platform::spawn(o);
        if (!child) return;
        child_ = std::move(*child);
        auto line = child_.std_out().read_line(platform::deadline_after(10s));
        if (line && !line->data.empty()) port_ = std::stoi(line->data);
    }
    ~FakeModelServer() {
        // Nothing was started if the spawn failed. Otherwise the child is killed and then waited
        // for, so that no zombie is left.
        if (!child_.valid()) return;
        (void)child_.kill();
        (void)child_.wait();
    }
    int port() const { return port_; }

  private:
    platform::Child child_;
    int port_ = 0;
};

// The parts are held by pointer so that SetUp can skip before building them and TearDown can
// choose the order in which they go.
class RealBundleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists((std::string(QV_SOURCE_DIR) + "/tests/tools/fake_llm_server.js")) ||
            !testing::bundle_packages_installed())
            GTEST_SKIP() << "the bundle's packages or the fake model server are missing";
        sandbox_ = std::make_unique<testing::AgentSandbox>();
        server_ = std::make_unique<FakeModelServer>();
        ASSERT_NE(server_->port(), 0) << "the fake model server did not start";
        // The address and timeout are set before the harness exists, so that the backend runs
        // inherit them.
        env_.set("QV_OLLAMA_BASE_URL",
                 "http://127.0.0.1:" + std::to_string(server_->port()) + "/v1");
        env_.set("QV_LLM_IDLE_TIMEOUT_MS", "5000");
        tree_ = std::make_unique<testing::BackendTree>(testing::real_bundle_dir());
        harness_ = std::make_unique<testing::AgentHarness>(/*whole_table=*/true);
        // The project and topic are made through the commands themselves, and their ids are kept
        // for the calls in the tests. A failed assertion here keeps the test body from running.
        auto project = harness_->call("create_project", {{"name", "Demo"}});
        ASSERT_TRUE(project.ok) << project.value;
        project_ = project.value["id"];
        auto topic = harness_->call("create_topic", {{"projectId", project_}, {"name", "General"}});
        ASSERT_TRUE(topic.ok) << topic.value;
        topic_ = topic.value["id"];
    }
    // GoogleTest calls this after a skip or a failed SetUp as well, when some pointers are still
    // null; resetting those does nothing. The harness goes first because it uses all the others.
    void TearDown() override {
        harness_.reset();
        tree_.reset();
        server_.reset();
        sandbox_.reset();
    }
    // The model name also picks the fake server's behaviour: the tests pass "error-401" for a
    // refusal and "stall" for a reply that starts and then hangs.
    Json run_args(const std::string& message, const std::string& model = "fake-model") {
        return {{"projectId", project_},
                {"topicId", topic_},
                {"message", message},
                {"modelOverride", model},
                {"providerOverride", "ollama"}};
    }
    // Gives the streamed pieces for this topic in order of arrival; joined together they make up
    // the reply.
    std::vector<std::string> tokens() {
        std::vector<std::string> out;
        for (const auto& [name, payload] : harness_->events())
            if (name == "agent-stream-token" && payload["topicId"] == topic_)
                out.push_back(payload["content"]);
        return out;
    }

    testing::TempHome home_;
    std::unique_ptr<testing::AgentSandbox> sandbox_;
    testing::ScopedEnv env_;
    std::unique_ptr<FakeModelServer> server_;
    std::unique_ptr<testing::BackendTree> tree_;
    std::unique_ptr<testing::AgentHarness> harness_;
    std::string project_, topic_;
};

TEST_F(RealBundleTest, StreamsTheReplyKeepsBothTurnsAndStagesLongMessages) {
    auto first = harness_->call("send_agent_message_stream", run_args("hello there friend"));
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value["response"], "Echo: hello there friend");
    EXPECT_EQ(first.value["finished"], true);
    // The pieces keep their leading spaces, so joining them gives exactly "Echo: hello there
    // friend".
    EXPECT_EQ(tokens(), (std::vector<std::string>{"Echo:", " hello", " there", " friend"}));
    ASSERT_TRUE(testing::FakeBridge::instance().wait_for(1));
    EXPECT_EQ(testing::FakeBridge::instance().notices()[0].path, "/admin/notify-history-updated");

    // 5 + 2500 characters are long enough for the message to travel through a staging file.
    const std::string long_message = "long " + std::string(2500, 'x');
    auto second = harness_->call("send_agent_message_stream", run_args(long_message));
    ASSERT_TRUE(second.ok) << second.value;
    EXPECT_EQ(second.value["response"], "Echo: " + long_message);
    auto staging = sandbox_->runtime() / "quorvel" / "staging";
    // The folder is made on first use and stays, so its presence proves the staging and its
    // emptiness proves the cleanup.
    ASSERT_TRUE(fs::is_directory(staging)) << "the long message was staged";
    EXPECT_TRUE(fs::is_empty(staging)) << "and its file is gone";

    // Every backend run is a fresh process: the history comes from the store.
    auto history = harness_->call("get_history", {{"projectId", project_}, {"topicId", topic_}});
    ASSERT_TRUE(history.ok) << history.value;
    // Two turns give four entries, and the long message is stored whole, not as a reference to its
    // file.
    EXPECT_EQ(history.value,
              Json::array({{{"role", "user"}, {"content", "hello there friend"}},
                           {{"role", "assistant"}, {"content", "Echo: hello there friend"}},
                           {{"role", "user"}, {"content", long_message}},
                           {{"role", "assistant"}, {"content", "Echo: " + long_message}}}));

    auto startup = harness_->call("startup_init", {{"projectId", project_}, {"topicId", topic_}});
    ASSERT_TRUE(startup.ok) << startup.value;
    EXPECT_TRUE(startup.value.is_object()) << startup.value;
    auto deleted = harness_->call("delete_topic", {{"projectId", project_}, {"topicId", topic_}});
    ASSERT_TRUE(deleted.ok) << deleted.value;
    EXPECT_EQ(deleted.value, nullptr);
    // Asking for the history again shows that the deletion reached the store.
    EXPECT_FALSE(harness_->call("get_history", {{"projectId", project_}, {"topicId", topic_}}).ok)
        << "the topic is gone";
}

TEST_F(RealBundleTest, AProviderErrorAndAStoppedStallEndTheRunCleanly) {
    auto refused = harness_->call("send_agent_message_stream", run_args("hi", "error-401"));
    EXPECT_FALSE(refused.ok);
    // The provider's status code must survive into the error text that the caller sees.
    EXPECT_NE(refused.value.get<std::string>().find("401"), std::string::npos) << refused.value;

    // start() returns at once, which leaves this thread free to stop the run while it is still
    // waiting for the model.
    auto stalled = harness_->start("send_agent_message_stream", run_args("hi", "stall"));
    // A first token proves that the run is under way; a stop sent earlier could arrive before
    // there was anything to stop.
    ASSERT_TRUE(harness_->wait_event("agent-stream-token", topic_));
    EXPECT_EQ(harness_->call("stop_agent", Json::object()).value, nullptr);
    // The future may be taken after the reply has come, because the promise keeps the value.
    auto fut = stalled->get_future();
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(fut.get().value, "No response received from agent");
    // Only the fake model server may remain.
    for (int i = 0; i < 500 && testing::descendants_of_self().size() > 1; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(testing::descendants_of_self().size(), 1u);
}

}  // namespace
}  // namespace qv
