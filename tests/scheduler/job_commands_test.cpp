// The scheduled-job commands against the recording fake: what reaches the
// backend, the staging of long texts, the scheduling reply rule, the job
// list record and the calendar file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "scheduler/scheduler_support.hpp"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

class JobCommandsTest : public SchedulingCommandsTest {};

// Leaves out business_id and visibility, so the calls that use it as it stands show the defaults
// sent to the backend: an empty business id and always. Tests copy it before changing a field.
const Json kRequest = {{"name", "n"},
                       {"schedule_str", "every day at 07:30"},
                       {"action_kind", "prompt"},
                       {"action_content", "hi"}};

// Each row pairs a command's arguments with the exact backend argument list. A request may also be
// an array, read by position: the fifth item b2 becomes the business id and visibility stays
// always. For tool_call_proxy a null businessId adds nothing to the list, while an empty string is
// sent as an empty argument. The objective's input travels as one JSON text with keys in byte
// order, so B comes before a.
TEST_F(JobCommandsTest, EachCommandSendsItsBackendArguments) {
    Json full = kRequest;
    full["business_id"] = "b1";
    full["visibility"] = "owner";
    struct Case {
        const char* command;
        Json args;
        Json backend;
    } cases[] = {
        {"create_scheduled_job",
         {{"request", kRequest}},
         {"schedule-create", "n", "every day at 07:30", "prompt", "hi", "", "always"}},
        {"create_scheduled_job",
         {{"request", full}},
         {"schedule-create", "n", "every day at 07:30", "prompt", "hi", "b1", "owner"}},
        {"create_scheduled_job",
         {{"request", Json::array({"n", "every hour", "prompt", "hi", "b2"})}},
         {"schedule-create", "n", "every hour", "prompt", "hi", "b2", "always"}},
        {"delete_scheduled_job", {{"jobId", "j1"}}, {"schedule-delete", "j1"}},
        {"toggle_scheduled_job",
         {{"jobId", "j1"}, {"enabled", false}},
         {"schedule-toggle", "j1", "false"}},
        {"toggle_scheduled_job",
         {{"jobId", "j1"}, {"enabled", true}},
         {"schedule-toggle", "j1", "true"}},
        {"tool_call_proxy",
         {{"name", "t"}, {"params", "{\"a\":1}"}},
         {"tool-call-proxy", "t", "{\"a\":1}"}},
        {"tool_call_proxy",
         {{"name", "t"}, {"params", "p"}, {"businessId", nullptr}},
         {"tool-call-proxy", "t", "p"}},
        {"tool_call_proxy",
         {{"name", "t"}, {"params", "p"}, {"businessId", ""}},
         {"tool-call-proxy", "t", "p", ""}},
        {"tool_call_proxy",
         {{"name", "t"}, {"params", "p"}, {"businessId", "b"}},
         {"tool-call-proxy", "t", "p", "b"}},
        {"continuous_ops_create_objective",
         {{"input", {{"title", "T"}, {"B", 1}, {"a", 2}}}},
         {"continuous-ops-objective-create", "{\"B\":1,\"a\":2,\"title\":\"T\"}"}},
    };
    for (const auto& c : cases) {
        // requests() would otherwise still hold the earlier rows' calls, and the count of one
        // below would fail.
        std::filesystem::remove(fake_reply_dir() / "log.jsonl");
        reply_with(R"({"success":true,"data":null})");
        auto a = call(c.command, c.args);
        EXPECT_TRUE(a.ok) << c.command << a.value;
        auto sent = requests();
        ASSERT_EQ(sent.size(), 1u) << c.command;
        EXPECT_EQ(sent[0].args, c.backend) << c.command;
    }
    // get_scheduled_jobs goes on the read lane with no further argument.
    std::filesystem::remove(fake_reply_dir() / "log.jsonl");
    reply_with(R"({"success":true,"data":[]})");
    EXPECT_EQ(call("get_scheduled_jobs").value, Json::array());
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].args, Json({"schedule-list"}));
    EXPECT_EQ(requests()[0].mode, "lane");
}

