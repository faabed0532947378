// The conversation commands and the plain agent message against a stand-in
// backend whose one-shot reply each case chooses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/agents_support.hpp"
#include "agents/conversation.hpp"
#include "backend/backend_fixtures.hpp"
#include "backend/bridge_admin.hpp"
#include "backend/bridge_notice.hpp"
#include "exit_cleanup/exit_cleanup.hpp"

namespace qv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Member order matters here: the sandbox sets the environment before the harness builds the
// application, pids_ refers into the sandbox, and the harness is destroyed before either.
class ConversationTest : public ::testing::Test {
  protected:
    void SetUp() override { sandbox_.env().set("FAKE_ARGS_FILE", (pids_ / "args.json").string()); }

    // The two variables last only for this call. That is enough because call() blocks until the
    // answer or its time limit; later calls in the same test get the default echo reply.
    testing::Reply with_reply(const std::string& reply, const std::string& command, Json args) {
        testing::ScopedEnv env({{"FAKE_ONESHOT", "reply"}, {"FAKE_REPLY", reply}});
        return harness_.call(command, std::move(args));
    }

    testing::TempHome home_;
    testing::BackendTree tree_{testing::fake_backend_script()};
    testing::AgentSandbox sandbox_;
    const fs::path& pids_ = sandbox_.pids();
    testing::AgentHarness harness_;
};

Json topic() {
    return {{"projectId", "p"}, {"topicId", "t"}};
}

// The commands do not agree on what counts as success. startup_init and send_message go by usable
// data even when `success` is false, while delete_topic goes by `success` and then ignores
// `error`. get_history prefers agentMessages unless that list is empty, and turns a pair such as
// ["assistant","b"] into an object with role and content.
TEST_F(ConversationTest, RepliesAreReadAsEachCommandSays) {
    struct Case {
        std::string command;
        std::string reply;
        bool ok;
        Json value;
    };
    Json with_message = topic();
    with_message["message"] = "hello";
    const std::string p = "Failed to parse response: ";
    // The columns count characters from 1 up to where the parser noticed the problem. In
    // {"data":{}} the missing `success` shows at the closing brace, column 11; a field missing
    // inside `data` is reported at the inner closing brace, such as column 43 of a 44-character
    // reply.
    const std::vector<Case> cases = {
        {"startup_init", R"({"success":false,"data":{"projects":[1]}})", true,
         Json::parse(R"({"projects":[1]})")},
        {"startup_init", R"({"success":true,"data":null})", false, "Unknown error"},
        {"startup_init", R"({"data":{}})", false,
         "Failed to parse startup-batch response: missing field `success` at line 1 column 11"},
        {"startup_init", R"({"success":true,"data":{}} x)", false,
         "Failed to parse startup-batch response: trailing characters at line 1 column 28"},
        {"get_history",
         R"({"success":true,"data":{"messages":[{"role":"user","content":"a"},["assistant","b"]],"agentMessages":[]}})",
         true,
         Json::parse(R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"}])")},
        {"get_history", R"({"success":true,"data":{"messages":[],"agentMessages":[{"x":1},"y"]}})",
         true, Json::parse(R"([{"x":1},"y"])")},
        {"get_history", R"({"success":true,"data":{"agentMessages":[]}})", false,
         p + "missing field `messages` at line 1 column 43"},
        {"get_history", R"({"success":false,"error":"No such topic"})", false, "No such topic"},
        {"send_message", R"({"success":false,"data":{"response":"hi there"}})", true, "hi there"},
        {"send_message", R"({"success":true,"data":{"text":"x"}})", false,
         p + "missing field `response` at line 1 column 35"},
        {"delete_topic", R"({"success":true,"error":"ignored"})", true, nullptr},
        {"delete_topic", R"({"success":false})", false, "Unknown error"},
        {"delete_topic", R"({"success":false,"data":1,"error":"Topic is busy"})", false,
         "Topic is busy"},
        {"delete_topic", R"({"error":"x"})", false,
         p + "missing field `success` at line 1 column 13"},
    };
    // Each case is a separate call, and the command and reply are printed so that a failure names
    // its row.
    for (const auto& c : cases) {
        auto r =
            with_reply(c.reply, c.command, c.command == "send_message" ? with_message : topic());
        EXPECT_EQ(r.ok, c.ok) << c.command << " " << c.reply;
        EXPECT_EQ(r.value, c.value) << c.command << " " << c.reply;
    }
}

TEST_F(ConversationTest, HistoryKeepsTheLastTwoHundredLogEntriesOnly) {
    // 200 entries sit exactly on the limit and come back whole; 250 lose their oldest 50.
    for (std::size_t n : {200u, 250u}) {
        agents::Session s;
        // The list is optional and must be created before anything is pushed into it.
        s.agent_messages.emplace();
        for (std::size_t i = 1; i <= n; ++i) s.agent_messages->push_back(Json(i));
        Json out = agents::history_entries(s);
        ASSERT_EQ(out.size(), 200u);
        // For 250 entries the first one kept is 250 - 199 = 51, and for 200 it is 1.
        EXPECT_EQ(out.front(), n - 199);
        EXPECT_EQ(out.back(), n);
    }
    // Without an agent list the plain messages are used, and the limit does not apply to them.
    agents::Session plain;
    plain.messages.assign(1000, agents::Message{"user", "x"});
    EXPECT_EQ(agents::history_entries(plain).size(), 1000u);
}

