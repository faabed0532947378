// An agent's tools through the whole road: the program's command table, the
// real bundle and the fake model server answering with scripted tool calls.
// A change waits for confirmation, the bridge hears of it, and the approval
// through tool_call_proxy runs it exactly once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/agents_support.hpp"
#include "backend/backend_fixtures.hpp"
#include "tools/support/fake_model_server.hpp"

namespace qv {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(ToolConfirmationEndToEnd, AChangeWaitsForApprovalAndRunsOnceThroughTheProxy) {
    if (!fs::exists((std::string(QV_SOURCE_DIR) + "/bundle/node_modules/better-sqlite3")))
        GTEST_SKIP() << "the bundle's packages are missing";
    testing::TempHome home;
    testing::AgentSandbox sandbox;
    const auto script = home.path() / "script.json";
    testing::write_file(script, R"([
        {"toolCalls": [{"name": "tasks_list", "arguments": "{}"}]},
        {"reply": "You have no tasks."},
        {"toolCalls": [{"name": "task_create", "arguments": "{\"title\":\"Buy milk\"}"}]},
        {"reply": "It is on the list."}
    ])");
    testing::FakeModelServer server({"--script", script.string()});
    ASSERT_EQ(server.error(), "");
    testing::ScopedEnv env;
    env.set("QV_OLLAMA_BASE_URL", server.base_url());
    env.set("QV_LLM_IDLE_TIMEOUT_MS", "5000");
    testing::write_file(home.data_dir() / "config.json",
                        R"({"llmProvider":"ollama","llmModel":"fake-model"})");
    testing::BackendTree tree(testing::real_bundle_dir());
    testing::AgentHarness harness(/*whole_table=*/true);
    testing::FakeBridge::instance().clear();

    auto project = harness.call("create_project", {{"name", "Demo"}});
    ASSERT_TRUE(project.ok) << project.value;
    auto topic =
        harness.call("create_topic", {{"projectId", project.value["id"]}, {"name", "General"}});
    ASSERT_TRUE(topic.ok) << topic.value;
    const Json where{{"projectId", project.value["id"]}, {"topicId", topic.value["id"]}};
    auto message = [&](const std::string& text) {
        Json args = where;
        args["message"] = text;
        return harness.call("send_agent_message", args);
    };

    auto listed = message("What are my tasks?");
    ASSERT_TRUE(listed.ok) << listed.value;
    EXPECT_EQ(listed.value["response"], "You have no tasks.");
    EXPECT_EQ(listed.value["needsConfirmation"], nullptr);
    EXPECT_EQ(listed.value["steps"][1]["type"], "tool_call");
    EXPECT_EQ(listed.value["steps"][1]["content"], "tasks_list");

    auto asked = message("Add a task: Buy milk");
    ASSERT_TRUE(asked.ok) << asked.value;
    const Json ask = asked.value["needsConfirmation"];
    ASSERT_TRUE(ask.is_object()) << asked.value;
    EXPECT_EQ(ask["toolName"], "task_create");
    EXPECT_EQ(ask["params"], Json({{"title", "Buy milk"}}));
    ASSERT_TRUE(testing::FakeBridge::instance().wait_for(2));
    const auto notices = testing::FakeBridge::instance().notices();
    EXPECT_EQ(notices[0].path, "/admin/notify-history-updated");
    EXPECT_EQ(notices[1].path, "/admin/broadcast-confirm-required");
    EXPECT_EQ(notices[1].body["nonce"], ask["nonce"]);
    EXPECT_EQ(notices[1].body["toolName"], "task_create");

    auto tasks = [&] {
        return harness.call("tool_call_proxy", {{"name", "tasks_list"}, {"params", "{}"}});
    };
    EXPECT_EQ(tasks().value, Json::array()) << "nothing is made before the approval";
    Json approval = ask["params"];
    approval["_nonce"] = ask["nonce"];
    const Json approve{{"name", "task_create"}, {"params", approval.dump()}};
    auto made = harness.call("tool_call_proxy", approve);
    ASSERT_TRUE(made.ok) << made.value;
    EXPECT_EQ(made.value["title"], "Buy milk");
    auto again = harness.call("tool_call_proxy", approve);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value, "This action was already approved; it is not run again");
    ASSERT_EQ(tasks().value.size(), 1u);

    auto next = message("Is it there?");
    ASSERT_TRUE(next.ok) << next.value;
    EXPECT_EQ(next.value["response"], "It is on the list.");
    auto history = harness.call("get_history", where);
    ASSERT_TRUE(history.ok) << history.value;
    bool result_kept = false;
    for (const auto& m : history.value)
        if (m["role"] == "tool_result" &&
            m["content"].get<std::string>().find(made.value["id"].get<std::string>()) !=
                std::string::npos)
            result_kept = true;
    EXPECT_TRUE(result_kept) << history.value;
}

}  // namespace
}  // namespace qv
