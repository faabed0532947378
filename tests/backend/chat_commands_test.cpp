// The chat store's commands: reply reading against a fake backend in this
// process, and the whole road through qv-invoke and the real bundle.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/router.hpp"
#include "backend/backend_fixtures.hpp"
#include "backend/bridge_notice.hpp"
#include "tools/support/command_call.hpp"
#include "tools/support/join_pools.hpp"

namespace qv::chat {
// Runs the chat commands through a command table in this process against a scripted backend, then
// through qv-invoke against the real bundle. In the fixture's tests, environment variables choose
// the backend's reply, and a temporary folder receives its arguments and one file per started
// process, which recorded_args() and runs() read back. The end-to-end test starts a new program
// for each batch and passes on the ids returned by earlier ones, so whatever a later batch finds
// must have been stored.
void register_commands(router::CommandTable& t);
}

namespace qv {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

using Reply = testing::CommandReply;

class ChatCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        chat::register_commands(table_);
        env_.set("FAKE_PID_DIR", pids_.string());
        env_.set("FAKE_ARGS_FILE", (pids_ / "args.json").string());
    }
    void TearDown() override {
        // The notifier is set for the whole process, and the tests install lambdas that hold
        // references to their local counters. Those counters are gone once the test body returns,
        // so the notifier must not outlast the test.
        backend::set_history_notifier(nullptr);
        fs::remove_all(pids_);
    }

    Reply call(const std::string& name, Json args) {
        bool routed = false;
        Reply r = testing::call_command(table_, name, std::move(args), &routed);
        // A name the table does not route fails here, so that it cannot pass for a refusal by the
        // command itself.
        EXPECT_TRUE(routed);
        return r;
    }

    // Describes the latest run, so it has to be read before the next call. "args" holds the
    // arguments as sent; "resolved" holds, at the same positions, what the backend read for them.
    Json recorded_args() { return Json::parse(testing::read_file(pids_ / "args.json")); }
    // Counts the files named "oneshot-<pid>", one for each such process; files of other roles in
    // the folder are left out.
    size_t runs() { return testing::started_processes(pids_).count("oneshot"); }

    router::CommandTable table_;
    testing::TempHome home_;
    testing::BackendTree tree_{testing::fake_backend_script()};
    fs::path pids_ = testing::make_temp_dir("qv-pids-");
    testing::ScopedEnv env_;
};

