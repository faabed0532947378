// The continuous-operations commands against the recording fake: arguments
// and payloads, staging, the supervisor's reply rule and the dialogue event.
#include <gtest/gtest.h>

#include "scheduler/scheduler_support.hpp"

namespace qv::testing {
namespace {
using Json = nlohmann::json;

// Drives commands through the inherited fixture and checks both ends: what reached the fake
// backend and what the caller got back. A test usually sets a canned reply with reply_with, makes
// a call, then reads requests() for the recorded arguments, staged_files() for leftovers or
// events() for what was emitted. A reply stays in force for later calls until it is replaced.
// Recorded requests and events pile up instead, so the loops either delete log.jsonl or keep a
// running count.
class ContinuousOpsCommandsTest : public SchedulingCommandsTest {};

// An optional argument that is absent and one that is null give the same result: an empty string
// for businessId, a JSON null for reason. An empty reason stays an empty string, so it must not be
// merged with null. A null patch counts as present and goes out as the text null.
TEST_F(ContinuousOpsCommandsTest, EachCommandSendsItsBackendArguments) {
    struct Case {
        const char* command;
        Json args;
        // A flat list becomes a JSON array, while the nested pairs in args become an object.
        // Element 0 is the backend's command and the rest are its positional arguments. Objects
        // travel as JSON text with their keys in byte order, so a patch written as a, B is sent as
        // {"B":2,"a":1}: capitals sort before small letters.
        Json backend;
    } cases[] = {
        {"continuous_ops_snapshot", Json::object(), {"continuous-ops-snapshot", ""}},
        {"continuous_ops_snapshot", {{"businessId", nullptr}}, {"continuous-ops-snapshot", ""}},
        {"continuous_ops_snapshot", {{"businessId", "b1"}}, {"continuous-ops-snapshot", "b1"}},
        {"continuous_ops_update_settings",
         {{"patch", {{"b", 1}, {"a", 2}}}},
         {"continuous-ops-settings-update", R"({"a":2,"b":1})"}},
        {"continuous_ops_update_settings",
         {{"patch", {{"a", 1}, {"B", 2}}}},
         {"continuous-ops-settings-update", R"({"B":2,"a":1})"}},
        {"continuous_ops_update_settings",
         {{"patch", nullptr}},
         {"continuous-ops-settings-update", "null"}},
        {"continuous_ops_update_objective",
         {{"id", "o1"}, {"patch", {{"z", 1}, {"t", "x"}}}},
         {"continuous-ops-objective-update", "o1", R"({"t":"x","z":1})"}},
        {"continuous_ops_create_work_item",
         {{"input", {{"title", "T"}}}},
         {"continuous-ops-work-create", R"({"title":"T"})"}},
        {"continuous_ops_approve_work_item", {{"id", "w1"}}, {"continuous-ops-work-approve", "w1"}},
        {"continuous_ops_respond_to_owner_request",
         {{"id", "w1"}, {"response", "yes"}},
         {"continuous-ops-work-respond", R"({"id":"w1","response":"yes"})"}},
        {"continuous_ops_request_work_item_changes",
         {{"id", "w1"}, {"feedback", "more"}},
         {"continuous-ops-work-request-changes", R"({"feedback":"more","id":"w1"})"}},
        {"continuous_ops_decline_work_item",
         {{"id", "w1"}},
         {"continuous-ops-work-decline", R"({"id":"w1","reason":null})"}},
        {"continuous_ops_decline_work_item",
         {{"id", "w1"}, {"reason", ""}},
         {"continuous-ops-work-decline", R"({"id":"w1","reason":""})"}},
        {"continuous_ops_repair_blocked_work_item",
         {{"id", "w1"}, {"reason", nullptr}},
         {"continuous-ops-work-repair", R"({"id":"w1","reason":null})"}},
        {"continuous_ops_retire_blocked_work_item",
         {{"id", "w1"}, {"reason", "old"}},
         {"continuous-ops-work-retire", R"({"id":"w1","reason":"old"})"}},
        {"continuous_ops_cancel_work_item",
         {{"id", "w1"}},
         {"continuous-ops-work-cancel", R"({"id":"w1","reason":null})"}},
        {"continuous_ops_retire_queued_work_item",
         {{"id", "w1"}, {"reason", "r"}},
         {"continuous-ops-work-retire-queued", R"({"id":"w1","reason":"r"})"}},
        {"continuous_ops_run_now", Json::object(), {"continuous-ops-worker-cycle"}},
        {"continuous_ops_supervisor_tick", Json::object(), {"continuous-ops-supervisor-tick"}},
        {"weekly_bot_receipts_owner",
         {{"request", Json::array({1, "a"})}},
         {"weekly-bot-receipts-owner", R"([1,"a"])"}},
    };
    for (const auto& c : cases) {
        // Requests of earlier cases would otherwise still be in the log, and the check for exactly
        // one would fail from the second case on.
        std::filesystem::remove(fake_reply_dir() / "log.jsonl");
        reply_with(R"({"success":true,"data":{"ok":1}})");
        auto a = call(c.command, c.args);
        EXPECT_TRUE(a.ok) << c.command << a.value;
        // The caller gets the content of data without the envelope around it, so the reply above
        // comes out as {"ok":1}.
        EXPECT_EQ(a.value, Json({{"ok", 1}})) << c.command;
        auto sent = requests();
        ASSERT_EQ(sent.size(), 1u) << c.command;
        EXPECT_EQ(sent[0].args, c.backend) << c.command;
    }
}

TEST_F(ContinuousOpsCommandsTest, MissingOrMistypedArgumentsAreRefusedBeforeTheBackend) {
    struct Case {
        const char* command;
        Json args;
        const char* key;
    } cases[] = {
        {"continuous_ops_update_objective", {{"id", "o1"}}, "patch"},
        {"continuous_ops_approve_work_item", {{"id", 5}}, "id"},
        {"continuous_ops_respond_to_owner_request", {{"id", "w"}}, "response"},
        {"continuous_ops_cancel_work_item", {{"id", "w"}, {"reason", 3}}, "reason"},
        {"continuous_ops_create_work_item", Json::object(), "input"},
        {"continuous_ops_snapshot", {{"businessId", 1}}, "businessId"},
    };
    // The type is checked for optional arguments too: reason may be left out, but the number 3 is
    // refused.
    for (const auto& c : cases) {
        auto a = call(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.command;
        // The error must be a string that names the offending key; get would throw on any other
        // type.
        EXPECT_NE(a.value.get<std::string>().find(c.key), std::string::npos) << a.value;
    }
    // Checked once after the loop with nothing cleared in between, so a single request from any
    // case fails the test.
    EXPECT_TRUE(requests().empty());
}

// A JSON text of exactly `size` bytes: {"t":"xxx..."}.
Json payload_of(std::size_t size) {
    // The frame {"t":""} takes 8 bytes and x needs no escaping, so size 2000 gives 1992 letters. A
    // size below 8 would wrap round, because the subtraction is unsigned.
    return Json{{"t", std::string(size - 8, 'x')}};
}

TEST_F(ContinuousOpsCommandsTest, PayloadsAbove2000BytesAreStagedAndRemoved) {
    // Both outcomes are tried because a staged file has to go after a refused command just as
    // after a successful one.
    for (const char* reply : {R"({"success":true})", R"({"success":false,"error":"no"})"}) {
        for (std::size_t size : {2000u, 2001u}) {
            for (const char* command :
                 {"continuous_ops_create_work_item", "continuous_ops_create_objective"}) {
                std::filesystem::remove(fake_reply_dir() / "log.jsonl");
                reply_with(reply);
                const Json p = payload_of(size);
                // If the payload were a byte off, the two sizes might no longer fall on either
                // side of the limit.
                ASSERT_EQ(p.dump().size(), size);
                call(command, {{"input", p}});
                auto sent = requests();
                ASSERT_EQ(sent.size(), 1u);
                const std::string arg = sent[0].args[1];
                if (size == 2000) {
                    EXPECT_EQ(arg, p.dump());
                } else {
                    // Searching backwards from position 0 can only match at the start, so this is
                    // a prefix test. The argument is now a reference, and the payload itself
                    // appears under text in the resolved form.
                    EXPECT_EQ(arg.rfind("@qvmsg:", 0), 0u) << command;
                    EXPECT_EQ(sent[0].resolved[1]["text"], p.dump());
                }
                EXPECT_TRUE(staged_files().empty()) << command << size << reply;
            }
        }
    }
    // The objective patch too: in place up to 2000 bytes, staged above.
    for (std::size_t size : {2000u, 2001u}) {
        for (const char* reply : {R"({"success":true})", R"({"success":false,"error":"no"})"}) {
            std::filesystem::remove(fake_reply_dir() / "log.jsonl");
            reply_with(reply);
            const Json p = payload_of(size);
            call("continuous_ops_update_objective", {{"id", "o"}, {"patch", p}});
            auto sent = requests();
            ASSERT_EQ(sent.size(), 1u);
            // The id takes position 1 and is sent as it is; only the patch, at position 2, can be
            // staged.
            EXPECT_EQ(sent[0].args[1], "o");
            if (size == 2000)
                EXPECT_EQ(sent[0].args[2], p.dump());
            else
                EXPECT_EQ(sent[0].resolved[2]["text"], p.dump());
            EXPECT_TRUE(staged_files().empty()) << size << reply;
        }
    }
}

// Only the Boolean true counts as success, so "true" and 1 are failures. A failure passes on error
// when it is a string and otherwise falls back to the fixed text, as with {"m":1} or 3. Success
// without data gives null.
TEST_F(ContinuousOpsCommandsTest, TheSupervisorReplyRule) {
    struct Case {
        const char* reply;
        bool ok;
        Json value;
    } cases[] = {
        {R"( {"success":true} )", true, nullptr},
        {R"({"success":true,"data":[1,2]})", true, {1, 2}},
        {R"({"success":"true","data":1})", false, "Unknown Doru Red error"},
        {R"({"success":1,"error":"busy"})", false, "busy"},
        {R"({"success":null,"error":{"m":1}})", false, "Unknown Doru Red error"},
        {R"({"error":3})", false, "Unknown Doru Red error"},
        {R"(["success"])", false, "Unknown Doru Red error"},
    };
    for (const auto& c : cases) {
        // One reply serves both commands below, which must read it in the same way.
        reply_with(c.reply);
        for (const char* command :
             {"continuous_ops_approve_work_item", "continuous_ops_cancel_work_item"}) {
            auto a = call(command, {{"id", "w"}});
            EXPECT_EQ(a.ok, c.ok) << c.reply;
            EXPECT_EQ(a.value, c.value) << c.reply;
        }
    }
    // Two JSON texts in a row are a parse failure, although the first alone would be a success.
    // White space around a reply is accepted, as the first case above shows.
    reply_with(R"({"success":true}{})");
    auto a = call("continuous_ops_supervisor_tick");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value.get<std::string>().rfind("Failed to parse Doru Red response: ", 0), 0u)
        << a.value;
}

TEST_F(ContinuousOpsCommandsTest, RunNowEmitsTheDialogueForAnyValueButNull) {
    struct Case {
        const char* data;
        bool emitted;
    } cases[] = {
        {R"({"dialogue":false,"x":1})", true},
        {R"({"dialogue":0})", true},
        {R"({"dialogue":""})", true},
        {R"({"dialogue":[]})", true},
        {R"({"dialogue":{"text":"hi"}})", true},
        {R"({"dialogue":null})", false},
        {R"({"progress":1})", false},
        {R"([{"dialogue":1}])", false},
    };
    // Events are not cleared between the cases, so this counts the ones expected so far. It
    // reaches 5 with the text dialogue and stays there for the last three cases.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        const Json data = Json::parse(c.data);
        reply_with(Json{{"success", true}, {"data", data}}.dump());
        auto a = call("continuous_ops_run_now");
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.value, data) << c.data;
        // The local variable hides the member function of the same name from its own initializer
        // on, hence the explicit this.
        auto events = this->events("continuous-ops-dialogue");
        if (c.emitted) {
            ASSERT_EQ(events.size(), seen + 1) << c.data;
            // The event carries the dialogue value alone, while the command's answer above keeps
            // the whole data object.
            EXPECT_EQ(events.back(), data["dialogue"]) << c.data;
            ++seen;
        } else {
            EXPECT_EQ(events.size(), seen) << c.data;
        }
    }
    // A failed cycle hands its error to the caller and adds no event.
    reply_with(R"({"success":false,"error":"cycle failed"})");
    auto a = call("continuous_ops_run_now");
    EXPECT_EQ(a.value, "cycle failed");
    EXPECT_EQ(events("continuous-ops-dialogue").size(), seen);
}

}  // namespace
}  // namespace qv::testing
