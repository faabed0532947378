// An agent's tools through the whole road: the program's command table, the
// real bundle and the fake model server answering with scripted tool calls.
// A change waits for confirmation, the bridge hears of it, and the approval
// through tool_call_proxy runs it exactly once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/agents_support.hpp"
#include "backend/backend_fixtures.hpp"
#include "tools/support/fake_model_server.hpp"
#include "tools/support/fake_reply.hpp"
#include "tools/support/test_env.hpp"

namespace qv {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(ToolConfirmationEndToEnd, AChangeWaitsForApprovalAndRunsOnceThroughTheProxy) {
    if (!testing::bundle_packages_installed())
        GTEST_SKIP() << "the bundle's packages are missing";
    testing::TempHome home;
    testing::AgentSandbox sandbox;
    const auto script = home.path() / "script.json";
    // The entries are used up in order. The first question takes two, the call and the reply after
    // its result. The second takes just the third, because a waiting change ends the run. The last
    // entry is left for the question after the approval.
    testing::write_file(script, R"([
        {"toolCalls": [{"name": "tasks_list", "arguments": "{}"}]},
        {"reply": "You have no tasks."},
        {"toolCalls": [{"name": "task_create", "arguments": "{\"title\":\"Buy milk\"}"}]},
        {"reply": "It is on the list."}
    ])");
    // Must be running before the variables below are set, since its address is known from then on.
    testing::FakeModelServer server({"--script", script.string()});
    ASSERT_EQ(server.error(), "");
    testing::ScopedEnv env;
    env.set("QV_OLLAMA_BASE_URL", server.base_url());
    env.set("QV_LLM_IDLE_TIMEOUT_MS", "5000");
    testing::write_file(home.data_dir() / "config.json",
                        R"({"llmProvider":"ollama","llmModel":"fake-model"})");
    testing::BackendTree tree(testing::real_bundle_dir());
    // The whole table is needed because the test also creates a project and a topic, calls tools
    // and reads the history.
    testing::AgentHarness harness(/*whole_table=*/true);
    testing::FakeBridge::instance().clear();

    auto project = harness.call("create_project", {{"name", "Demo"}});
    ASSERT_TRUE(project.ok) << project.value;
    auto topic =
        harness.call("create_topic", {{"projectId", project.value["id"]}, {"name", "General"}});
    ASSERT_TRUE(topic.ok) << topic.value;
    const Json where{{"projectId", project.value["id"]}, {"topicId", topic.value["id"]}};
    // Works on a copy of `where`, which is used again unchanged for the history.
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
    // One notice for each of the two runs since the bridge was cleared. The second run asks for
    // confirmation and so sends that notice in place of the history one.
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
    // An approval is the same call again with the nonce added to its parameters. They travel as
    // JSON text inside the arguments, hence the dump.
    Json approval = ask["params"];
    approval["_nonce"] = ask["nonce"];
    const Json approve{{"name", "task_create"}, {"params", approval.dump()}};
    auto made = harness.call("tool_call_proxy", approve);
    ASSERT_TRUE(made.ok) << made.value;
    EXPECT_EQ(made.value["title"], "Buy milk");
    // The very same arguments a second time: the nonce is used up, so the call is refused, and the
    // list below still has one task.
    auto again = harness.call("tool_call_proxy", approve);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value, "This action was already approved; it is not run again");
    ASSERT_EQ(tasks().value.size(), 1u);

    auto next = message("Is it there?");
    ASSERT_TRUE(next.ok) << next.value;
    EXPECT_EQ(next.value["response"], "It is on the list.");
    auto history = harness.call("get_history", where);
    ASSERT_TRUE(history.ok) << history.value;
    // The result of the approved call must also be in the conversation. The new task's id is
    // searched for as a piece of text, since the content of a history entry is a string.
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