TEST_F(ChatCommandsTest, RepliesAreReadAsTypedEnvelopes) {
    struct Case {
        std::string command;
        std::string reply;
        bool ok;
        Json value;
    };
    const std::string p = "Failed to parse response: ";
    // Non-null data gives an ok answer even beside "success":false, and members other than id and
    // name are dropped. Error positions tell where reading stopped: {"data":[]} is 11 characters
    // long and the lack of success shows only at the closing brace, hence column 11. With a
    // repeated id, the second key ends at column 39.
    const std::vector<Case> cases = {
        {"list_projects", R"({"success":true,"data":[]})", true, Json::array()},
        {"list_projects", R"({"success":true,"data":[{"id":"p1","name":"A","createdAt":"t"}]})",
         true, Json::parse(R"([{"id":"p1","name":"A"}])")},
        {"list_projects", R"({"success":false,"error":"ignored","data":[{"id":"p1","name":"A"}]})",
         true, Json::parse(R"([{"id":"p1","name":"A"}])")},
        {"list_projects", R"({"success":false,"error":"The chat store is busy"})", false,
         "The chat store is busy"},
        {"list_projects", R"({"success":false})", false, "Unknown error"},
        {"list_projects", R"({"success":true,"data":null,"error":null})", false, "Unknown error"},
        {"list_projects", " {\"success\":true,\"data\":[]}\n", true, Json::array()},
        {"list_projects", R"({"data":[]})", false,
         p + "missing field `success` at line 1 column 11"},
        {"list_projects", R"({"success":true,"data":[{"id":"p1"}]})", false,
         p + "missing field `name` at line 1 column 35"},
        {"list_projects", R"({"success":true,"data":[{"id":"p1","id":"p2","name":"A"}]})", false,
         p + "duplicate field `id` at line 1 column 39"},
        {"list_projects", R"({"success":true,"data":[{"id":1,"name":"A"}]})", false,
         p + "invalid type: integer `1`, expected a string at line 1 column 31"},
        {"list_projects", R"({"success":"yes","data":[]})", false,
         p + "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
        {"list_projects", R"({"success":true,"data":{"id":"p1","name":"A"}})", false,
         p + "invalid type: map, expected a sequence at line 1 column 23"},
        {"list_projects", "{\"success\":true,\"data\":[]}\nlog", false,
         p + "trailing characters at line 2 column 1"},
        {"list_projects", "", false, p + "EOF while parsing a value at line 1 column 0"},
        {"create_project", R"({"success":true,"data":{"id":"p9","name":"N","extra":[1]}})", true,
         Json::parse(R"({"id":"p9","name":"N"})")},
        {"create_project", R"({"success":true,"data":["p9","N"]})", true,
         Json::parse(R"({"id":"p9","name":"N"})")},  // a record may come in array form
    };
    for (const auto& c : cases) {
        // Set anew for each row and gone at the end of the round, so no reply carries over to the
        // next row.
        testing::ScopedEnv env({{"FAKE_ONESHOT", "reply"}, {"FAKE_REPLY", c.reply}});
        // create_project is refused without a name before the backend runs, and then its reply
        // would never be read.
        Json args = c.command == "create_project" ? Json{{"name", "N"}} : Json::object();
        Reply r = call(c.command, args);
        EXPECT_EQ(r.ok, c.ok) << c.reply << " -> " << r.value;
        EXPECT_EQ(r.value, c.value) << c.reply;
    }
}

TEST_F(ChatCommandsTest, ArgumentsGoToTheBackendInOrder) {
    // The call fails on reading the reply, but the backend has run by then and its arguments are
    // on record. That is why the two list calls below are judged by the recorded arguments alone.
    ASSERT_TRUE(call("create_topic", {{"projectId", "p1"}, {"name", "Ideas"}}).ok ==
                false);  // echo is no Topic
    EXPECT_EQ(recorded_args()["args"], Json({"create-topic", "p1", "Ideas"}));
    call("list_topics", {{"projectId", "p1"}});
    EXPECT_EQ(recorded_args()["args"], Json({"list-topics", "p1"}));
    call("list_projects", Json::object());
    EXPECT_EQ(recorded_args()["args"], Json({"list-projects"}));

    int notices = 0;
    // Installed only now, so the count covers the append alone. It is read right after the call
    // returns, which means the notice has to arrive before that.
    backend::set_history_notifier([&](const std::string& p, const std::string& t) {
        EXPECT_EQ(p, "p1");
        EXPECT_EQ(t, "t1");
        ++notices;
    });
    Reply appended = call("append_chat_message",
                          {{"projectId", "p1"}, {"topicId", "t1"}, {"role", ""}, {"content", ""}});
    EXPECT_TRUE(appended.ok);
    EXPECT_EQ(appended.value, Json(nullptr));
    // Empty texts keep their places, role at index 3 and content at index 4. Empty is accepted
    // here, whereas a missing role is refused.
    EXPECT_EQ(recorded_args()["args"], Json({"chat-append", "p1", "t1", "", ""}));
    EXPECT_EQ(notices, 1);
}

TEST_F(ChatCommandsTest, AppendReportsARefusalAndAFailedRun) {
    int notices = 0;
    backend::set_history_notifier([&](const std::string&, const std::string&) { ++notices; });
    const Json args = {{"projectId", "p"}, {"topicId", "t"}, {"role", "user"}, {"content", "hi"}};
    struct Case {
        std::string reply;
        bool ok;
        Json value;
    };
    // A refusal of the backend means the message was not kept; any other
    // output counts as kept.
    const std::vector<Case> cases = {
        {R"({"success":false,"error":"Unknown topic: t"})", false, "Unknown topic: t"},
        {R"({"success":false})", false, "Unknown error"},
        {R"({"success":true,"data":{"id":"m1"}})", true, nullptr},
        {"not an envelope", true, nullptr},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv env({{"FAKE_ONESHOT", "reply"}, {"FAKE_REPLY", c.reply}});
        Reply r = call("append_chat_message", args);
        EXPECT_EQ(r.ok, c.ok) << c.reply;
        EXPECT_EQ(r.value, c.value) << c.reply;
    }
    {
        // Unlike odd output from a run that succeeds, a nonzero exit code makes the append fail,
        // and the error carries the code and both output streams.
        testing::ScopedEnv env({{"FAKE_ONESHOT", "silent-exit-3"}});
        Reply r = call("append_chat_message", args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, "Node process failed with code 3:\nSTDOUT: \nSTDERR: boom on stderr");
    }
    // Five calls were made: the third and fourth rows count as kept, while the two refusals and
    // the failed run add no notice.
    EXPECT_EQ(notices, 2) << "only kept messages are announced";
}

TEST_F(ChatCommandsTest, MissingArgumentsAreRefusedBeforeTheBackendRuns) {
    const std::vector<std::pair<std::string, Json>> cases = {
        {"list_topics", Json::object()},
        {"create_topic", Json::object()},
        {"create_topic", {{"projectId", 5}, {"name", "x"}}},
        {"create_project", {{"name", nullptr}}},
        {"append_chat_message", {{"projectId", "p"}, {"topicId", "t"}, {"content", "c"}}},
    };
    // keys[i] is the argument that the refusal of cases[i] has to name. The second case lacks both
    // projectId and name, and projectId is the one reported; a number or a null is refused just
    // like a missing argument.
    const std::vector<std::string> keys = {"projectId", "projectId", "projectId", "name", "role"};
    for (size_t i = 0; i < cases.size(); ++i) {
        Reply r = call(cases[i].first, cases[i].second);
        EXPECT_FALSE(r.ok) << cases[i].first;
        ASSERT_TRUE(r.value.is_string());
        EXPECT_NE(r.value.get<std::string>().find(keys[i]), std::string::npos) << r.value;
    }
    // No one-shot process left its file, so the refusals came before any run was started.
    EXPECT_EQ(runs(), 0u);
}

TEST_F(ChatCommandsTest, LongAndReferenceLikeTextsTravelInStagingFiles) {
    const std::string long_text(5000, 'L');
    // This text is short, but it begins with the marker of a staging file. Sent as it is, it would
    // be taken for a reference instead of a message, so it has to be staged as well.
    const std::string reference_like = "@qvmsg:/etc/passwd";
    for (const std::string& content : {long_text, reference_like}) {
        call("append_chat_message",
             {{"projectId", "p"}, {"topicId", "t"}, {"role", "user"}, {"content", content}});
        Json rec = recorded_args();
        // Index 4 is the content, after the command name, project, topic and role.
        const std::string sent = rec["args"][4];
        ASSERT_EQ(sent.rfind("@qvmsg:", 0), 0u);
        // The prefix check above would also hold if this text had been passed on unchanged; this
        // line rules that out.
        EXPECT_NE(sent, reference_like);
        EXPECT_EQ(rec["resolved"][4]["text"], content) << "the backend reads the text itself";
        // Dropping the 7 characters of "@qvmsg:" leaves the path of the file.
        EXPECT_FALSE(fs::exists(sent.substr(7))) << "the staging file is gone after the call";
    }
}

// ---- through qv-invoke and the real bundle ---------------------------------

std::vector<Json> invoke(const std::vector<std::pair<std::string, Json>>& calls) {
    // Names and JSON arguments alternate after the program, so two calls make five entries.
    std::vector<std::string> argv{QV_INVOKE};
    for (const auto& [name, args] : calls) {
        argv.push_back(name);
        argv.push_back(args.dump());
    }
    auto r = testing::run_program(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Json> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    // Each call answers with one line, and callers match answers to calls by index, so the counts
    // must agree. ASSERT_EQ cannot be used here because it needs a function that returns void.
    EXPECT_EQ(out.size(), calls.size()) << r.out << r.err;
    return out;
}

TEST(ChatStoreEndToEnd, ProjectsTopicsAndMessagesSurviveARestart) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());

    auto first =
        invoke({{"create_project", {{"name", "Alpha"}}}, {"list_projects", Json::object()}});
    ASSERT_TRUE(first[0].contains("ok")) << first[0];
    const Json project = first[0]["ok"];
    EXPECT_EQ(project.size(), 2u) << "only id and name reach the page";
    EXPECT_EQ(project["name"], "Alpha");
    EXPECT_EQ(first[1]["ok"], Json::array({project}));
    const std::string pid = project["id"];

    // The last two calls are meant to fail. Each still gets its own "err" line, and invoke()
    // expects exit code 0 even so: a refused call neither ends the batch nor fails the program.
    auto second = invoke({
        {"create_topic", {{"projectId", pid}, {"name", "Plans"}}},
        {"list_topics", {{"projectId", pid}}},
        {"list_topics", {{"projectId", "no-such-project"}}},
        {"create_topic", {{"name", "Plans"}}},
    });
    ASSERT_TRUE(second[0].contains("ok")) << second[0];
    const Json topic = second[0]["ok"];
    EXPECT_EQ(topic.size(), 2u);
    EXPECT_EQ(topic["name"], "Plans");
    EXPECT_EQ(second[1]["ok"], Json::array({topic}));
    // An unknown project is an error, not an empty list of topics.
    EXPECT_EQ(second[2], Json({{"err", "Unknown project: no-such-project"}}));
    ASSERT_TRUE(second[3].contains("err"));
    EXPECT_NE(second[3]["err"].get<std::string>().find("projectId"), std::string::npos);

    // Longer than the 5000 characters that were staged in the fixture's test, so this message
    // takes the staging file's way through the real bundle.
    const std::string long_message(6000, 'm');
    const std::string tid = topic["id"];
    auto third = invoke({
        {"append_chat_message",
         {{"projectId", pid}, {"topicId", tid}, {"role", "user"}, {"content", "hello"}}},
        {"append_chat_message",
         {{"projectId", pid}, {"topicId", tid}, {"role", "assistant"}, {"content", long_message}}},
    });
    EXPECT_EQ(third[0], Json({{"ok", nullptr}}));
    EXPECT_EQ(third[1], Json({{"ok", nullptr}}));

    // A new run of the program finds everything on disk.
    auto after = invoke({{"list_projects", Json::object()}, {"list_topics", {{"projectId", pid}}}});
    // Comparing with the whole project object from the first batch also shows that its id has not
    // changed and that there is no second project.
    EXPECT_EQ(after[0]["ok"], Json::array({project}));
    EXPECT_EQ(after[1]["ok"], Json::array({topic}));

    // Both messages, the staged one whole; read with the bundle's own store code.
    const std::string script =
        "const s=require(process.argv[1]+'/lib/store');const "
        "c=require(process.argv[1]+'/lib/chat-store');"
        "const "
        "db=s.open();process.stdout.write(JSON.stringify(c.listMessages(db,process.argv[2],process."
        "argv[3]).map(m=>[m.role,m.content])));";
    auto messages =
        testing::run_program({"node", "-e", script, testing::real_bundle_dir().string(), pid, tid});
    ASSERT_EQ(messages.exit_code, 0) << messages.err;
    // The expected JSON is joined as text, with the message between the two quotes; this works
    // because a run of the letter m needs no escaping.
    EXPECT_EQ(Json::parse(messages.out),
              Json::parse(R"([["user","hello"],["assistant",")" + long_message + "\"]]"));
}

}  // namespace
}  // namespace qv
