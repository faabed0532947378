// The household and task commands against the recording fake: the vector
// each call sends, the health list's limit, the refusals that send nothing,
// the reading of replies, the staging of the workflow inputs and the
// transfer's runtime-mode check.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "backend/backend_fixtures.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv::tasks {
// Drives the commands that this function puts in the router's table: a test sets the fake
// process's reply, calls a command by name with JSON arguments, then checks the answer and the
// request log. In a logged request argument 0 is the command's dashed name, and ids, dates,
// numbers or compact JSON follow. A reply stays set until the next reply_with, while the log keeps
// growing, so clear_log has to come before a call whose requests are counted. The runtime-mode
// file under home_ is the other shared state, and it decides whether the transfer may run.
void register_commands(router::CommandTable&);
}

namespace qv {
namespace {

using Json = nlohmann::json;

class TasksTest : public testing::FakeReplyTest {
  protected:
    TasksTest() : FakeReplyTest(tasks::register_commands) {}

    void write_runtime_mode(const std::string& text) {
        std::filesystem::create_directories(home_.data_dir());
        testing::write_file(home_.data_dir() / "runtime-mode.json", text);
    }
};

using testing::missing;
using testing::refusal;

// Each row pairs a call with the exact arguments the process must receive. Ids and dates pass
// through untouched, spaces and empty text included, while data and input are written as compact
// JSON, so null becomes the text null and the string x keeps its quotes.
TEST_F(TasksTest, EveryCommandSendsItsVectorOnItsLane) {
    // The keys come in as b, a, A and go out as A, a, b, because nlohmann's default object is a
    // map ordered by its keys. The quote and the newline are escaped again on the way out, and é
    // stays plain UTF-8.
    const Json obj = Json::parse(R"({"b":1,"a":"é\"\n","A":null})");
    const std::string obj_text = "{\"A\":null,\"a\":\"é\\\"\\n\",\"b\":1}";
    // command, arguments, vector sent, lane or one-shot
    const std::vector<SendCase> cases = {
        {"home_essentials_list", {{"ignored", 1}}, {"home-essentials-list"}, "oneshot"},
        {"home_grocery_list", Json::object(), {"home-grocery-list"}, "oneshot"},
        {"home_grocery_create", {{"data", obj}}, {"home-grocery-create", obj_text}, "oneshot"},
        {"home_grocery_create", {{"data", nullptr}}, {"home-grocery-create", "null"}, "oneshot"},
        {"home_grocery_update", {{"id", "g 1 "}, {"data", {{"b", 2}, {"a", 1}}}},
         {"home-grocery-update", "g 1 ", "{\"a\":1,\"b\":2}"}, "oneshot"},
        {"home_grocery_delete", {{"id", ""}}, {"home-grocery-delete", ""}, "oneshot"},
        {"home_household_list", Json::object(), {"home-household-list"}, "oneshot"},
        {"home_household_upsert", {{"data", Json::array({1, "x"})}}, {"home-household-upsert", "[1,\"x\"]"}, "oneshot"},
        {"home_household_delete", {{"id", "h"}}, {"home-household-delete", "h"}, "oneshot"},
        {"home_health_list", Json::object(), {"home-health-list", "14"}, "oneshot"},
        {"home_health_list", {{"limit", nullptr}}, {"home-health-list", "14"}, "oneshot"},
        {"home_health_list", {{"limit", 0}}, {"home-health-list", "1"}, "oneshot"},
        {"home_health_list", {{"limit", 1}}, {"home-health-list", "1"}, "oneshot"},
        {"home_health_list", {{"limit", 365}}, {"home-health-list", "365"}, "oneshot"},
        {"home_health_list", {{"limit", 366}}, {"home-health-list", "365"}, "oneshot"},
        {"home_health_list", {{"limit", 4294967295u}}, {"home-health-list", "365"}, "oneshot"},
        {"home_health_upsert", {{"data", {{"date", "2024-01-01"}}}},
         {"home-health-upsert", "{\"date\":\"2024-01-01\"}"}, "oneshot"},
        {"home_health_delete", {{"date", "yesterday"}}, {"home-health-delete", "yesterday"}, "oneshot"},
        {"home_health_exercise_reminder_get", Json::object(), {"home-health-exercise-reminder-get"}, "oneshot"},
        {"home_health_exercise_reminder_set", {{"data", true}}, {"home-health-exercise-reminder-set", "true"}, "oneshot"},
        {"tasks_list", Json::object(), {"tasks-list", ""}, "lane"},
        {"tasks_list", {{"businessId", nullptr}}, {"tasks-list", ""}, "lane"},
        {"tasks_list", {{"businessId", ""}}, {"tasks-list", ""}, "lane"},
        {"tasks_list", {{"businessId", "b1"}}, {"tasks-list", "b1"}, "lane"},
        {"task_create", {{"data", obj}}, {"task-create", obj_text, ""}, "oneshot"},
        {"task_create", {{"data", nullptr}, {"businessId", "b"}}, {"task-create", "null", "b"}, "oneshot"},
        {"task_update", {{"id", "t"}, {"data", 2.5}}, {"task-update", "t", "2.5"}, "oneshot"},
        {"task_delete", {{"id", "t"}}, {"task-delete", "t"}, "oneshot"},
        {"personal_tasks_list", {{"businessId", "ignored"}}, {"personal-tasks-list"}, "oneshot"},
        {"personal_task_create", {{"data", "x"}}, {"personal-task-create", "\"x\""}, "oneshot"},
        {"personal_task_update", {{"id", ""}, {"data", Json::object()}}, {"personal-task-update", "", "{}"}, "oneshot"},
        {"personal_task_delete", {{"id", "p"}}, {"personal-task-delete", "p"}, "oneshot"},
        {"task_workflow", {{"input", obj}}, {"task-workflow", obj_text}, "oneshot"},
        {"task_transfer_business", {{"input", nullptr}}, {"task-transfer-business", "null"}, "oneshot"},
    };
    // The health rows above bracket the limit: absent or null gives 14, 0 is raised to 1, and 366
    // or the largest u32, 4294967295, is lowered to 365. A businessId that is absent, null or
    // empty is sent as an empty argument rather than left out.
    reply_with(R"({"success":true,"data":{"k":[1]}})");
    auto seen = expect_each_sends(cases);
    // The two counts work as a pair: 23 commands were exercised and 23 are registered, so none
    // lacks a row. A new command breaks the second check until both numbers are raised.
    EXPECT_EQ(seen.size(), 23u) << "every command has a case";
    EXPECT_EQ(table_.size(), 23u);
}

// The answer must be the exact refusal and the log must stay empty. Rows with two faults fix the
// reading order: task_create with businessId 1 and no data reports the missing data, and
// home_grocery_update with a numeric id and no data reports the id.
TEST_F(TasksTest, ARefusedArgumentSendsNothing) {
    // Ending shared by the limit's refusals. -1 and 4294967296 are integers outside the u32 range,
    // hence an invalid value, while 2.5 and the string "14" are an invalid type.
    const std::string u32 = ", expected u32";
    // A client-only computer: the transfer's argument is still read first.
    write_runtime_mode(R"({"version":1,"mode":"client-only"})");
    // A null id is refused as a wrong type, unlike a null limit or businessId, which counts as
    // absent. Arguments given as an array hold no data key and end as missing.
    const std::vector<std::tuple<std::string, Json, std::string>> cases = {
        {"home_health_list", {{"limit", -1}}, refusal("home_health_list", "limit", "invalid value: integer `-1`" + u32)},
        {"home_health_list", {{"limit", 2.5}},
         refusal("home_health_list", "limit", "invalid type: floating point `2.5`" + u32)},
        {"home_health_list", {{"limit", "14"}},
         refusal("home_health_list", "limit", "invalid type: string \"14\"" + u32)},
        {"home_health_list", {{"limit", 4294967296u}},
         refusal("home_health_list", "limit", "invalid value: integer `4294967296`" + u32)},
        {"home_grocery_create", Json::object(), missing("home_grocery_create", "data")},
        {"home_grocery_update", {{"id", 1}}, refusal("home_grocery_update", "id", "invalid type: integer `1`, expected a string")},
        {"home_grocery_update", {{"data", 1}}, missing("home_grocery_update", "id")},
        {"home_grocery_delete", {{"id", 7}}, refusal("home_grocery_delete", "id", "invalid type: integer `7`, expected a string")},
        {"home_health_delete", Json::object(), missing("home_health_delete", "date")},
        {"home_health_exercise_reminder_set", Json::array({1}), missing("home_health_exercise_reminder_set", "data")},
        {"tasks_list", {{"businessId", 3}}, refusal("tasks_list", "businessId", "invalid type: integer `3`, expected a string")},
        {"task_create", {{"businessId", "b"}}, missing("task_create", "data")},
        {"task_create", {{"businessId", 1}}, missing("task_create", "data")},
        {"task_update", {{"data", 1}}, missing("task_update", "id")},
        {"task_update", {{"id", "t"}}, missing("task_update", "data")},
        {"task_delete", Json::object(), missing("task_delete", "id")},
        {"task_delete", {{"id", 5}}, refusal("task_delete", "id", "invalid type: integer `5`, expected a string")},
        {"personal_task_delete", {{"id", nullptr}}, refusal("personal_task_delete", "id", "invalid type: null, expected a string")},
        {"task_workflow", Json::object(), missing("task_workflow", "input")},
        {"task_transfer_business", Json::object(), missing("task_transfer_business", "input")},
    };
    for (const auto& [command, args, error] : cases) {
        // A request left by an earlier row would otherwise fail the empty-log check under the
        // wrong name.
        clear_log();
        Answer a = call(command, args);
        EXPECT_FALSE(a.ok) << command << " " << args;
        EXPECT_EQ(a.value, error) << command << " " << args;
        EXPECT_TRUE(requests().empty()) << command;
    }
}

// Only the boolean true counts as success. The text "true" fails, with the envelope's error if it
// has one and "Unknown error" if not. A success without data answers null.
TEST_F(TasksTest, RepliesAreReadAsDataOrAcknowledgement) {
    // command, arguments, reply, ok, answer ("<prefix>" answers are checked by prefix)
    const std::vector<std::tuple<std::string, Json, std::string, bool, Json>> cases = {
        {"home_grocery_list", Json::object(), R"({"success":true,"data":[1]})", true, Json::array({1})},
        {"home_grocery_list", Json::object(), R"({"success":true})", true, nullptr},
        {"home_health_list", Json::object(), R"({"success":"true","data":1})", false, "Unknown error"},
        {"home_health_list", Json::object(), R"({"success":"true","error":"no"})", false, "no"},
        {"task_update", {{"id", "t"}, {"data", 1}}, R"({"success":false,"error":"Unknown task: t","data":1})", false,
         "Unknown task: t"},
        {"personal_tasks_list", Json::object(), R"({"success":true,"data":{"a":1}})", true, {{"a", 1}}},
        {"tasks_list", Json::object(), R"({"success":true})", true, nullptr},
        {"tasks_list", Json::object(), R"({"success":false,"error":"locked"})", false, "locked"},
        // The acknowledgements drop whatever data comes with them.
        {"home_grocery_delete", {{"id", "g"}}, R"({"success":true,"data":{"x":1}})", true, nullptr},
        {"home_household_delete", {{"id", "h"}}, R"({"success":true,"data":[1]})", true, nullptr},
        {"home_health_delete", {{"date", "d"}}, R"({"success":true,"data":"x"})", true, nullptr},
        {"task_delete", {{"id", "t"}}, R"({"success":true,"data":{"x":1}})", true, nullptr},
        {"personal_task_delete", {{"id", "p"}}, R"({"success":true,"data":true})", true, nullptr},
        {"personal_task_delete", {{"id", "p"}}, R"({"success":"true"})", false, "Unknown error"},
        // Exit codes: an envelope counts whatever the code; an empty output does not.
        {"task_create", {{"data", 1}}, "@exit:1 {\"success\":false,\"error\":\"A task needs a title\"}", false,
         "A task needs a title"},
        {"task_create", {{"data", 1}}, "@exit:0 ", false, "<Parse error: "},
        {"task_delete", {{"id", "t"}}, "@exit:0 ", false, "<Parse error: "},
        {"task_create", {{"data", 1}}, "@exit:2 boom", false, "Node process failed with code 2:\nSTDOUT: boom\nSTDERR: "},
        {"task_workflow", {{"input", 1}}, "@exit:4 down", false, "Node process failed with code 4:\nSTDOUT: down\nSTDERR: "},
        {"task_workflow", {{"input", 1}}, R"({"success":true,"data":{"status":"done"}})", true, {{"status", "done"}}},
        {"task_transfer_business", {{"input", 1}}, "not json", false, "<Parse error: "},
    };
    for (const auto& [command, args, reply, ok, answer] : cases) {
        // A reply of the form @exit:N makes the fake end with status N and print the rest, so
        // "@exit:2 boom" must come back as code 2 with boom under STDOUT. Those failure texts are
        // compared in full, which checks the empty STDERR too.
        reply_with(reply);
        Answer a = call(command, args);
        EXPECT_EQ(a.ok, ok) << command << " " << reply << " -> " << a.value;
        // rfind from position 0 tests for a leading mark. "<Parse error: " loses its first
        // character and leaves "Parse error: " as the prefix, since the words after it come from
        // the JSON reader.
        if (answer.is_string() && answer.get<std::string>().rfind("<", 0) == 0) {
            const std::string prefix = answer.get<std::string>().substr(1);
            // Stops on another type, because turning a non-string Json into std::string throws.
            ASSERT_TRUE(a.value.is_string()) << a.value;
            const std::string got = a.value;
            EXPECT_EQ(got.rfind(prefix, 0), 0u) << command << " " << reply << " -> " << got;
            EXPECT_GT(got.size(), prefix.size()) << "the reader's description follows";
        } else {
            EXPECT_EQ(a.value, answer) << command << " " << reply;
        }
    }
}

// The workflow inputs go to a file above 2000 bytes, and the file is gone
// once the command has answered, whatever the reply; record data never is.
TEST_F(TasksTest, WorkflowInputsAreStagedAbove2000BytesAndTheFileGoes) {
    const std::string at_limit(1998, 'x');  // with its quotes: 2000 bytes
    const std::string over(1999, 'x');      // 2001 bytes
    // The three replies lead to a success, a reported failure and an unreadable reply, so the
    // file's removal is checked on each path.
    for (const auto& reply : {R"({"success":true,"data":1})", R"({"success":false,"error":"no"})", "junk"}) {
        reply_with(reply);
        for (const char* command : {"task_workflow", "task_transfer_business"}) {
            for (const auto& [text, staged] : {std::pair{at_limit, false}, std::pair{over, true}}) {
                clear_log();
                call(command, {{"input", text}});
                auto got = requests();
                ASSERT_EQ(got.size(), 1u) << command;
                const std::string sent = got[0].args[1];
                if (!staged) {
                    EXPECT_EQ(sent, "\"" + text + "\"") << command;
                    continue;
                }
                // The mark is seven characters long and the file's path follows it, which is why
                // substr(7) below gives the path.
                ASSERT_EQ(sent.rfind("@qvmsg:", 0), 0u) << command;
                // The content is read from the request log, as the file itself is gone by now.
                EXPECT_EQ(got[0].resolved[1]["text"], "\"" + text + "\"");
                EXPECT_FALSE(std::filesystem::exists(sent.substr(7))) << "the file is gone after the call";
            }
        }
    }
    clear_log();
    // The same 2001 bytes that are staged above travel in the argument here. The reply is still
    // "junk", which does not matter because only the request is examined.
    call("task_create", {{"data", over}});
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].args[1], "\"" + over + "\"") << "records go inline";
}