namespace qv {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The bundle's packages, a home with the model server of `provider` set, and
// a conversation on the program's whole command table.
struct Conversation {
    // The members are complete before this body runs, so the variables and the configuration are
    // written after the harness exists but before its first command. The checks are EXPECT because
    // a fatal assertion cannot be used in a constructor.
    explicit Conversation(const std::string& provider, const std::string& base_url) {
        // Both addresses lead to the one fake server; the configuration file below decides which
        // family is spoken.
        env.set("QV_OLLAMA_BASE_URL", base_url);
        env.set("QV_ANTHROPIC_BASE_URL", base_url);
        env.set("ANTHROPIC_API_KEY", "ak-test");
        env.set("QV_LLM_IDLE_TIMEOUT_MS", "5000");
        testing::write_file(home.data_dir() / "config.json",
                            Json{{"llmProvider", provider}, {"llmModel", "fake-model"}}.dump());
        testing::FakeBridge::instance().clear();
        auto project = harness.call("create_project", {{"name", "Demo"}});
        EXPECT_TRUE(project.ok) << project.value;
        auto topic =
            harness.call("create_topic", {{"projectId", project.value["id"]}, {"name", "General"}});
        EXPECT_TRUE(topic.ok) << topic.value;
        where = {{"projectId", project.value["id"]}, {"topicId", topic.value["id"]}};
    }
    testing::Reply say(const std::string& text) {
        Json args = where;
        args["message"] = text;
        return harness.call("send_agent_message_stream", args);
    }
    testing::Reply proxy(const std::string& name, const Json& params) {
        return harness.call("tool_call_proxy", {{"name", name}, {"params", params.dump()}});
    }
    // The tool's list of open questions for this topic. Should the call fail, this is the error
    // text instead, and the size checks of the tests do not hold.
    Json waiting() { return proxy("pending_confirmations", where).value; }
    // Turns a question into the arguments of its approval. It is static and needs nothing but the
    // question, so a later start of the program can be given the same approval.
    static Json approval(const Json& ask) {
        Json params = ask["params"];
        params["_nonce"] = ask["nonce"];
        return {{"name", ask["toolName"]}, {"params", params.dump()}};
    }