TEST_F(ConversationTest, ArgumentsReachTheBackendInOrder) {
    Json args = topic();
    args["message"] = std::string(2500, 'm');
    auto r = harness_.call("send_message", args);  // the echo reply has no `response`
    EXPECT_FALSE(r.ok);
    // The arguments were recorded before the reply was judged, so the failed call still leaves
    // them to read.
    Json seen = Json::parse(testing::read_file(pids_ / "args.json"));
    EXPECT_EQ(seen["args"][0], "send-message");
    EXPECT_EQ(seen["args"][1], "p");
    // Index 3 is the message, after the command, project and topic. `resolved` holds the text as
    // the backend read it, together with the file it came from.
    EXPECT_EQ(seen["resolved"][3]["text"], std::string(2500, 'm')) << "the whole message arrives";
    // The staging file must be gone by the time the call has answered.
    EXPECT_FALSE(fs::exists(seen["resolved"][3]["file"].get<std::string>()));

    EXPECT_EQ(harness_.call("get_history", {{"projectId", "p"}}).value,
              "invalid args `topicId` for command `get_history`: command get_history missing "
              "required key topicId");
}

TEST_F(ConversationTest, PlainAgentMessageDecodesTheReplyAndNotifiesOnce) {
    struct Case {
        std::string reply;
        bool ok;
        std::string text;
        std::string notice;
    };
    const std::vector<Case> cases = {
        {R"({"success":true,"data":{"response":"done","steps":[],"finished":true}})", true, "done",
         "/admin/notify-history-updated"},
        {R"({"success":true,"data":{"response":"ok?","steps":[],"finished":false,"needsConfirmation":{"toolName":"x"}}})",
         true, "ok?", "/admin/broadcast-confirm-required"},
        {R"({"success":false,"error":"No model configured"})", false, "No model configured", ""},
        {R"({"success":true,"data":{"steps":[]}})", false,
         "Failed to parse response: missing field `response` at line 1 column 35", ""},
    };
    for (const auto& c : cases) {
        // Notices pile up across calls, so each case starts from an empty list and counts only its
        // own.
        testing::FakeBridge::instance().clear();
        auto r = with_reply(c.reply, "send_agent_message",
                            {{"projectId", "p"}, {"topicId", "t"}, {"message", "m"}});
        EXPECT_EQ(r.ok, c.ok) << c.reply;
        // A success answers an object that holds the response, while a failure answers the error
        // text itself.
        EXPECT_EQ(c.ok ? r.value["response"] : r.value, c.text) << c.reply;
        if (!c.notice.empty()) {
            ASSERT_TRUE(testing::FakeBridge::instance().wait_for(1));
        }
        // wait_for(1) returns on the first notice, so the pause gives a wrong second one time to
        // arrive. For the failing cases it is the only wait before the count must be 0.
        std::this_thread::sleep_for(200ms);
        auto notices = testing::FakeBridge::instance().notices();
        ASSERT_EQ(notices.size(), c.notice.empty() ? 0u : 1u) << c.reply;
        if (!c.notice.empty()) {
            // A reply that needs confirmation sends the confirmation notice in place of the
            // history one, not both.
            EXPECT_EQ(notices[0].path, c.notice);
        }
    }
    // Seven texts, the last three empty without a working folder.
    auto r =
        harness_.call("send_agent_message",
                      {{"projectId", "p"}, {"topicId", "t"}, {"message", std::string(2001, 'z')}});
    // Only the recorded arguments matter for this call, so its reply is not checked.
    Json seen = Json::parse(testing::read_file(pids_ / "args.json"));
    EXPECT_EQ(seen["args"].size(), 7u);
    EXPECT_EQ(seen["args"][0], "send-agent-message");
    EXPECT_EQ(seen["args"][4], "");
    EXPECT_EQ(seen["args"][6], "");
    EXPECT_EQ(seen["resolved"][3]["text"], std::string(2001, 'z'));
    EXPECT_FALSE(fs::exists(seen["resolved"][3]["file"].get<std::string>()));

    // The flag is global to the program. It is put back before the check below, so later tests do
    // not see a program that is closing.
    exit_cleanup::SHUTTING_DOWN.store(true);
    auto closing = harness_.call("send_agent_message",
                                 {{"projectId", "p"}, {"topicId", "t"}, {"message", "m"}});
    exit_cleanup::SHUTTING_DOWN.store(false);
    EXPECT_EQ(closing.value, "Application is shutting down");
}

}  // namespace
}  // namespace qv
