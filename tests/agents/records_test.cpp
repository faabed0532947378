// The agent reply records: strict reading in both forms, and the writer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/conversation_records.hpp"

namespace qv::agents {
namespace {

using Json = nlohmann::json;

// Folds both outcomes into one string: the error text, or the marker `<read>` when the text was
// accepted. A check with EXPECT_NE against `<read>` therefore means "refused, whatever the words".
template <class T>
std::string read_error(const std::string& text) {
    auto r = json::from_json_text<T>(text);
    return r ? std::string("<read>") : r.error();
}

TEST(AgentResponseRecord, ReadsTheMinimalObjectAndWritesAllFiveKeys) {
    // The input has a `model` key the record does not know, and no `usage`. The first is passed
    // over and the second reads as empty, which the writer then spells out as null.
    auto r = json::from_json_text<AgentResponse>(
        R"({"model":"x","response":"hi","steps":[],"finished":false,"needsConfirmation":null})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->response, "hi");
    EXPECT_FALSE(r->needs_confirmation);
    EXPECT_FALSE(r->usage);
    EXPECT_EQ(
        agent_response_text(*r),
        R"({"response":"hi","steps":[],"finished":false,"needsConfirmation":null,"usage":null})");
}

TEST(AgentResponseRecord, WritesStepsInOrderWithUtf8Unescaped) {
    AgentResponse r;
    // The two bytes of é must come out as they are, while the quotes and the newline are escaped.
    r.response = "caf\xC3\xA9 \"q\"\n";
    r.finished = true;
    r.steps.push_back({"s1", "tool", "ran", -1, json::OptValue(Json{{"k", 1}})});
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; a timestamp that
    // passed through one would come out as 9007199254740992.
    r.steps.push_back({"s2", "text", "", 9007199254740993, {}});
    r.usage = json::OptValue(Json{{"tokens", 3}});
    EXPECT_EQ(
        agent_response_text(r),
        "{\"response\":\"caf\xC3\xA9 \\\"q\\\"\\n\",\"steps\":["
        R"({"id":"s1","type":"tool","content":"ran","timestamp":-1,"metadata":{"k":1}},)"
        R"({"id":"s2","type":"text","content":"","timestamp":9007199254740993,"metadata":null}],)"
        R"("finished":true,"needsConfirmation":null,"usage":{"tokens":3}})");
}

TEST(AgentResponseRecord, RefusesWhatTheRecordsDoNotAllow) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The columns show when a refusal is raised. `{"finished":true}` has 17 characters, so a
    // missing field is reported at the closing brace, once the whole object is known. The
    // duplicate is reported at column 60, the closing quote of the second `usage`, before its
    // value is read.
    const std::vector<Case> cases = {
        {R"({"response":"a","finished":true,"usage":1})",
         "missing field `steps` at line 1 column 42"},
        {R"({"finished":true})", "missing field `response` at line 1 column 17"},
        {R"({"response":"a","steps":[],"finished":true,"usage":1,"usage":2})",
         "duplicate field `usage` at line 1 column 60"},
        {R"(["a",[],true,null])",
         "invalid length 4, expected struct AgentResponse with 5 elements at line 1 column 18"},
        {R"({"response":"a","steps":[{"id":"1","type":"t","content":"c","timestamp":1.5}],"finished":true})",
         "<any>"},
        {R"({"response":"a","steps":[{"id":"1","type":"t","content":"c","timestamp":"1"}],"finished":true})",
         "<any>"},
        {R"({"response":null,"steps":[],"finished":true})", "<any>"},
        {R"({"response":"a","steps":[],"finished":1})", "<any>"},
        {R"("text")", "<any>"},
        {R"(["a",[],true,null,null,1])", "<any>"},
    };
    for (const auto& c : cases) {
        std::string e = read_error<AgentResponse>(c.text);
        if (c.error == "<any>")
            EXPECT_NE(e, "<read>") << c.text;
        else
            EXPECT_EQ(e, c.error) << c.text;
    }
    // The counterpart of the four-element case: the array form needs its fifth place filled, if
    // only with null, though the object form may leave `usage` out.
    auto five = json::from_json_text<AgentResponse>(R"(["a",[],true,null,null])");
    ASSERT_TRUE(five) << five.error();
    EXPECT_TRUE(five->finished);
}

TEST(SessionRecord, ReadsBothFormsAndNamesWhatIsMissing) {
    auto only_messages = json::from_json_text<Session>(R"({"messages":[]})");
    ASSERT_TRUE(only_messages) << only_messages.error();
    EXPECT_FALSE(only_messages->agent_messages);
    // From the outside in: the session, its `messages`, then one message as role and content. The
    // second place, `agentMessages`, may be left off, unlike the last place of AgentResponse.
    auto one_element = json::from_json_text<Session>(R"([[["user","hi"]]])");
    ASSERT_TRUE(one_element) << one_element.error();
    ASSERT_EQ(one_element->messages.size(), 1u);
    EXPECT_EQ(one_element->messages[0].content, "hi");
    EXPECT_EQ(read_error<Session>(R"({"agentMessages":[]})"),
              "missing field `messages` at line 1 column 20");
    EXPECT_EQ(read_error<Session>("[]"),
              "invalid length 0, expected struct Session with 2 elements at line 1 column 2");
    EXPECT_NE(read_error<Session>(R"({"messages":[{"role":"user","content":null}]})"), "<read>");
    EXPECT_EQ(read_error<ChatResponse>("[]"),
              "invalid length 0, expected struct ChatResponse with 1 element at line 1 column 2");
    EXPECT_EQ(read_error<Message>(R"(["user"])"),
              "invalid length 1, expected struct Message with 2 elements at line 1 column 8");
}

}  // namespace
}  // namespace qv::agents