    // The order matters: the home and the sandbox are in place before the tree and the harness,
    // and are taken down after them.
    testing::TempHome home;
    testing::AgentSandbox sandbox;
    testing::ScopedEnv env;
    testing::BackendTree tree{testing::real_bundle_dir()};
    testing::AgentHarness harness{/*whole_table=*/true};
    Json where;
};

// How the fake answers its next request.
void queue(const testing::FakeModelServer& server, const Json& answer) {
    // Posts the answer from a small node program, which exits with 0 if the server accepted it.
    // With `-e`, the first extra argument is `process.argv[1]`. The assertion leaves this function
    // but not the calling test, which goes on with a failure noted.
    auto r =
        testing::run_program({"node", "-e",
                              "fetch(process.argv[1], {method: 'POST', body: process.argv[2]})"
                              ".then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1))",
                              server.origin() + "/admin/next", answer.dump()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

bool have_bundle_packages() {
    return testing::bundle_packages_installed();
}

TEST(ToolConfirmationEndToEnd, BothChangesOfOneAnswerWaitInWordsAndEachIsApprovedInEachFamily) {
    if (!have_bundle_packages()) GTEST_SKIP() << "the bundle's packages are missing";
    // Every round has its own server and home, so no task or question carries over to the other
    // family.
    for (const std::string provider : {"ollama", "anthropic"}) {
        SCOPED_TRACE(provider);
        testing::FakeModelServer server;
        ASSERT_EQ(server.error(), "");
        Conversation c(provider, server.base_url());
        auto rent = c.proxy("task_create", {{"title", "Pay rent"}, {"dueDate", "2025-07-01"}});
        ASSERT_TRUE(rent.ok) << rent.value;  // a change the page asks itself needs no nonce
        // One answer with two calls. The arguments of a call are JSON text, and the delete names
        // its task by id alone.
        queue(
            server,
            Json{{"toolCalls",
                  Json::array({{{"name", "task_create"}, {"arguments", R"({"title":"Buy milk"})"}},
                               {{"name", "task_delete"},
                                {"arguments", Json{{"id", rent.value["id"]}}.dump()}}})}});
        auto asked = c.say("Add Buy milk and drop the rent task");
        ASSERT_TRUE(asked.ok) << asked.value;
        const Json asks = c.waiting();
        // The questions come in the order of the calls. The delete's summary shows title and due
        // date although the call held just an id, so they were looked up from the task.
        ASSERT_EQ(asks.size(), 2u) << asks;
        EXPECT_EQ(asks[0]["summary"], "Create the task “Buy milk”");
        EXPECT_EQ(asks[1]["summary"], "Delete the task “Pay rent” (due 2025-07-01)");
        // The reply has room for one question and carries the first; the second is found through
        // the list of waiting ones.
        EXPECT_EQ(asked.value["needsConfirmation"]["nonce"], asks[0]["nonce"]);

        // Approves the second question first, to show that the two do not depend on each other's
        // order.
        auto deleted = c.harness.call("tool_call_proxy", Conversation::approval(asks[1]));
        ASSERT_TRUE(deleted.ok) << deleted.value;
        EXPECT_EQ(c.waiting().size(), 1u) << "the other still waits";
        auto made = c.harness.call("tool_call_proxy", Conversation::approval(asks[0]));
        ASSERT_TRUE(made.ok) << made.value;
        auto tasks = c.proxy("tasks_list", Json::object()).value;
        // One task was there, one was deleted and one was made: 1 - 1 + 1 = 1.
        ASSERT_EQ(tasks.size(), 1u) << tasks;
        EXPECT_EQ(tasks[0]["title"], "Buy milk");
        EXPECT_EQ(c.waiting(), Json::array());
        const std::string sent = testing::fetch_text(server.origin() + "/admin/requests").out;
        // Shows that the log really holds the conversation; with an empty one the search for
        // nonces below would pass without proving anything.
        ASSERT_NE(sent.find("Buy milk"), std::string::npos) << sent;
        for (const auto& a : asks)
            EXPECT_EQ(sent.find(a["nonce"].get<std::string>()), std::string::npos)
                << "no nonce reaches the model";
    }
}

TEST(ToolConfirmationEndToEnd, AnOldNonceIsRefusedAfterANewMessageAndAfterARestart) {
    if (!have_bundle_packages()) GTEST_SKIP() << "the bundle's packages are missing";
    testing::FakeModelServer server;
    ASSERT_EQ(server.error(), "");
    Conversation c("ollama", server.base_url());
    // Has the model ask for a reminder and returns the question. A failure is noted with EXPECT,
    // because a fatal assertion cannot leave a function that returns a value.
    auto ask = [&](const std::string& title) {
        queue(server,
              Json{{"toolCalls", Json::array({{{"name", "todo_create"},
                                               {"arguments", Json{{"title", title}}.dump()}}})}});
        auto asked = c.say("Remind me: " + title);
        EXPECT_TRUE(asked.ok) << asked.value;
        return asked.value["needsConfirmation"];
    };
    const Json first = ask("Call Ann");
    ASSERT_TRUE(first.is_object());
    // Any further message in the topic is enough to withdraw the question; it need not mention it.
    ASSERT_TRUE(c.say("Forget it").ok);
    auto refused = c.harness.call("tool_call_proxy", Conversation::approval(first));
    EXPECT_FALSE(refused.ok);
    // `rfind` from position 0 gives 0 when the text begins this way, so whatever follows the
    // stated reason is left open.
    EXPECT_EQ(refused.value.get<std::string>().rfind("This action no longer waits for approval: a "
                                                     "newer message was sent in its conversation",
                                                     0),
              0u)
        << refused.value;

    const Json second = ask("Water plants");
    // One and not two: the first question was dropped by the message after it.
    ASSERT_EQ(c.waiting().size(), 1u);
    // qv-invoke is another start of the program, with the same profile.
    auto later = testing::invoke_all(
        {{"tool_call_proxy", {{"name", "pending_confirmations"}, {"params", c.where.dump()}}},
         {"tool_call_proxy", Conversation::approval(second)}});
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0], Json({{"ok", Json::array()}})) << "nothing of the earlier start is offered";
    // With no `err` in the answer this searches an empty string, finds nothing and fails, so an
    // approval that went through would be noticed.
    EXPECT_NE(later[1].value("err", "").find("the program was restarted since it was asked"),
              std::string::npos)
        << later[1];
    // Asked in the program start that is still running here: both the withdrawn and the outdated
    // approval left the list empty.
    EXPECT_EQ(c.proxy("todos_list", Json::object()).value, Json::array()) << "neither was made";
}

}  // namespace
}  // namespace qv
