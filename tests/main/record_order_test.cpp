// Every page command that answers a typed record, run through qv-invoke
// against a HOME of its own, a stand-in backend and a stand-in model server:
// the keys of each reply, read off its bytes in the order they stand, must be
// the record's members in their declared order. A record written as a
// generic value would come out with its keys sorted instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/router.hpp"
#include "backend/backend_fixtures.hpp"
#include "tools/support/fake_model_server.hpp"
#include "tools/support/test_env.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Keys = std::vector<std::string>;

// Every command whose answer is a typed record (alone or in a list). A new
// one goes here and gets a case below.
const std::set<std::string> kTypedRecordCommands = {
    "get_scheduled_jobs",
    "heartbeat_status",
    "heartbeat_trigger",
    "fs_list_dir",
    "fs_search",
    "list_avatar_files",
    "backup_create",
    "backup_restore",
    "list_ollama_models",
    "list_projects",
    "create_project",
    "list_topics",
    "create_topic",
    "ensure_default_topics",
    "list_skills",
    "get_skill",
    "skill_rag_query",
    "agent_list",
    "agent_create",
    "agent_update",
    "agent_history",
    "reference_files_list",
    "reference_files_write",
    "send_agent_message",
    "news_scan_agent_message",
};

// The object keys of a JSON text, in the order they stand in it, nested
// objects included where they stand.
class KeyRecorder : public json::json_sax_t {
  public:
    // Filled in reading order and never sorted or freed of duplicates, so a list of two equal
    // records gives its keys twice.
    Keys keys;
    // The value callbacks return true to let the parse go on; only key() records anything.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(json::number_integer_t) override { return true; }
    bool number_unsigned(json::number_unsigned_t) override { return true; }
    bool number_float(json::number_float_t, const json::string_t&) override { return true; }
    bool string(json::string_t&) override { return true; }
    bool binary(json::binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    // Called when the parser reaches a key, before the value, which is why an outer key comes
    // ahead of the keys nested under it.
    bool key(json::string_t& k) override {
        keys.push_back(k);
        return true;
    }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // Returning false ends the parse, and sax_parse then gives false to keys_in_order.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

// Nullopt means the text is not valid JSON, which differs from an empty list: "[]" is valid and
// has no keys. Reading events instead of building a json value matters, because nlohmann's default
// object sorts its keys and would hide the order under test.
std::optional<Keys> keys_in_order(const std::string& text) {
    KeyRecorder r;
    if (!json::sax_parse(text, &r)) return std::nullopt;
    return r.keys;
}

// The left side is taken by value, so the shared key lists stay unchanged.
Keys operator+(Keys a, const Keys& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The keys of a list of n equal records. times(kProject, 2) is id, name, id, name; with n of 0 it
// is empty.
Keys times(const Keys& k, int n) {
    Keys out;
    for (int i = 0; i < n; ++i) out = out + k;
    return out;
}

// `outer` with the keys of the value of its member `key` standing after it.
Keys nest(const Keys& outer, const std::string& key, const Keys& inner) {
    Keys out;
    for (const auto& k : outer) {
        out.push_back(k);
        // The inner keys go in right after the matching one: outer {response, steps, finished}
        // with inner {id} under steps gives response, steps, id, finished. This describes a member
        // holding one object or a list of one; for a longer list, pass times(inner, n). If no key
        // matches, outer comes back unchanged.
        if (k == key) out = out + inner;
    }
    return out;
}

// The members of each record, as declared.
const Keys kScheduledJobInfo = {
    "id",          "name",          "description", "enabled",     "schedule_text", "action_text",
    "next_run_ms", "running_at_ms", "last_status", "business_id", "visibility"};
const Keys kCheckResult = {"check_id", "status", "message", "timestamp", "target", "channel"};
const Keys kHeartbeatExecution = {"timestamp", "status", "results", "summary"};
// A run adds no keys below checks or alerts in the expected replies; only response is nested, see
// run_of_pass.
const Keys kHeartbeatRun = {"id",     "start_time", "end_time", "status",
                            "checks", "alerts",     "response"};
const Keys kHeartbeatStatus = {"running",     "enabled",           "interval",
                               "checksCount", "withinActiveHours", "lastExecution"};
const Keys kFsEntry = {"name", "is_dir", "path", "modified_unix"};
const Keys kAvatarFile = {"name", "data"};
const Keys kBackupResult = {"path", "size_bytes", "file_count"};
const Keys kRestoreResult = {"restored_from", "file_count", "backup_of_existing"};
const Keys kOllamaModelEntry = {"name", "size", "modified"};
const Keys kProject = {"id", "name"};  // a topic has the same form
const Keys kSkillSummary = {"name", "description", "version",  "source",
                            "path", "enabled",     "eligible", "gate"};
// The detail writes the summary's members flat at its front, not as a nested object. This constant
// is built from kSkillSummary, so it must stay below it: constants in one source file are
// initialized in the order they are defined.
const Keys kSkillDetail = kSkillSummary + Keys{"frontmatter", "body"};
const Keys kSkillRagQueryResult = {"skills", "xml"};
// An agent's answer leaves out members that have no value, so this full list matches only when the
// backend's data fills all 17. The replies below do so with 17 values in array form, in this same
// order; a new member needs a value there too.
const Keys kAgentRecord = {"id",
                           "name",
                           "title",
                           "model",
                           "provider",
                           "persona",
                           "role",
                           "allowedTools",
                           "avatarUrl",
                           "gender",
                           "voice",
                           "preset",
                           "referenceFiles",
                           "heygenAvatarId",
                           "heygenAvatarVariants",
                           "heygenVoiceId",
                           "createdAt"};
const Keys kDispatchHistoryEntry = {"id", "task", "result", "timestamp"};
const Keys kReferenceFileInfo = {"filename", "size", "modified"};
const Keys kAgentStep = {"id", "type", "content", "timestamp", "metadata"};
const Keys kAgentResponse = {"response", "steps", "finished", "needsConfirmation", "usage"};

// One command of a session and what is expected of it. The arguments default to an empty object,
// which suits commands that take none.
struct Call {
    std::string name;
    json args = json::object();
    std::optional<Keys> keys;  // none: a step that must only succeed
};

// One run of qv-invoke: the backend's answer to every request, variables
// beside HOME, the calls in order.
struct Session {
    std::string reply = R"({"success":true,"data":null})";
    std::map<std::string, std::optional<std::string>> env;
    std::vector<Call> calls;
};

class RecordOrder : public ::testing::Test {
  protected:
    RecordOrder() {
        // Set in the test's own environment, not in the map that run() hands over, so these paths
        // hold for every session without being repeated in its env.
        env_.set("FAKE_REPLY_FILE", (work_ / "reply.txt").string());
        env_.set("FAKE_LOG_FILE", (work_ / "log.jsonl").string());
    }
    ~RecordOrder() override { fs::remove_all(work_); }

    // Runs the session and checks each call's key order; gives the commands checked.
    std::set<std::string> run(const Session& s) {
        // Rewritten before each run and fixed while it lasts, so every call of a session gets the
        // same backend data. That is why calls are grouped by the form of reply they can read.
        testing::write_file(work_ / "reply.txt", s.reply);
        std::vector<std::string> argv = {QV_INVOKE};
        for (const auto& c : s.calls) {
            argv.push_back(c.name);
            argv.push_back(c.args.dump());
        }
        // A copy, since the session is const. HOME is assigned last and so wins over any value the
        // session carries.
        auto env = s.env;
        env["HOME"] = home_.path().string();
        auto r = testing::run_program(argv, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // ASSERT cannot be used in a function that returns a value, so the loop below is bounded
        // by both sizes and a short output does not lead to reading past the end.
        EXPECT_EQ(lines.size(), s.calls.size()) << r.out << r.err;

        std::set<std::string> checked;
        for (std::size_t i = 0; i < s.calls.size() && i < lines.size(); ++i) {
            const Call& c = s.calls[i];
            const std::string& line = lines[i];
            const std::string head = "{\"ok\":";
            // The prefix test comes first, so back() is not reached for an empty line.
            if (line.rfind(head, 0) != 0 || line.back() != '}') {
                ADD_FAILURE() << c.name << " failed: " << line;
                continue;
            }
            // A step without keys has already passed its only check, that it answered "ok".
            if (!c.keys) continue;
            // Cuts the wrapper off the raw bytes: for {"ok":[]} of 9 characters, the head is 6, so
            // 9 - 6 - 1 = 2 characters are left, "[]".
            const std::string value = line.substr(head.size(), line.size() - head.size() - 1);
            auto got = keys_in_order(value);
            // If the value does not parse, got is nullopt, which differs from any expected list
            // and fails here.
            EXPECT_EQ(got, c.keys) << c.name << ": " << value;
            // Only a match counts as checked, so a command that fails also turns up as uncovered
            // in the final comparison.
            if (got == c.keys) checked.insert(c.name);
        }
        return checked;
    }

    // The members are built in the order written here and all exist before the constructor's body
    // runs, so it can use both work_ and env_.
    fs::path work_ = testing::make_temp_dir("qv-record-order-");
    testing::TempHome home_;
    testing::ScopedEnv env_;
    testing::BackendTree tree_{(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_reply_backend.js")};
};

TEST_F(RecordOrder, EveryTypedRecordCommandAnswersInDeclaredOrder) {
    // A single file, because fs_list_dir and fs_search are each expected to give exactly one
    // entry. The search asks for "ALPHA" and must still find alpha.txt.
    const fs::path listing = home_.path() / "listing";
    testing::write_file(listing / "alpha.txt", "a");
    // The hex escape ends at the P, which is not a hex digit, so this is one byte followed by
    // "PNG". One avatar file gives one record.
    testing::write_file(home_.data_dir() / "avatars" / "me.png", "\x89PNG");
    testing::write_file(home_.data_dir() / "notes.txt", "kept");
    const fs::path workspace = home_.path() / "workspace";
    // One checklist line makes one check, matching the single kCheckResult nested under results
    // below.
    testing::write_file(workspace / "HEARTBEAT.md", "- [ ] Disk space [target=ui]\n");
    // Both backup sessions get this path as the dialog's answer: the first writes the archive, the
    // second restores from it.
    const std::string archive = (home_.path() / "backup.zip").string();

    // The tag list holds one model, so one entry is expected. Its keys stand in a different order
    // from the record's.
    testing::FakeModelServer ollama(
        {},
        {(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_ollama_server.js"),
         {{"FAKE_OLLAMA_TAGS_BODY",
           R"({"models":[{"modified_at":"2026-01-01T00:00:00Z","size":4661224676,"name":"m:7b"}]})"}}});
    // Must hold before the port is put into a session's env.
    ASSERT_EQ(ollama.error(), "");

    // The backend's records come with their keys in another order, and a
    // scheduled job once in its array form.
    const std::string job_object = R"({"visibility":"always","business_id":"b","last_status":null,
        "running_at_ms":null,"next_run_ms":5,"action_text":"a","schedule_text":"s","enabled":true,
        "description":null,"name":"n","id":"j1"})";
    // Array form gives members by position: these nine values fill id to last_status. The answer
    // must still hold all eleven keys, so business_id and visibility are written even when the
    // backend sends nothing for them.
    const std::string job_array = R"(["j2","n2",null,false,"s","a",null,null,"ok"])";
    const std::string skill = R"({"gate":null,"eligible":true,"enabled":true,"path":"/p",
        "source":"local","version":null,"description":null,"name":"s"})";

    // A pass of one check, and the run that holds it.
    const Keys execution = nest(kHeartbeatExecution, "results", kCheckResult);
    // The expected keys are the run's 7 members with the pass after response: 4 of its own and the
    // check's 6 after results, 17 in all. heartbeat_status puts its own 6 around them.
    const Keys run_of_pass = nest(kHeartbeatRun, "response", execution);

    // The order matters. Within the heartbeat session, init supplies the workspace, trigger makes
    // a pass, and only then does status have a lastExecution to show. Across sessions,
    // backup_create must come before backup_restore, which reads its archive. Object replies from
    // the backend list their keys out of declared order, so passing them through as they came
    // would fail, as sorting them would. Records with null members, such as skill_rag_query's
    // skills, are still expected to show those keys.
    const std::vector<Session> sessions = {
        {R"({"success":true,"data":[)" + job_object + "," + job_array + "]}",
         {},
         {{"get_scheduled_jobs", json::object(), times(kScheduledJobInfo, 2)}}},
        {R"({"success":true,"data":{"response":"STATUS: OK\nMESSAGE: fine"}})",
         {},
         {{"heartbeat_init", {{"workspaceDir", workspace.string()}}, std::nullopt},
          {"heartbeat_trigger", json::object(), execution},
          {"heartbeat_status", json::object(),
           nest(kHeartbeatStatus, "lastExecution", run_of_pass)}}},
        {R"({"success":true,"data":null})",
         {{"QV_TEST_OLLAMA_PORT", std::to_string(ollama.port())}},
         {{"fs_list_dir", {{"path", listing.string()}}, kFsEntry},
          {"fs_search", {{"root", listing.string()}, {"query", "ALPHA"}}, kFsEntry},
          {"list_avatar_files", json::object(), kAvatarFile},
          {"list_ollama_models", json::object(), kOllamaModelEntry}}},
        {R"({"success":true,"data":null})",
         {{"QV_TEST_DIALOG_ANSWER", archive}},
         {{"backup_create", json::object(), kBackupResult}}},
        {R"({"success":true,"data":null})",
         {{"QV_TEST_DIALOG_ANSWER", archive}},
         {{"backup_restore", json::object(), kRestoreResult}}},
        {R"({"success":true,"data":[{"name":"General","id":"t1"},{"name":"Other","id":"t2"}]})",
         {},
         {{"list_projects", json::object(), times(kProject, 2)},
          {"list_topics", {{"projectId", "p1"}}, times(kProject, 2)},
          {"ensure_default_topics",
           {{"projectId", "p1"}, {"defaultsJson", "[]"}},
           times(kProject, 2)}}},
        {R"({"success":true,"data":{"name":"General","id":"t1"}})",
         {},
         {{"create_project", {{"name", "General"}}, kProject},
          {"create_topic", {{"projectId", "p1"}, {"name", "General"}}, kProject}}},
        {R"({"success":true,"data":[)" + skill + "]}",
         {},
         {{"list_skills", json::object(), kSkillSummary}}},
        {R"({"success":true,"data":{"body":"b","frontmatter":null,"gate":null,"eligible":true,
            "enabled":true,"path":"/p","source":"local","version":"1","description":"d","name":"s"}})",
         {},
         {{"get_skill", {{"name", "s"}}, kSkillDetail}}},
        {R"({"success":true,"data":{"xml":"","skills":null}})",
         {},
         {{"skill_rag_query", {{"userMessage", "hello"}}, kSkillRagQueryResult}}},
        {R"({"success":true,"data":[["a1","Ava","Lead","m","p","kind","r",["t"],"u","f","v",true,
            ["doc.md"],"h","variants","hv","2026-01-01"]]})",
         {},
         {{"agent_list", json::object(), kAgentRecord}}},
        {R"({"success":true,"data":["a1","Ava","Lead","m","p","kind","r",["t"],"u","f","v",true,
            ["doc.md"],"h","variants","hv","2026-01-01"]})",
         {},
         {{"agent_create",
           {{"request", {{"name", "Ava"}, {"model", "m"}, {"persona", "kind"}}}},
           kAgentRecord},
          {"agent_update",
           {{"request", {{"id", "a1"}, {"name", "Ava"}, {"model", "m"}, {"persona", "kind"}}}},
           kAgentRecord}}},
        {R"({"success":true,"data":{"usage":null,"needsConfirmation":null,"finished":true,
            "steps":[{"metadata":null,"timestamp":-1,"content":"c","type":"text","id":"s1"}],
            "response":"hi"}})",
         {},
         {{"send_agent_message",
           {{"projectId", "p1"}, {"topicId", "t1"}, {"message", "hi"}},
           nest(kAgentResponse, "steps", kAgentStep)},
          {"news_scan_agent_message",
           {{"projectId", "p1"}, {"topicId", "t1"}, {"message", "hi"}},
           nest(kAgentResponse, "steps", kAgentStep)}}},
        {R"({"success":true,"data":[{"timestamp":"now","result":"r","task":"t","id":"d1"}]})",
         {},
         {{"agent_history", {{"agentId", "a1"}}, kDispatchHistoryEntry}}},
        {R"({"success":true,"data":[{"modified":"now","size":3,"filename":"doc.md"}]})",
         {},
         {{"reference_files_list", json::object(), kReferenceFileInfo}}},
        {R"({"success":true,"data":{"modified":"now","size":3,"filename":"doc.md"}})",
         {},
         {{"reference_files_write",
           {{"filename", "doc.md"}, {"content", "abc"}},
           kReferenceFileInfo}}},
    };

    std::set<std::string> covered;
    for (const auto& s : sessions) {
        auto checked = run(s);
        covered.insert(checked.begin(), checked.end());
    }
    // Equality works both ways: a listed command without a passing case fails, and so does a
    // checked command that is not on the list.
    EXPECT_EQ(covered, kTypedRecordCommands);
}

// Looks the names up in the real command table without running the program, so a renamed or
// misspelled command is reported by name.
TEST(RecordOrderTable, NamesOnlyCommandsOfTheProgram) {
    for (const auto& name : kTypedRecordCommands)
        EXPECT_NE(router::command_table().find(name), nullptr) << name;
}

// Tests the measuring tool itself, since the record test is only as good as this order. Here d
// follows a, and c, inside d's list, comes before e.
TEST(RecordOrderKeys, ReadsKeysWhereTheyStand) {
    EXPECT_EQ(keys_in_order(R"({"b":1,"a":{"d":[{"c":null}],"e":2}})"),
              (Keys{"b", "a", "d", "c", "e"}));
    EXPECT_EQ(keys_in_order("[]"), Keys{});
    // Text cut off after a key gives nullopt, not the keys read so far.
    EXPECT_EQ(keys_in_order("{\"a\":"), std::nullopt);
}

}  // namespace
}  // namespace qv
