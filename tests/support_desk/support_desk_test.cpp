// The four backend commands of the support desk through the router against
// the recording fake, and the speech and dictation checks that come before
// any work.
#include <gtest/gtest.h>

#include "backend/child_env.hpp"
#include "roster/images.hpp"
#include "support_desk/support_desk.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv::support_desk {
// Declared outside the unnamed namespace below, as inside it the name would mean a different
// function with internal linkage. The fixture passes its address on, so the name, namespace and
// signature must match the definition or the test does not link.
void register_commands(router::CommandTable& t);
namespace {

using nlohmann::json;

// The count is of copies, not of bytes: a three-byte character repeated 7000 times gives 21,000
// bytes. A count of zero gives an empty string.
std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

class SupportDesk : public testing::FakeReplyTest {
  protected:
    SupportDesk() : FakeReplyTest(&register_commands) {}

    // A refusal carries the bare sentence as a JSON string, with no object around it, so the whole
    // value is compared. Neither check stops the test, which lets the loops go through their
    // remaining rows.
    void expect_refused(const Answer& a, const std::string& sentence) {
        EXPECT_FALSE(a.ok) << a.value;
        EXPECT_EQ(a.value, json(sentence));
    }
};

TEST(SupportDeskVersion, TheBuildsOneVersion) {
    // The constant and the macro are checked apart, since the commands' third argument below is
    // compared with the same literal.
    EXPECT_EQ(kAppVersion, "0.5.3");
    EXPECT_EQ(std::string(QV_APP_VERSION), "0.5.3");
}

TEST_F(SupportDesk, EachCommandRunsItsOperationWithTheVersion) {
    // A provider key for backend runs: one-shot runs get it, helpers do not.
    backend::set_env_step(backend::EnvStep::ProviderKeys, [](platform::EnvList& env, backend::ChildKind kind) {
        // The key is added for the one-shot kind and withheld from helpers, so the keys logged by
        // the fake tell which kind of child each command started.
        if (kind != backend::ChildKind::Helper) env.push_back("OPENAI_API_KEY=sk-test");
    });
    reply_with(R"({"success":true,"data":{"id":"q1"}})");
    // The feedback rows show that the text is forwarded as it came: outer spaces stay, and an
    // empty string still starts a run. The history row passes an argument the command does not
    // use, which must neither fail the call nor reach the child.
    const struct {
        std::string command;
        json args;
        std::string operation;
        std::string text;
        bool helper;
    } cases[] = {
        {"support_desk_ask", {{"questionJson", R"({"question":"How?"})"}}, "support-desk-ask", R"({"question":"How?"})", false},
        {"support_desk_history", {{"ignored", 1}}, "support-desk-history", "", true},
        {"support_desk_feedback", {{"feedbackJson", "  not trimmed "}}, "support-desk-feedback", "  not trimmed ", true},
        {"support_desk_feedback", {{"feedbackJson", ""}}, "support-desk-feedback", "", true},
        {"support_desk_insights", json::object(), "support-desk-insights", "", true},
    };
    for (const auto& c : cases) {
        // Removing the log leaves only this row's run in requests(), which the count of one below
        // depends on. Removing a file that does not exist is no error, so the first row needs no
        // special case.
        std::filesystem::remove(testing::fake_reply_dir() / "log.jsonl");
        auto a = call(c.command, c.args);
        ASSERT_TRUE(a.ok) << c.command << ": " << a.value;
        EXPECT_EQ(a.value, json::parse(R"({"success":true,"data":{"id":"q1"}})"));
        auto reqs = requests();
        ASSERT_EQ(reqs.size(), 1u) << c.command;
        EXPECT_EQ(reqs[0].mode, "oneshot");
        // The order is operation, text, version. A command without text still sends an empty
        // string in the middle, which keeps the version in third place.
        EXPECT_EQ(reqs[0].args, json({c.operation, c.text, "0.5.3"})) << c.command;
        // Both kinds log the mode oneshot, so the heap limit and the keys are what tell them
        // apart: a helper runs with the limit and without keys, the question without the limit and
        // with the provider key.
        if (c.helper) {
            EXPECT_EQ(reqs[0].line["execArgv"], json({"--max-old-space-size=256"})) << c.command;
            EXPECT_EQ(reqs[0].line["keys"], json::array()) << c.command;
        } else {
            EXPECT_EQ(reqs[0].line["execArgv"], json::array());
            EXPECT_EQ(reqs[0].line["keys"], json({"OPENAI_API_KEY"}));
        }
    }
    // Cleared so that the test key is not added to the runs of later tests.
    backend::set_env_step(backend::EnvStep::ProviderKeys, nullptr);
}

TEST_F(SupportDesk, RepliesComeBackUnchangedWhateverTheirType) {
    const char* commands[] = {"support_desk_ask", "support_desk_history", "support_desk_feedback",
                              "support_desk_insights"};
    // One set of arguments serves all four commands: the question and the feedback each find their
    // own key, and history and insights need neither.
    const json args = {{"questionJson", "{}"}, {"feedbackJson", "{}"}};
    for (const char* reply : {"null", " 42 \n", "[1,\"two\",{}]", R"({"success":false,"error":"No model"})",
                              "\"text\""}) {
        reply_with(reply);
        for (const char* command : commands) {
            auto a = call(command, args);
            EXPECT_TRUE(a.ok) << command << " " << reply << ": " << a.value;
            // The reply is compared as a parsed document, so the blanks and newline around 42 do
            // not count. The reply with success false is also an ok answer: the envelope is passed
            // on, not judged.
            EXPECT_EQ(a.value, json::parse(reply)) << command;
        }
    }
}

TEST_F(SupportDesk, UnreadableAndFailedRuns) {
    const json args = {{"questionJson", "{}"}, {"feedbackJson", "{}"}};
    const struct {
        std::string command;
        std::string unreadable;
    } rows[] = {
        {"support_desk_ask", "Could not read the support answer"},
        {"support_desk_history", "Could not read Support Desk history"},
        {"support_desk_feedback", "Could not save support feedback"},
        {"support_desk_insights", "Could not read support insights"},
    };
    // Four ways to be unreadable: no JSON at all, text after a complete document, two documents in
    // a row, and a document cut short. A readable beginning is not enough; the whole output has to
    // be one document.
    for (const char* reply : {"not json", "{\"a\":1} trailing", "{\"a\":1}{}", "{"}) {
        reply_with(reply);
        for (const auto& r : rows) expect_refused(call(r.command, args), r.unreadable);
    }
    // Empty output: unreadable for the one-shot run, already a failure of the helper.
    reply_with("");
    expect_refused(call("support_desk_ask", args), "Could not read the support answer");
    for (const char* helper : {"support_desk_history", "support_desk_feedback", "support_desk_insights"})
        expect_refused(call(helper, args), "Node helper produced no output");
    // A failing run's own sentence reaches the page.
    reply_with("@exit:3 broken");
    // The fake exits with code 3 and prints the rest of the reply. The question's sentence quotes
    // the code and both streams, while the helpers' sentence ends after its colon, so the printed
    // word does not appear there.
    expect_refused(call("support_desk_ask", args), "Node process failed with code 3:\nSTDOUT: broken\nSTDERR: ");
    for (const char* helper : {"support_desk_history", "support_desk_feedback", "support_desk_insights"})
        expect_refused(call(helper, args), "Node helper failed: ");
    // A failing run whose output is still a document is the document.
    reply_with(R"(@exit:1 {"success":false,"error":"x"})");
    // Exit code 1 does not matter here for any of the four commands, since readable output takes
    // precedence over the failure.
    for (const auto& r : rows) EXPECT_EQ(call(r.command, args).value, json({{"success", false}, {"error", "x"}}));
}

TEST_F(SupportDesk, SizeBoundsCountUtf8Bytes) {
    reply_with("{}");
    // The rows sit on both sides of the limits of 20,000 and 1000 bytes. 6666 three-byte
    // characters and two letters make 19,998 + 2 = 20,000 and pass; 7000 such characters are
    // 21,000 bytes and are refused, though far fewer than 20,000 characters. For feedback, 500
    // two-byte characters and one letter make 1001 bytes, one too many, in only 501 characters.
    const struct {
        std::string command;
        std::string key;
        std::string text;
        std::string refusal;  // empty: forwarded
    } cases[] = {
        {"support_desk_ask", "questionJson", std::string(20000, 'q'), ""},
        {"support_desk_ask", "questionJson", std::string(20001, 'q'), "Support question is too long"},
        {"support_desk_ask", "questionJson", repeat("\xE2\x82\xAC", 6666) + "qq", ""},  // 20,000 bytes
        {"support_desk_ask", "questionJson", repeat("\xE2\x82\xAC", 7000), "Support question is too long"},
        {"support_desk_feedback", "feedbackJson", std::string(1000, 'f'), ""},
        {"support_desk_feedback", "feedbackJson", std::string(1001, 'f'), "Support feedback is too long"},
        {"support_desk_feedback", "feedbackJson", repeat("\xC3\xA9", 500) + "f", "Support feedback is too long"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(testing::fake_reply_dir() / "log.jsonl");
        auto a = call(c.command, {{c.key, c.text}});
        if (c.refusal.empty()) {
            EXPECT_TRUE(a.ok) << c.command << " " << c.text.size() << ": " << a.value;
            auto reqs = requests();
            ASSERT_EQ(reqs.size(), 1u);
            // Slot 1 holds the text, between the operation and the version. Comparing it whole
            // shows that a text right at the limit arrives uncut.
            EXPECT_EQ(reqs[0].resolved[1], json(c.text));
        } else {
            expect_refused(a, c.refusal);
            // The log was removed before the call, so an empty list means that the refusal came
            // before any child was started.
            EXPECT_TRUE(requests().empty()) << c.command << " " << c.text.size();
        }
    }
}

TEST_F(SupportDesk, MissingOrIllTypedArgumentsRunNothing) {
    // Covers absent arguments and ones present with the wrong type: an object, a number and a null
    // where a string is required. Null counts as wrong, not as an empty string.
    const struct {
        std::string command;
        json args;
        std::string key;
    } cases[] = {
        {"support_desk_ask", json::object(), "questionJson"},
        {"support_desk_ask", {{"questionJson", json::object()}}, "questionJson"},
        {"support_desk_feedback", {{"feedbackJson", 5}}, "feedbackJson"},
        {"support_desk_speech", {{"text", nullptr}}, "text"},
        {"support_desk_transcribe", json::object(), "pcmBase64"},
    };
    for (const auto& c : cases) {
        auto a = call(c.command, c.args);
        ASSERT_FALSE(a.ok) << c.command;
        const std::string text = a.value.get<std::string>();
        // Only the names of the command and the argument are required in the sentence; its wording
        // is left free.
        EXPECT_NE(text.find(c.command), std::string::npos) << text;
        EXPECT_NE(text.find(c.key), std::string::npos) << text;
    }
    // Nothing removes the log inside the loop, so this one check covers all the rows.
    EXPECT_TRUE(requests().empty());
}

TEST(SupportSpeechText, BlankOrLongerThanAThousandScalarValues) {
    // Length is counted in characters before any trimming: 999 spaces and a letter make 1000 and
    // pass, 1000 spaces and a letter make 1001 and are refused, although only one letter would be
    // left after trimming. Blank includes Unicode spaces, not just the ASCII ones.
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {std::string(1000, 'a'), true},
        {std::string(1001, 'a'), false},
        {repeat("\xF0\x9F\x98\x80", 1000), true},  // 4,000 bytes, 1,000 characters
        {repeat("\xF0\x9F\x98\x80", 1001), false},
        {" \n\t ", false},
        {"\xE3\x80\x80\xC2\xA0", false},  // ideographic and no-break spaces
        {"", false},
        {"  -x  ", true},
        {std::string(999, ' ') + "a", true},
        {std::string(1000, ' ') + "a", false},
    };
    for (const auto& c : cases) {
        auto r = check_speech_text(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text.size();
        if (!r.ok()) {
            // Blank text is refused with the same sentence as text that is too long.
            EXPECT_EQ(r.error(), "Support voice opening is too long");
        }
    }
}

TEST(SupportDictationClip, Base64AndClipBounds) {
    auto b64_of = [](std::size_t bytes) { return roster::base64_encode(std::string(bytes, '\x01')); };
    // Base64 writes four characters for every started group of three bytes. 640,000 bytes fill
    // 213,333 groups and start one more, giving 213,334 × 4 = 853,336 characters, and 640,001 and
    // 640,002 bytes end in that same last group. The text length therefore cannot tell them from
    // the largest allowed clip, and the decoded size has to be checked too.
    ASSERT_EQ(b64_of(640001).size(), 853336u);
    ASSERT_EQ(b64_of(640002).size(), 853336u);
    const std::string too_long = "Record no more than twenty seconds";
    const std::string bad_length = "Record between 0.1 and twenty seconds";
    const std::string invalid = "Invalid dictation audio";
    // Both bounds are accepted: 3200 bytes for 0.1 seconds and 640,000 for twenty, which is 32,000
    // bytes a second. 3201 lies between them but is odd, and is refused. The 853,337 letters are
    // also malformed, yet get the too-long sentence, so the text length is checked before
    // decoding. With - or _ put in, the 3201-byte clip is called invalid, not badly sized, so the
    // alphabet is checked before the clip length.
    const struct {
        std::string text;
        std::string refusal;  // empty: the clip is taken
    } cases[] = {
        {std::string(853337, 'A'), too_long},
        {b64_of(640000), ""},
        {b64_of(3200), ""},
        {b64_of(640001), bad_length},
        {b64_of(640002), bad_length},
        {b64_of(3198), bad_length},
        {b64_of(3199), bad_length},
        {b64_of(3201), bad_length},
        {"", bad_length},
        {b64_of(3200).substr(0, 200) + "\n" + b64_of(3200).substr(200), invalid},
        {b64_of(3200) + "A", invalid},
        {b64_of(3202).substr(0, b64_of(3202).size() - 1), invalid},  // padding missing
        {"-" + b64_of(3201).substr(1), invalid},
        {"_" + b64_of(3201).substr(1), invalid},
    };
    for (const auto& c : cases) {
        auto r = decode_dictation_clip(c.text);
        if (c.refusal.empty()) {
            ASSERT_TRUE(r.ok()) << c.text.size() << ": " << r.error();
            // Encoding the result again must give the same text, which shows that no byte was lost
            // or changed in decoding.
            EXPECT_EQ(roster::base64_encode(*r), c.text);
        } else {
            ASSERT_FALSE(r.ok()) << c.text.size();
            EXPECT_EQ(r.error(), c.refusal) << c.text.size();
        }
    }
}

}  // namespace
}  // namespace qv::support_desk
