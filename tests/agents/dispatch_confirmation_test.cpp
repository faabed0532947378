// A roster agent's change waits for the person: the dispatch answers the
// words of the change, the page hears the waiting action beside it, and its
// approval within the same run of the program makes the change once; the
// nonce never reaches the agent's text or history.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/agents_support.hpp"
#include "backend/backend_fixtures.hpp"
#include "tools/support/fake_model_server.hpp"
#include "tools/support/test_env.hpp"

namespace qv {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The locals are destroyed in reverse order, so the harness goes first, while the backend tree,
// the model server and the folders it used are still there.
TEST(DispatchConfirmation, ADispatchedChangeWaitsForApprovalAndRunsOnce) {
    if (!testing::bundle_packages_installed())
        GTEST_SKIP() << "the bundle's packages are missing";
    testing::TempHome home;
    testing::AgentSandbox sandbox;
    const auto script = home.path() / "script.json";
    // The model's script is one turn that asks for a tool. `arguments` is itself JSON text inside
    // a string, hence the escaped quotes.
    testing::write_file(script, R"([
        {"toolCalls": [{"name": "task_create", "arguments": "{\"title\":\"Call the printer\"}"}]}
    ])");
    testing::FakeModelServer server({"--script", script.string()});
    // The server must be up before its address goes into the environment on the next lines.
    ASSERT_EQ(server.error(), "");
    testing::ScopedEnv env;
    env.set("QV_OLLAMA_BASE_URL", server.base_url());
    // The provider settings are written before the application is built and before any backend run
    // can read them.
    testing::write_file(home.data_dir() / "config.json",
                        R"({"llmProvider":"ollama","llmModel":"fake-model"})");
    testing::BackendTree tree(testing::real_bundle_dir());
    // The whole table is needed because the test goes through tool_call_proxy as well as the agent
    // commands.
    testing::AgentHarness harness(/*whole_table=*/true);

    const Json request = {{"name", "Clerk"},
                          {"model", "fake-model"},
                          {"persona", "Keeps the lists."},
                          {"provider", "ollama"},
                          {"allowedTools", {"tasks"}}};
    auto created = harness.call("agent_create", {{"request", request}});
    ASSERT_TRUE(created.ok) << created.value;
    const std::string id = created.value["id"];

    auto r = harness.call("agent_dispatch",
                          {{"agentId", id}, {"task", "Remind me to call the printer"}});
    ASSERT_TRUE(r.ok) << r.value;
    const std::string answer = r.value;
    EXPECT_NE(answer.find("Call the printer"), std::string::npos) << answer;
    EXPECT_NE(answer.find("waits for your approval"), std::string::npos) << answer;
    // Collecting every such event, rather than stopping at the first, lets the test prove that the
    // person is asked exactly once.
    std::vector<Json> asked;
    for (const auto& [name, payload] : harness.events())
        if (name == "agent-dispatch-confirmation") asked.push_back(payload);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["agentId"], id);
    EXPECT_TRUE(asked[0]["dispatchId"].is_string()) << asked[0];
    const Json waiting = asked[0]["confirmation"];
    EXPECT_EQ(waiting["toolName"], "task_create");
    // The page gets the parameters as an object, although the model sent them as text.
    EXPECT_EQ(waiting["params"], Json({{"title", "Call the printer"}}));
    ASSERT_TRUE(waiting["nonce"].is_string());
    const std::string nonce = waiting["nonce"];
    // The page alone receives the nonce; the answer carries only the wording of the change.
    EXPECT_EQ(answer.find(nonce), std::string::npos);

    // Reads the list through the same proxy as the approval, so it shows what was really stored at
    // that moment.
    auto tasks = [&] {
        return harness.call("tool_call_proxy", {{"name", "tasks_list"}, {"params", "{}"}});
    };
    EXPECT_EQ(tasks().value, Json::array()) << "nothing is made before the approval";
    // An approval is the waiting parameters plus the nonce under `_nonce`, passed as a JSON
    // string.
    Json approval = waiting["params"];
    approval["_nonce"] = nonce;
    auto approved =
        harness.call("tool_call_proxy", {{"name", "task_create"}, {"params", approval.dump()}});
    ASSERT_TRUE(approved.ok) << approved.value;
    EXPECT_EQ(approved.value["title"], "Call the printer");
    // Sending the identical approval again must be refused: a nonce is good for one run.
    auto again =
        harness.call("tool_call_proxy", {{"name", "task_create"}, {"params", approval.dump()}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value, "This action was already approved; it is not run again");
    const Json listed = tasks().value;
    // One entry shows that neither the dispatch nor the second approval made a task of its own.
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["title"], "Call the printer");
    auto history = harness.call("agent_history", {{"agentId", id}});
    // The history must have been read successfully, or the missing nonce below would prove
    // nothing.
    ASSERT_TRUE(history.ok) << history.value;
    EXPECT_EQ(history.value.dump().find(nonce), std::string::npos);
}

}  // namespace
}  // namespace qv
