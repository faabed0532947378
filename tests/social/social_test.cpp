// The social-post and community commands against the recording fake: the
// vector each call sends, the refusals that send nothing, the booleans and
// the default sentences of a failed reply, and the one staged payload.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "backend/backend_fixtures.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv::scheduler::social {
// Declared in its own nested namespace, where the definition has to be found at link time; the
// fixture below passes it on.
void register_commands(router::CommandTable&);
}

namespace qv {
namespace {

using Json = nlohmann::json;

// Runs these commands against the recording fake. The base class also provides table_, whose size
// one test uses to notice a command without a case.
class SocialTest : public testing::FakeReplyTest {
  protected:
    SocialTest() : FakeReplyTest(scheduler::social::register_commands) {}
};

using testing::missing;
using testing::refusal;

// Gives n characters of two UTF-8 bytes each, so 2n bytes. With it a test can tell a limit in
// bytes from one in characters: two_byte(1000) has 1000 characters but 2000 bytes.
std::string two_byte(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\xc3\xa9";
    return s;
}

// A missing or null filter is sent as "{}", but an empty string is kept as it is. For
// community_post_run_now a missing language or job id becomes an empty element, so the job id
// stays at position 3. Commands without arguments ignore whatever they are given.
TEST_F(SocialTest, EveryCommandSendsItsVectorAsAOneShotRun) {
    const std::string long_row(5000, 'r');
    // command, arguments, vector sent
    const std::vector<std::tuple<std::string, Json, Json>> cases = {
        {"social_posts_list", Json::object(), {"social-posts-list", "{}"}},
        {"social_posts_list", {{"filterJson", nullptr}}, {"social-posts-list", "{}"}},
        {"social_posts_list", {{"filterJson", ""}}, {"social-posts-list", ""}},
        {"social_posts_list", {{"filterJson", R"({"status":"draft"})"}}, {"social-posts-list", R"({"status":"draft"})"}},
        {"social_posts_counts", Json::object(), {"social-posts-counts", "{}"}},
        {"social_posts_counts", {{"filterJson", nullptr}}, {"social-posts-counts", "{}"}},
        {"social_posts_counts", {{"filterJson", ""}}, {"social-posts-counts", ""}},
        {"social_posts_save", {{"rowJson", long_row}}, {"social-posts-save", long_row}},
        {"social_posts_compose", {{"requestJson", "{}"}}, {"social-posts-compose", "{}"}},
        {"social_posts_delete", {{"id", "p1"}}, {"social-posts-delete", "p1"}},
        {"social_posts_cancel", {{"id", ""}}, {"social-posts-cancel", ""}},
        {"social_posts_send_now", {{"id", "p2"}}, {"social-posts-send-now", "p2"}},
        {"social_connections", {{"anything", 1}, {"id", 2}}, {"social-connections"}},
        {"community_post_connections", {{"ignored", true}}, {"community-post-connections"}},
        {"community_post_run_now", {{"configJson", "{}"}}, {"community-post-run-now", "{}", "", ""}},
        {"community_post_run_now", {{"configJson", "{}"}, {"jobId", "j1"}}, {"community-post-run-now", "{}", "", "j1"}},
        {"community_post_run_now", {{"configJson", "c"}, {"languageCode", nullptr}, {"jobId", nullptr}},
         {"community-post-run-now", "c", "", ""}},
        {"community_post_run_now", {{"configJson", long_row}, {"languageCode", "de"}, {"jobId", "j"}},
         {"community-post-run-now", long_row, "de", "j"}},
        {"community_announcement_send", {{"payloadJson", "{}"}}, {"community-announcement-send", "{}"}},
        {"community_announcement_destinations", Json::object(), {"community-announcement-destinations", ""}},
        {"community_announcement_destinations", {{"businessId", "b"}}, {"community-announcement-destinations", "b"}},
    };
    // One reply serves the whole table. Delete, cancel and send-now turn this data into false,
    // which is still a successful call, so only ok is checked here.
    reply_with(R"({"success":true,"data":{"k":[1]}})");
    std::set<std::string> seen;
    for (const auto& [command, args, sent] : cases) {
        clear_log();
        Answer a = call(command, args);
        EXPECT_TRUE(a.ok) << command << " " << args << " -> " << a.value;
        auto got = requests();
        ASSERT_EQ(got.size(), 1u) << command;
        EXPECT_EQ(got[0].args, sent) << command << " " << args;
        EXPECT_EQ(got[0].mode, "oneshot") << command;
        seen.insert(command);
    }
    // The set holds each command name once, however many cases it has. Together with the table
    // size, this makes a newly registered command fail the test until it gets a case and both
    // numbers are raised.
    EXPECT_EQ(seen.size(), 12u) << "every command has a case";
    EXPECT_EQ(table_.size(), 12u);
}

// A missing required argument and one of the wrong type have different sentences. Null counts as a
// wrong type for the required requestJson, although it is accepted for the optional filterJson
// above.
TEST_F(SocialTest, ARefusedArgumentSendsNothing) {
    const std::vector<std::tuple<std::string, Json, std::string>> cases = {
        {"social_posts_counts", {{"filterJson", Json::object()}},
         refusal("social_posts_counts", "filterJson", "invalid type: map, expected a string")},
        {"social_posts_save", Json::object(), missing("social_posts_save", "rowJson")},
        {"social_posts_compose", {{"requestJson", nullptr}},
         refusal("social_posts_compose", "requestJson", "invalid type: null, expected a string")},
        {"social_posts_send_now", Json::object(), missing("social_posts_send_now", "id")},
        {"social_posts_send_now", {{"id", 5}},
         refusal("social_posts_send_now", "id", "invalid type: integer `5`, expected a string")},
        {"social_posts_delete", Json::object(), missing("social_posts_delete", "id")},
        {"community_post_run_now", {{"languageCode", "de"}}, missing("community_post_run_now", "configJson")},
        {"community_post_run_now", {{"configJson", "{}"}, {"languageCode", 3}},
         refusal("community_post_run_now", "languageCode", "invalid type: integer `3`, expected a string")},
        {"community_announcement_send", Json::object(), missing("community_announcement_send", "payloadJson")},
        {"community_announcement_destinations", {{"businessId", true}},
         refusal("community_announcement_destinations", "businessId",
                 "invalid type: boolean `true`, expected a string")},
    };
    for (const auto& [command, args, error] : cases) {
        clear_log();
        Answer a = call(command, args);
        EXPECT_FALSE(a.ok) << command << " " << args;
        EXPECT_EQ(a.value, error) << command << " " << args;
        // The log was cleared before the call, so an empty list proves that the refusal came
        // before any backend run.
        EXPECT_TRUE(requests().empty()) << command;
    }
}

// Only the JSON value true counts: the string "true", the number 1 and an object holding a true
// all give false. The success flag comes first, so a failed reply is an error even when its data
// is true.
TEST_F(SocialTest, DeleteCancelAndSendNowAreTrueOnlyForDataTrue) {
    // reply, ok, answer
    const std::vector<std::tuple<std::string, bool, Json>> cases = {
        {R"({"success":true,"data":true})", true, true},
        {R"({"success":true})", true, false},
        {R"({"success":true,"data":null})", true, false},
        {R"({"success":true,"data":false})", true, false},
        {R"({"success":true,"data":{"success":true}})", true, false},
        {R"({"success":true,"data":"true"})", true, false},
        {R"({"success":true,"data":1})", true, false},
        {R"({"success":false,"error":"Not sent: rate limited"})", false, "Not sent: rate limited"},
        {R"({"success":false,"data":true})", false, "Unknown error"},
    };
    for (const char* command : {"social_posts_delete", "social_posts_cancel", "social_posts_send_now"}) {
        for (const auto& [reply, ok, answer] : cases) {
            reply_with(reply);
            Answer a = call(command, {{"id", "p"}});
            EXPECT_EQ(a.ok, ok) << command << " " << reply;
            EXPECT_EQ(a.value, answer) << command << " " << reply;
        }
    }
}

TEST_F(SocialTest, AFailedReplyWithoutATextGivesTheCommandsOwnSentence) {
    const std::vector<std::pair<std::string, Json>> calls = {
        {"community_post_connections", Json::object()},
        {"community_post_run_now", {{"configJson", "{}"}}},
        {"community_announcement_send", {{"payloadJson", "{}"}}},
        {"community_announcement_destinations", Json::object()},
        {"social_posts_list", Json::object()},
        {"social_connections", Json::object()},
    };
    const std::vector<std::string> sentences = {"Unknown error",
                                                "Unknown error",
                                                "Community announcement failed.",
                                                "Could not resolve announcement destinations.",
                                                "Unknown error",
                                                "Unknown error"};
    // The two lists are matched by index, so a call added to one needs its sentence at the same
    // place in the other.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& [command, args] = calls[i];
        // Three ways to fail without a usable text: no error at all, an error that is not a
        // string, and a reply with no success flag. The last counts as a failed reply here, not as
        // an unreadable one.
        for (const char* reply : {R"({"success":false})", R"({"success":false,"error":{"m":1}})", R"({"data":1})"}) {
            reply_with(reply);
            EXPECT_EQ(call(command, args).value, sentences[i]) << command << " " << reply;
        }
        // A text from the backend takes the place of the command's own sentence.
        reply_with(R"({"success":false,"error":"said"})");
        EXPECT_EQ(call(command, args).value, "said") << command;
        // Success without data answers null and is not an error.
        reply_with(R"({"success":true})");
        Answer empty = call(command, args);
        EXPECT_TRUE(empty.ok);
        EXPECT_EQ(empty.value, nullptr) << command;
        // A line ahead of the document makes the reply unreadable. That gives the parse error for
        // each of these commands, including the two with a sentence of their own.
        reply_with("log line\n{\"success\":true}");
        const std::string parse = call(command, args).value;
        EXPECT_EQ(parse.rfind("Failed to parse response: ", 0), 0u) << command << " " << parse;
    }
}

// The limit is 2000 bytes, not characters. two_byte(1000) is exactly 2000 bytes and stays inline;
// one more "a" makes 2001 bytes, though only 1001 characters, and the payload is staged.
TEST_F(SocialTest, OnlyTheAnnouncementPayloadIsStaged) {
    // payload, whether it is staged
    const std::vector<std::pair<std::string, bool>> payloads = {
        {std::string(2000, 'a'), false},
        {std::string(2001, 'a'), true},
        {two_byte(1000), false},
        {two_byte(1000) + "a", true},
        {std::string(5000, 'a'), true},
    };
    // The flag tells whether the run succeeds. The staging file has to be gone after each of these
    // outcomes, so every reply is tried with the staged payloads.
    const std::vector<std::pair<std::string, bool>> replies = {
        {R"({"success":true,"data":{"sent":1}})", true}, {R"({"success":false})", false}, {"junk", false},
        {"@exit:1 x", false}};
    for (const auto& [reply, succeeds] : replies) {
        reply_with(reply);
        for (const auto& [payload, is_staged] : payloads) {
            // After a failed run only the file matters.
            if (!succeeds && !is_staged) continue;
            clear_log();
            call("community_announcement_send", {{"payloadJson", payload}});
            auto got = requests();
            ASSERT_EQ(got.size(), 1u);
            const std::string sent = got[0].args[1];
            if (!is_staged) {
                EXPECT_EQ(sent, payload);
                continue;
            }
            // Has to hold before the path is cut out behind the 7-character prefix, hence an
            // ASSERT.
            ASSERT_EQ(sent.rfind("@qvmsg:", 0), 0u) << payload.size();
            EXPECT_EQ(got[0].resolved[1]["text"], payload);
            EXPECT_FALSE(std::filesystem::exists(sent.substr(7))) << reply;
        }
    }
    // Rows, filters, requests and configurations of any length stay inline.
    reply_with(R"({"success":true})");
    // 2500 characters make 5000 bytes, well over the limit at which an announcement would be
    // staged.
    const std::string big = two_byte(2500);
    for (const auto& [command, key] : std::vector<std::pair<std::string, std::string>>{
             {"social_posts_save", "rowJson"}, {"social_posts_compose", "requestJson"},
             {"social_posts_list", "filterJson"}, {"community_post_run_now", "configJson"}}) {
        clear_log();
        call(command, {{key, big}});
        auto got = requests();
        ASSERT_EQ(got.size(), 1u);
        // Element 1 is the argument itself, with no file reference in its place.
        EXPECT_EQ(got[0].args[1], big) << command;
    }
}

}  // namespace
}  // namespace qv
