// Lifecycle events, the video services, video research and monetization
// goals against the recording fake: vectors and lanes, refusals that send
// nothing, staging, and how each command reads its reply.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "backend/backend_fixtures.hpp"
#include "scheduler/video.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv {
namespace {

using Json = nlohmann::json;

// Hands the registration function of the video commands to the shared fixture, which supplies the
// calls, the canned replies and the log of requests that the tests below read.
class VideoTest : public testing::FakeReplyTest {
  protected:
    VideoTest() : FakeReplyTest(scheduler::register_video_commands) {}
};

using testing::missing;
using testing::refusal;

// Spelled exactly as the command accepts them. The lane test builds one case from each, so an
// action added here is tested as a one-shot run unless it is also put in that test's long_lane
// set.
const std::vector<std::string> kActions = {
    "add",
    "list",
    "dismiss",
    "emulate",
    "research",
    "open-draft",
    "list-drafts",
    "save-script",
    "revise-plan",
    "run-session",
    "scan-status",
    "start-session",
    "list-sessions",
    "archive-draft",
    "restore-draft",
    "review-script",
    "approve-script",
    "list-presenters",
    "retry-preparation",
    "run-adaptation-drafts",
    "set-draft-spokesperson",
};

// Each case calls a command and compares the argument vector that the fake received and how it was
// run. The cases fix the defaults: a missing or null filterJson is sent as "{}", but an empty
// string stays empty, and a missing businessId in the goal list or a missing or null accountHandle
// becomes an empty string. Commands without parameters ignore what they are given, even an array
// in place of an object.
TEST_F(VideoTest, EveryCommandSendsItsVectorOnItsLane) {
    // One byte over the size at which research payloads and goals are staged. The lifecycle
    // commands must still send it inline, so the vector holds the full text.
    const std::string big(2001, 'r');
    // command, arguments, vector sent, lane or one-shot
    std::vector<std::tuple<std::string, Json, Json, std::string>> cases = {
        {"product_lifecycle_event_record",
         {{"rowJson", big}},
         {"product-lifecycle-event-record", big},
         "oneshot"},
        {"product_lifecycle_event_sync_status",
         {{"rowJson", "hello"}},
         {"product-lifecycle-event-sync-status", "hello"},
         "oneshot"},
        {"product_lifecycle_event_sync_status",
         {{"rowJson", big}},
         {"product-lifecycle-event-sync-status", big},
         "oneshot"},
        {"product_lifecycle_events_list",
         Json::object(),
         {"product-lifecycle-events-list", "{}"},
         "oneshot"},
        {"product_lifecycle_events_list",
         {{"filterJson", nullptr}},
         {"product-lifecycle-events-list", "{}"},
         "oneshot"},
        {"product_lifecycle_events_list",
         {{"filterJson", ""}},
         {"product-lifecycle-events-list", ""},
         "oneshot"},
        {"heygen_list_avatars", Json::object(), {"heygen-list-avatars"}, "oneshot"},
        {"heygen_list_voices",
         {{"stray", 1}, {"operation", "x"}},
         {"heygen-list-voices"},
         "oneshot"},
        {"heygen_test", Json::array({1}), {"heygen-test"}, "oneshot"},
        {"runway_test", Json::object(), {"runway-test"}, "oneshot"},
        {"video_research",
         {{"operation", "list"}, {"payloadJson", "hello"}},
         {"video-research", "list", "hello"},
         "oneshot"},
        {"monetization_goals_list", Json::object(), {"monetization-goals-list", ""}, "oneshot"},
        {"monetization_goals_list",
         {{"businessId", "biz_1"}},
         {"monetization-goals-list", "biz_1"},
         "oneshot"},
        {"monetization_goal_save",
         {{"goalJson", "{}"}},
         {"monetization-goal-save", "{}"},
         "oneshot"},
        {"monetization_goal_delete", {{"id", "g"}}, {"monetization-goal-delete", "g"}, "oneshot"},
        {"monetization_goal_create_x",
         {{"businessId", "b"}},
         {"monetization-goal-create-x", "b", ""},
         "oneshot"},
        {"monetization_goal_create_x",
         {{"businessId", "b"}, {"accountHandle", nullptr}},
         {"monetization-goal-create-x", "b", ""},
         "oneshot"},
        {"monetization_goal_create_x",
         {{"accountHandle", "@me"}, {"businessId", "b"}},
         {"monetization-goal-create-x", "b", "@me"},
         "oneshot"},
    };
    // Three actions take the long lane, every other is a run of its own.
    const std::set<std::string> long_lane = {"run-session", "scan-status", "run-adaptation-drafts"};
    // Adds 21 cases to the table, three of them on the lane and 18 as one-shots.
    for (const auto& action : kActions) {
        cases.push_back({"video_research",
                         {{"operation", action}, {"payloadJson", "{}"}},
                         {"video-research", action, "{}"},
                         long_lane.count(action) ? "lane" : "oneshot"});
    }
    // One reply serves every command. Its data is an object and not true, so the goal delete must
    // answer false where the others hand the data back.
    reply_with(R"({"success":true,"data":{"k":[1]}})");
    std::set<std::string> seen;
    for (const auto& [command, args, sent, mode] : cases) {
        // Without this the log would still hold the requests of the cases before, and the count of
        // one below would fail.
        clear_log();
        Answer a = call(command, args);
        EXPECT_TRUE(a.ok) << command << " " << args << " -> " << a.value;
        EXPECT_EQ(a.value, command == "monetization_goal_delete" ? Json(false) : Json({{"k", {1}}}))
            << command;
        auto got = requests();
        // Fatal, since the next lines index the first request. It also proves that one call starts
        // one run and not several.
        ASSERT_EQ(got.size(), 1u) << command;
        EXPECT_EQ(got[0].args, sent) << command << " " << args;
        EXPECT_EQ(got[0].mode, mode) << command << " " << args;
        seen.insert(command);
    }
    // Counts distinct commands, however many cases each has. Together with the size of the command
    // table below, a newly registered command fails the test until it gets a case and both numbers
    // are raised.
    EXPECT_EQ(seen.size(), 12u) << "every command has a case";
    EXPECT_EQ(table_.size(), 12u);
}

// Every case must fail with its exact message and leave the request log empty, so the refusal
// happens before a process is asked for anything.
TEST_F(VideoTest, UnknownActionsAndBadArgumentsRunNothing) {
    const std::string vr = "video_research";
    // The common tail of the type errors: null for a string gives "invalid type: null, expected a
    // string".
    const std::string text = ", expected a string";
    const std::string unknown = "Unknown video research action";
    // Long enough to be staged if the action were known. With " list" as the action the call must
    // be refused all the same.
    const std::string long_payload(5000, 'p');
    // Actions are matched byte for byte: no case folding, no trimming, no underscore in place of a
    // hyphen. Where the action is wrong and the payload is missing too, the missing argument is
    // what gets reported. An optional argument may be left out, but accountHandle given as 5 is
    // refused, not turned into text.
    std::vector<std::tuple<std::string, Json, std::string>> cases = {
        {vr, {{"operation", "Research"}, {"payloadJson", "{}"}}, unknown},
        {vr, {{"operation", " list"}, {"payloadJson", long_payload}}, unknown},
        {vr, {{"operation", "list "}, {"payloadJson", "{}"}}, unknown},
        {vr, {{"operation", ""}, {"payloadJson", "hello"}}, unknown},
        {vr, {{"operation", "run_session"}, {"payloadJson", "{}"}}, unknown},
        // The arguments are read before the action is looked at.
        {vr, {{"operation", "Research"}}, missing(vr, "payloadJson")},
        {vr, {{"payloadJson", "{}"}}, missing(vr, "operation")},
        {vr,
         {{"operation", nullptr}, {"payloadJson", "{}"}},
         refusal(vr, "operation", "invalid type: null" + text)},
        {vr,
         {{"operation", "list"}, {"payloadJson", Json::object()}},
         refusal(vr, "payloadJson", "invalid type: map" + text)},
        {"product_lifecycle_event_record", Json::object(),
         missing("product_lifecycle_event_record", "rowJson")},
        {"product_lifecycle_event_sync_status",
         {{"rowJson", Json::object()}},
         refusal("product_lifecycle_event_sync_status", "rowJson", "invalid type: map" + text)},
        {"product_lifecycle_events_list",
         {{"filterJson", Json::object()}},
         refusal("product_lifecycle_events_list", "filterJson", "invalid type: map" + text)},
        {"monetization_goal_create_x",
         {{"accountHandle", "@me"}},
         missing("monetization_goal_create_x", "businessId")},
        {"monetization_goal_create_x", Json::object(),
         missing("monetization_goal_create_x", "businessId")},
        {"monetization_goal_create_x",
         {{"businessId", nullptr}},
         refusal("monetization_goal_create_x", "businessId", "invalid type: null" + text)},
        {"monetization_goal_create_x",
         {{"businessId", "b"}, {"accountHandle", 5}},
         refusal("monetization_goal_create_x", "accountHandle",
                 "invalid type: integer `5`" + text)},
        {"monetization_goal_delete", Json::object(), missing("monetization_goal_delete", "id")},
        {"monetization_goal_save",
         {{"goalJson", nullptr}},
         refusal("monetization_goal_save", "goalJson", "invalid type: null" + text)},
    };
    for (const auto& [command, args, error] : cases) {
        clear_log();
        Answer a = call(command, args);
        EXPECT_FALSE(a.ok) << command << " " << args;
        EXPECT_EQ(a.value, error) << command << " " << args;
        EXPECT_TRUE(requests().empty()) << command;
    }
}

// Covers both sides of the limit for each command: 2000 bytes travel in the vector itself, 2001 go
// into a file whose path is sent in their place. The file must be gone once the call returns, for
// one-shot runs and for the lane alike.
TEST_F(VideoTest, PayloadsAndGoalsOver2000BytesAreStagedAndGoneAfterwards) {
    // command, arguments (the long key set below), index of the element
    const std::vector<std::tuple<std::string, std::string, Json, std::size_t>> commands = {
        {"video_research", "payloadJson", {{"operation", "save-script"}}, 2},
        {"video_research", "payloadJson", {{"operation", "scan-status"}}, 2},  // on the lane
        {"monetization_goal_save", "goalJson", Json::object(), 1},
    };
    // A success and a failure, because the staged file has to be removed after either.
    for (const char* reply :
         {R"({"success":true,"data":1})", R"({"success":false,"error":"no"})"}) {
        reply_with(reply);
        for (const auto& [command, key, base, index] : commands) {
            for (std::size_t size : {std::size_t{2000}, std::size_t{2001}}) {
                // A fresh copy for each size, so that the shared table entry is not changed.
                Json args = base;
                args[key] = std::string(size, 'p');
                clear_log();
                // The answer is not looked at, as it differs between the two replies; only what
                // was sent matters here.
                call(command, args);
                auto got = requests();
                ASSERT_EQ(got.size(), 1u) << command;
                // The index is the place in the vector: 2 after the command and the action, 1
                // where the goal directly follows the command.
                const std::string sent = got[0].args[index];
                if (size == 2000) {
                    EXPECT_EQ(sent, args[key]) << command;
                    continue;
                }
                // Fatal, because the path checked below is what remains after this seven-character
                // prefix.
                ASSERT_EQ(sent.rfind("@qvmsg:", 0), 0u) << command << " " << reply;
                // The file can no longer be read at this point, so the comparison uses the content
                // that the fake took from it while it ran.
                EXPECT_EQ(got[0].resolved[index]["text"], args[key]) << command;
                EXPECT_FALSE(std::filesystem::exists(sent.substr(7))) << command << " " << reply;
            }
        }
    }
}

// Gives the same reply to video_research and to heygen_test and compares what each makes of it.
// Both want success to be the boolean true, so the string "true" counts as a failure, and both use
// the error only if it is a string, so 7 falls back to a default text. They differ in that default
// and in the prefix for a reply that cannot be parsed. A success without data gives null.
TEST_F(VideoTest, VideoResearchReadsItsReplyWithItsOwnWords) {
    const Json research = {{"operation", "list"}, {"payloadJson", "{}"}};
    // reply, video_research's answer, heygen_test's answer ("<" marks a parse fault)
    const std::vector<std::tuple<std::string, bool, Json, Json>> cases = {
        {R"({"success":true,"data":[1]})", true, Json::array({1}), Json::array({1})},
        {R"({"success":true})", true, nullptr, nullptr},
        {R"({"success":false})", false, "Video research failed", "Unknown error"},
        {R"({"success":"true","data":1})", false, "Video research failed", "Unknown error"},
        {R"({"success":false,"error":7})", false, "Video research failed", "Unknown error"},
        {R"({"success":false,"error":"No such draft"})", false, "No such draft", "No such draft"},
        {"not json", false, "<", "<"},
    };
    const std::string prefix = "Failed to parse response: ";
    for (const auto& [reply, ok, research_answer, test_answer] : cases) {
        reply_with(reply);
        Answer r = call("video_research", research);
        Answer h = call("heygen_test");
        EXPECT_EQ(r.ok, ok) << reply;
        EXPECT_EQ(h.ok, ok) << reply;
        // For a parse fault the two answers are checked against each other, so the test does not
        // depend on the parser's exact wording.
        if (research_answer == "<") {
            // The reader's description alone, where the others put a prefix before it.
            const std::string described = r.value.get<std::string>();
            EXPECT_FALSE(described.empty());
            // The search is tied to position 0, so this says that the text does not begin with the
            // prefix.
            EXPECT_NE(described.rfind(prefix, 0), 0u) << described;
            EXPECT_EQ(h.value, prefix + described);
            continue;
        }
        EXPECT_EQ(r.value, research_answer) << reply;
        EXPECT_EQ(h.value, test_answer) << reply;
    }
    // The lifecycle commands take the reader route's words.
    reply_with("not json");
    // Takes the prefixed form, as heygen_test does, and not the bare description of
    // video_research.
    Answer l = call("product_lifecycle_events_list");
    EXPECT_EQ(l.value.get<std::string>().rfind(prefix, 0), 0u) << l.value;
    reply_with(R"({"success":false})");
    EXPECT_EQ(call("product_lifecycle_event_record", {{"rowJson", "{}"}}).value, "Unknown error");
    // Makes the fake print "half" and end with code 2. A failed process is reported with its code
    // and both output streams, and the "Video research failed" default plays no part.
    reply_with("@exit:2 half");
    EXPECT_EQ(call("video_research", research).value,
              "Node process failed with code 2:\nSTDOUT: half\nSTDERR: ");
}

// Only the boolean true counts as deleted. Values that merely look true, such as 1, "true" or an
// object, give false, and so does missing data. The call itself still succeeds in all these cases,
// so a caller has to look at the value.
TEST_F(VideoTest, TheGoalDeleteIsTrueOnlyForTrue) {
    const std::vector<std::pair<std::string, Json>> cases = {
        {R"({"success":true,"data":true})", true},
        {R"({"success":true,"data":1})", false},
        {R"({"success":true,"data":"true"})", false},
        {R"({"success":true})", false},
        {R"({"success":true,"data":{"deleted":true}})", false},
    };
    for (const auto& [reply, answer] : cases) {
        reply_with(reply);
        Answer a = call("monetization_goal_delete", {{"id", "g"}});
        EXPECT_TRUE(a.ok) << reply;
        EXPECT_EQ(a.value, answer) << reply;
    }
    // The success flag is read first: with false there, data that says true is ignored and the
    // call fails with the default text.
    reply_with(R"({"success":false,"data":true})");
    EXPECT_EQ(call("monetization_goal_delete", {{"id", "g"}}).value, "Unknown error");
}

}  // namespace
}  // namespace qv