// The rows break different rules: a required field left out, a null visibility (leaving it out is
// fine, null is not), the text false in place of a boolean, an object where an array is due. The
// error must contain the given words, which name the field or the wrong type.
TEST_F(JobCommandsTest, BadArgumentsAreRefusedBeforeTheBackend) {
    struct Case {
        const char* command;
        Json args;
        const char* words;
    } cases[] = {
        {"create_scheduled_job",
         {{"request", {{"name", "n"}, {"schedule_str", "s"}, {"action_kind", "k"}}}},
         "action_content"},
        {"create_scheduled_job",
         {{"request",
           {{"name", "n"},
            {"schedule_str", "s"},
            {"action_kind", "k"},
            {"action_content", "c"},
            {"visibility", nullptr}}}},
         "invalid type: null"},
        {"toggle_scheduled_job", {{"jobId", "j"}, {"enabled", "false"}}, "enabled"},
        {"tool_call_proxy", {{"name", "t"}}, "params"},
        {"sync_calendar_entries", {{"entries", Json::object()}}, "entries"},
        {"continuous_ops_create_objective", Json::object(), "input"},
    };
    for (const auto& c : cases) {
        auto a = call(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.command;
        EXPECT_NE(a.value.get<std::string>().find(c.words), std::string::npos) << a.value;
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(JobCommandsTest, LongTextsTravelStagedAndTheFileIsGoneAfterwards) {
    struct Case {
        const char* command;
        // Counted with the command word as 0: in schedule-create the action content is 4, in
        // tool-call-proxy the params are 2.
        std::size_t at;  // the staged backend argument
        Json (*args)(const std::string&);
    } cases[] = {
        {"create_scheduled_job", 4,
         [](const std::string& t) {
             Json r = kRequest;
             r["action_content"] = t;
             return Json{{"request", r}};
         }},
        {"tool_call_proxy", 2,
         [](const std::string& t) {
             return Json{{"name", "x"}, {"params", t}};
         }},
    };
    for (const auto& c : cases) {
        // A refused reply is tried as well as an accepted one, because the staged file has to go
        // on both paths.
        for (const char* reply :
             {R"({"success":true,"data":"ok"})", R"({"success":false,"error":"no"})"}) {
            // 2000 characters is the longest text sent inline; one more and it is staged.
            for (std::size_t size : {2000u, 2001u}) {
                std::filesystem::remove(fake_reply_dir() / "log.jsonl");
                reply_with(reply);
                const std::string text(size, 'x');
                call(c.command, c.args(text));
                auto sent = requests();
                ASSERT_EQ(sent.size(), 1u);
                const Json& arg = sent[0].args[c.at];
                if (size == 2000) {
                    EXPECT_EQ(arg, text) << c.command;
                } else {
                    // The backend gets a short reference in place of the text. resolved holds the
                    // content found behind it while the call ran, as the file is already gone by
                    // the time the test looks.
                    EXPECT_EQ(arg.get<std::string>().rfind("@qvmsg:", 0), 0u) << c.command;
                    EXPECT_EQ(sent[0].resolved[c.at]["text"], text);
                }
                EXPECT_TRUE(staged_files().empty()) << c.command << " " << size << " " << reply;
            }
        }
    }
}

// A reply counts as success only when it is an object whose success is the boolean true; the text
// true and the number 1 both fail. A failure gives its error if that is a string, else Unknown
// error. On success create answers data if it is a string and otherwise an empty text, the proxy
// passes data on whatever its type, with null when absent, and delete and toggle answer null.
TEST_F(JobCommandsTest, TheSchedulingReplyRule) {
    struct Case {
        const char* reply;
        bool ok;
        Json create, tool, remove;  // answers of the three commands
    } cases[] = {
        {R"(  {"success":true,"data":"id-1"}  )", true, "id-1", "id-1", nullptr},
        {R"({"success":true})", true, "", nullptr, nullptr},
        {R"({"success":true,"data":{"b":1,"a":[2]}})", true, "", {{"a", {2}}, {"b", 1}}, nullptr},
        {R"({"success":true,"data":7})", true, "", 7, nullptr},
        {R"({"success":"true","data":"x"})", false, "Unknown error", "Unknown error",
         "Unknown error"},
        {R"({"success":1,"error":"said no"})", false, "said no", "said no", "said no"},
        {R"({"success":false,"error":"said no"})", false, "said no", "said no", "said no"},
        {R"({"success":false,"error":{"m":1}})", false, "Unknown error", "Unknown error",
         "Unknown error"},
        {R"([true])", false, "Unknown error", "Unknown error", "Unknown error"},
    };
    for (const auto& c : cases) {
        reply_with(c.reply);
        auto create = call("create_scheduled_job", {{"request", kRequest}});
        auto tool = call("tool_call_proxy", {{"name", "t"}, {"params", "p"}});
        auto remove = call("delete_scheduled_job", {{"jobId", "j"}});
        auto toggle = call("toggle_scheduled_job", {{"jobId", "j"}, {"enabled", true}});
        EXPECT_EQ(create.ok, c.ok) << c.reply;
        EXPECT_EQ(create.value, c.create) << c.reply;
        EXPECT_EQ(tool.value, c.tool) << c.reply;
        EXPECT_EQ(remove.value, c.remove) << c.reply;
        EXPECT_EQ(toggle.value, c.remove) << c.reply;
    }
    // Text after the document is refused with the parser's own words.
    reply_with(R"({"success":true} x)");
    auto a = call("delete_scheduled_job", {{"jobId", "j"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value.get<std::string>().rfind("Failed to parse response: ", 0), 0u) << a.value;
}

TEST_F(JobCommandsTest, TheJobListIsWrittenKeyForKeyOrRefusedWhole) {
    // j1 leaves five keys to their defaults and adds an unknown one; j2 sets all eleven, with a
    // null and a negative time passed through unchanged.
    reply_with(R"({"success":true,"data":[
      {"id":"j1","name":"A","enabled":true,"schedule_text":"every hour","action_text":"prompt: a",
       "extra":"dropped","next_run_ms":1797492600000},
      {"id":"j2","name":"B","description":"d","enabled":false,"schedule_text":"s","action_text":"t",
       "next_run_ms":null,"running_at_ms":-5,"last_status":"ok","business_id":"b","visibility":"owner"}]})");
    auto a = call("get_scheduled_jobs");
    ASSERT_TRUE(a.ok) << a.value;
    // All eleven keys, the defaults filled in and unknown keys dropped.
    EXPECT_EQ(a.value.dump(), Json::parse(R"([
      {"action_text":"prompt: a","business_id":"","description":null,"enabled":true,"id":"j1",
       "last_status":null,"name":"A","next_run_ms":1797492600000,"running_at_ms":null,
       "schedule_text":"every hour","visibility":"always"},
      {"action_text":"t","business_id":"b","description":"d","enabled":false,"id":"j2",
       "last_status":"ok","name":"B","next_run_ms":null,"running_at_ms":-5,
       "schedule_text":"s","visibility":"owner"}])")
                                  .dump());
    ASSERT_EQ(a.value[0].size(), 11u);

    // One bad entry refuses the whole list. The rows are data missing, data as an object, an entry
    // without enabled, a time of 1.5 where a whole number is due, and a failed reply, which keeps
    // its plain error without the deserialize prefix.
    struct Bad {
        const char* reply;
        const char* words;
    } bad[] = {
        {R"({"success":true})", "Failed to deserialize jobs: "},
        {R"({"success":true,"data":{}})", "Failed to deserialize jobs: "},
        {R"({"success":true,"data":[{"id":"j","name":"n","schedule_text":"s","action_text":"a"}]})",
         "Failed to deserialize jobs: "},
        {R"({"success":true,"data":[{"id":"j","name":"n","enabled":true,"schedule_text":"s","action_text":"a","next_run_ms":1.5}]})",
         "Failed to deserialize jobs: "},
        {R"({"success":false})", "Unknown error"},
    };
    for (const auto& b : bad) {
        reply_with(b.reply);
        auto r = call("get_scheduled_jobs");
        EXPECT_FALSE(r.ok) << b.reply;
        EXPECT_EQ(r.value.get<std::string>().rfind(b.words, 0), 0u) << r.value;
    }
}

// Binary mode keeps the bytes as stored, which the exact comparisons need. A file that cannot be
// opened reads as an empty string, so it shows up as a mismatch, not an exception.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(JobCommandsTest, CalendarEntriesAreStoredWhole) {
    const fs::path file = home_.data_dir() / "calendar-entries.json";
    EXPECT_EQ(
        call("sync_calendar_entries", {{"entries", Json::array({{{"z", 1}, {"a", {1, 2}}}, "x"})}})
            .value,
        nullptr);
    // Two-space indent, keys sorted (z was given first, a is written first) and no newline at the
    // end.
    EXPECT_EQ(read_text(file),
              "[\n  {\n    \"a\": [\n      1,\n      2\n    ],\n    \"z\": 1\n  },\n  \"x\"\n]");
    // A second call replaces the file rather than adding to it, so an empty array clears the
    // calendar.
    EXPECT_TRUE(call("sync_calendar_entries", {{"entries", Json::array()}}).ok);
    EXPECT_EQ(read_text(file), "[]");
    // No temporary file is left beside it.
    int files = 0;
    for (const auto& e : fs::directory_iterator(home_.data_dir()))
        files += e.path().filename().string().rfind("calendar-entries", 0) == 0;
    EXPECT_EQ(files, 1);
    EXPECT_TRUE(requests().empty());
}

TEST_F(JobCommandsTest, AWriterKilledMidWayLeavesAWholeFile) {
    const fs::path file = home_.data_dir() / "calendar-entries.json";
    // The old content that has to survive when the writer dies before the new file is in place.
    ASSERT_TRUE(call("sync_calendar_entries", {{"entries", Json::array({"old"})}}).ok);
    // A large array, so the write takes long enough to be cut short.
    const fs::path args = home_.data_dir().parent_path() / "calendar-args.json";
    {
        Json entries = Json::array();
        for (int i = 0; i < 150000; ++i) entries.push_back({{"i", i}, {"t", "entry text"}});
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the child process reads it.
        std::ofstream(args) << Json{{"entries", entries}}.dump();
    }
    // Two delays in seconds cut the writer at different moments. A fast run may even finish, so
    // both the old and the new content are accepted below.
    for (const char* after : {"0.1", "0.3"}) {
        // KILL cannot be caught, so the writer gets no chance to tidy up. Its exit status is
        // ignored, as a killed run is expected to fail.
        const std::string cmd = std::string("timeout -s KILL ") + after + " " + QV_INVOKE +
                                " sync_calendar_entries @" + args.string() + " >/dev/null 2>&1";
        (void)std::system(cmd.c_str());
        // With exceptions off, a half-written or empty file gives a discarded value, which the
        // assertion reports together with the delay.
        auto value = Json::parse(read_text(file), nullptr, false);
        ASSERT_FALSE(value.is_discarded()) << "killed after " << after;
        EXPECT_TRUE(value == Json::array({"old"}) || value.size() == 150000u) << after;
    }
    // Whatever temporary a killed writer left is gone after the next start.
    ASSERT_EQ(std::system((std::string(QV_INVOKE) + " get_crash_log '{}' >/dev/null 2>&1").c_str()),
              0);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(home_.data_dir()))
        if (e.path().filename().string().rfind("calendar-entries", 0) == 0)
            left.push_back(e.path().filename().string());
    // Comparing the whole list checks two things: no leftover beside the file, and the file itself
    // still there.
    EXPECT_EQ(left, std::vector<std::string>{"calendar-entries.json"});
}

}  // namespace
}  // namespace qv::testing