// The reply is a success throughout, so any refusal comes from the mode check. The workflow runs
// under the same files to show that it does not consult them.
TEST_F(TasksTest, OnlyTheTransferAsksTheRuntimeModeAndARefusalStartsNothing) {
    reply_with(R"({"success":true,"data":"moved"})");
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {R"({"version":1,"mode":"client-only"})", "This device is a remote client; local server workers are disabled"},
        {R"({"version":2,"mode":"desktop"})", "Invalid runtime mode version; local workers are blocked"},
        {R"({"version":1,"mode":"server"})", "Invalid runtime mode; local workers are blocked"},
        {"not json", "Invalid runtime mode; local workers are blocked"},
    };
    for (const auto& [file, sentence] : refusals) {
        // The file changes between calls on one table, so the mode has to be read at each
        // transfer; a remembered value would give the second row the wrong sentence.
        write_runtime_mode(file);
        clear_log();
        Answer a = call("task_transfer_business", {{"input", {{"id", "t"}}}});
        EXPECT_FALSE(a.ok) << file;
        EXPECT_EQ(a.value, sentence) << file;
        EXPECT_TRUE(requests().empty()) << "no process for " << file;
        // The workflow runs on a remote client too.
        Answer w = call("task_workflow", {{"input", {{"id", "t"}}}});
        EXPECT_TRUE(w.ok) << file << " " << w.value;
        // The log was not cleared after the transfer, so one entry means none from the transfer
        // and one from the workflow.
        EXPECT_EQ(requests().size(), 1u);
    }
    // A folder or a link in the file's place cannot be verified.
    const auto file = home_.data_dir() / "runtime-mode.json";
    const auto real = home_.data_dir() / "real-mode.json";
    // The link's target holds a valid desktop mode, so following the link would let the transfer
    // run. The refusal rests on the kind of entry at the path, not on its content.
    testing::write_file(real, R"({"version":1,"mode":"desktop"})");
    for (int i = 0; i < 2; ++i) {
        // The first pass clears the file left by the loop above, the second the folder from the
        // first pass. The link could not be created while the name is taken.
        std::filesystem::remove_all(file);
        if (i == 0) std::filesystem::create_directory(file);
        else std::filesystem::create_symlink(real, file);
        clear_log();
        Answer a = call("task_transfer_business", {{"input", 1}});
        EXPECT_EQ(a.value, "Cannot verify runtime mode; local workers are blocked") << i;
        EXPECT_TRUE(requests().empty()) << i;
    }
    // This removes the link and not its target, so an ordinary file can take the path next.
    std::filesystem::remove_all(file);
    write_runtime_mode(R"({"version":1,"mode":"desktop"})");
    EXPECT_EQ(call("task_transfer_business", {{"input", 1}}).value, "moved");
    std::filesystem::remove(home_.data_dir() / "runtime-mode.json");
    // Drops the desktop run's request, so the count below belongs to the run without a file.
    clear_log();
    Answer a = call("task_transfer_business", {{"input", 1}});
    EXPECT_TRUE(a.ok) << a.value;
    EXPECT_EQ(requests().size(), 1u) << "no runtime-mode file: the transfer runs";
}

}  // namespace
}  // namespace qv
