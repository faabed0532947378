/*
 * Tests how a command call is looked up, decoded, run and answered. Each test fills a CommandTable
 * with small handlers, passes a CommandCall to route_command, and receives the outcome through the
 * call's reply callback. The callback may run on another thread, so the tests wait on a promise
 * that it fulfils. The later tests look at the answer's written form: records must keep their
 * declared member order, while generic values come out with sorted keys. A callback may take
 * either the Answer or a plain Json, and both ways are covered.
 */
#include "app/router.hpp"

#include <gtest/gtest.h>

#include <future>
#include <tuple>
#include <thread>

#include "config/config.hpp"
#include "platform/env.hpp"
#include "records/agent_records.hpp"
#include "records/conversation_records.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"

namespace qv::router {
namespace {

// What the callback received, kept as one value so it can travel through a promise.
struct Reply {
    bool ok;
    Json value;
};

// Gives each test a fresh table of handlers, one for each behaviour: reading arguments, running on
// either kind of thread, failing and throwing. The handlers capture this, so they must not run
// after the fixture is gone.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        table_.add("echo_sync", Kind::Sync, [this](Invocation& inv) -> Result<Json> {
            // Stored before any argument is read, so it is set even when decoding fails. Waiting
            // for the reply orders this write before the test's read.
            sync_thread_ = std::this_thread::get_id();
            // The reading order decides which error is reported: with an empty object, projectId
            // is named, although name is absent as well.
            QV_TRY_ASSIGN(auto project_id, inv.arg<std::string>("projectId"));
            QV_TRY_ASSIGN(auto name, inv.arg<std::string>("name"));
            QV_TRY_ASSIGN(auto limit, inv.opt<std::uint32_t>("limit"));
            // An absent limit is written as null, so the key is in the reply either way.
            return Json{{"projectId", project_id}, {"name", name}, {"limit", limit ? Json(*limit) : Json()}};
        });
        table_.add("echo_async", Kind::Async, [this](Invocation& inv) -> Result<Json> {
            async_thread_ = std::this_thread::get_id();
            QV_TRY_ASSIGN(auto text, inv.arg<std::string>("text"));
            return Json(text);
        });
        table_.add("no_args", Kind::Sync, [](Invocation&) -> Result<Json> { return Json(); });
        table_.add("fails", Kind::Async, [](Invocation&) -> Result<Json> { return err("Failed to do it: because"); });
        // Throws instead of returning an error, to show that the router still replies when a
        // handler does not return.
        table_.add("throws", Kind::Sync, [](Invocation&) -> Result<Json> { throw std::runtime_error("boom"); });
    }

    // Routes one call and waits for its single reply.
    Reply call(const std::string& name, Json args, bool raw = false) {
        // Shared ownership, because the callback may still be held or called on another thread
        // after call() has returned.
        auto promise = std::make_shared<std::promise<Reply>>();
        auto count = std::make_shared<std::atomic<int>>(0);
        CommandCall c;
        c.name = name;
        c.args = std::move(args);
        c.raw_body = raw;
        c.reply = [promise, count](bool ok, Json value) {
            // A second set_value would throw, so only the first reply is passed on; later ones are
            // just counted for the check below.
            if (count->fetch_add(1) == 0) promise->set_value({ok, std::move(value)});
        };
        bool found = route_command(table_, nullptr, std::move(c));
        // A call that was not found gets no reply from the router, so waiting would run into the
        // timeout. The text is built here instead.
        if (!found) return {false, Json(not_found_text(name))};
        auto fut = promise->get_future();
        EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto r = fut.get();
        // A short pause gives a second, unwanted reply time to arrive before the count is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(count->load(), 1) << "exactly one reply per call";
        return r;
    }

    CommandTable table_;
    std::thread::id sync_thread_, async_thread_;
};

TEST_F(RouterTest, SynchronousCommandRunsOnTheCallingThread) {
    // The unknown key "extra" is ignored, not rejected.
    auto r = call("echo_sync", {{"projectId", "p1"}, {"name", "n"}, {"extra", 1}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, (Json{{"projectId", "p1"}, {"name", "n"}, {"limit", nullptr}}));
    EXPECT_EQ(sync_thread_, std::this_thread::get_id());
}

TEST_F(RouterTest, AsynchronousCommandRepliesFromAPoolThread) {
    auto r = call("echo_async", {{"text", "hi"}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, "hi");
    EXPECT_NE(async_thread_, std::this_thread::get_id());
}

TEST_F(RouterTest, UnknownNamesAreNotFound) {
    // Lookup is exact: a change of case, a trailing space or newline, or a missing letter makes
    // another name.
    for (const char* name : {"Echo_sync", "echo_sync ", "echo_syn", "", "echo_sync\n"}) {
        CommandCall c;
        c.name = name;
        bool replied = false;
        c.reply = [&](bool, Json) { replied = true; };
        // False is the only signal for an unknown name; the callback must stay unused, and the
        // caller makes up the error text.
        EXPECT_FALSE(route_command(table_, nullptr, std::move(c))) << name;
        EXPECT_FALSE(replied);
    }
    EXPECT_EQ(not_found_text("Echo_sync"), "Command Echo_sync not found");
}

TEST_F(RouterTest, DecodingRejections) {
    struct Case {
        const char* name;
        Json args;
        bool raw;
        std::string error;
    };
    // Each text names the argument, the command and the cause. A wrong JSON type gives "invalid
    // type", while a number of the right kind outside the range gives "invalid value", as with -1
    // for a u32. Arguments that are an array or a string count as having no keys, so the first one
    // read is reported as missing. A raw body has its own message. The echo_async case shows that
    // these errors also reach the caller from a pool thread.
    const std::vector<Case> cases = {
        {"echo_sync", Json::object(), false,
         "invalid args `projectId` for command `echo_sync`: command echo_sync missing required key projectId"},
        {"echo_sync", {{"projectId", "p"}}, false,
         "invalid args `name` for command `echo_sync`: command echo_sync missing required key name"},
        {"echo_sync", {{"projectId", nullptr}, {"name", "n"}}, false,
         "invalid args `projectId` for command `echo_sync`: invalid type: null, expected a string"},
        {"echo_sync", {{"projectId", 5}, {"name", "n"}}, false,
         "invalid args `projectId` for command `echo_sync`: invalid type: integer `5`, expected a string"},
        {"echo_sync", {{"projectId", "p"}, {"name", "n"}, {"limit", -1}}, false,
         "invalid args `limit` for command `echo_sync`: invalid value: integer `-1`, expected u32"},
        {"echo_sync", {{"projectId", "p"}, {"name", "n"}, {"limit", "x"}}, false,
         "invalid args `limit` for command `echo_sync`: invalid type: string \"x\", expected u32"},
        {"echo_sync", Json::array({"p", "n"}), false,
         "invalid args `projectId` for command `echo_sync`: command echo_sync missing required key projectId"},
        {"echo_sync", Json("text"), false,
         "invalid args `projectId` for command `echo_sync`: command echo_sync missing required key projectId"},
        {"echo_sync", Json(), true,
         "invalid args `projectId` for command `echo_sync`: command echo_sync expected a value for key projectId "
         "but the IPC call used a bytes payload"},
        {"echo_async", {{"text", true}}, false,
         "invalid args `text` for command `echo_async`: invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = call(c.name, c.args, c.raw);
        EXPECT_FALSE(r.ok) << c.error;
        EXPECT_EQ(r.value, Json(c.error));
    }
}

TEST_F(RouterTest, OptionalNullIsAbsentAndEmptyObjectRunsArgumentFreeCommands) {
    // An explicit null for an optional argument is treated like leaving it out, whereas null for
    // the required projectId is an error in the table above.
    auto r = call("echo_sync", {{"projectId", "p"}, {"name", "n"}, {"limit", nullptr}});
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.value["limit"].is_null());
    auto n = call("no_args", Json::object());
    EXPECT_TRUE(n.ok);
    EXPECT_TRUE(n.value.is_null());
    // A raw body only matters to commands that read page arguments.
    EXPECT_TRUE(call("no_args", Json(), true).ok);
}

TEST_F(RouterTest, CommandErrorsPassUnchangedAndFailuresStillReply) {
    auto r = call("fails", Json::object());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Failed to do it: because");
    auto t = call("throws", Json::object());
    EXPECT_FALSE(t.ok);
    // The exception's own text, "boom", does not reach the caller; only the command's name does.
    EXPECT_EQ(t.value, "Command throws failed unexpectedly");
}

TEST_F(RouterTest, TraceLinesFollowTheVariable) {
    // The environment belongs to the whole process, so the previous value is kept and put back for
    // the tests that follow.
    auto saved = platform::get_env("DRAVIK_STARTUP_DIAGNOSTICS");
    auto dispatch = [&](const std::string& name) {
        CommandCall c;
        c.name = name;
        // These fit echo_sync, which therefore runs to its end. Being synchronous, it has finished
        // before "returned" is written, so the captured text is complete.
        c.args = {{"projectId", "p"}, {"name", "n"}};
        c.reply = [](bool, Json) {};
        ::testing::internal::CaptureStderr();
        trace_command_dispatch(table_, nullptr, std::move(c));
        return ::testing::internal::GetCapturedStderr();
    };
    platform::set_env("DRAVIK_STARTUP_DIAGNOSTICS", "");
    EXPECT_EQ(dispatch("echo_sync"), "[native-dispatch] begin echo_sync\n[native-dispatch] returned echo_sync\n");
    // A name that is not in the table gets the same pair of lines.
    EXPECT_EQ(dispatch("missing"), "[native-dispatch] begin missing\n[native-dispatch] returned missing\n");
    platform::unset_env("DRAVIK_STARTUP_DIAGNOSTICS");
    // The variable is read again at each dispatch: unsetting it silences the very next call.
    EXPECT_EQ(dispatch("echo_sync"), "");
    // If there was no value before, the variable is already unset and needs no restoring.
    if (saved) platform::set_env("DRAVIK_STARTUP_DIAGNOSTICS", *saved);
}

TEST(CommandTableTest, DuplicateRegistrationIsAFatalError) {
    CommandTable t;
    t.add("a", Kind::Sync, [](Invocation&) -> Result<Json> { return Json(); });
    // The name alone counts: a different kind does not make it a new command. The failed add
    // leaves the table at one entry.
    EXPECT_THROW(t.add("a", Kind::Async, [](Invocation&) -> Result<Json> { return Json(); }), std::exception);
    EXPECT_EQ(t.size(), 1u);
}

TEST(CommandTableTest, OnlyRegisteredSynchronousCommandsTakeADispatch) {
    CommandTable t;
    t.add("s", Kind::Sync, [](Invocation&) -> Result<Json> { return Json(); });
    t.add("a", Kind::Async, [](Invocation&) -> Result<Json> { return Json(); });
    // Without a set_dispatch call, a synchronous command runs in place.
    EXPECT_EQ(t.find("s")->dispatch.where, Dispatch::Where::InPlace);
    t.set_dispatch({"s"}, Dispatch::in_order("q"));
    EXPECT_EQ(t.find("s")->dispatch.where, Dispatch::Where::InOrder);
    EXPECT_EQ(t.find("s")->dispatch.queue, "q");
    // An asynchronous command cannot be given a dispatch, and the next line shows that an
    // unregistered name cannot either; "S" is not "s".
    EXPECT_THROW(t.set_dispatch({"a"}, Dispatch::off_main_loop()), std::exception);
    EXPECT_THROW(t.set_dispatch({"S"}, Dispatch::off_main_loop()), std::exception);
}

}  // namespace
}  // namespace qv::router

// ---- answers: generic values and records in their writer's form -------------

namespace qv::router {
namespace {

// Routes `name` of `table` and returns the text the page would receive.
std::string answer_text(const CommandTable& table, const std::string& name, bool* ok = nullptr) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    CommandCall c;
    c.name = name;
    // Taking an Answer instead of a Json keeps a record in its writer's form; write() then gives
    // the final text.
    c.reply = [promise](bool good, Answer a) { promise->set_value({good, a.write()}); };
    EXPECT_TRUE(route_command(table, nullptr, std::move(c)));
    // Blocks until the reply comes, so it serves synchronous and asynchronous commands alike.
    auto [good, text] = promise->get_future().get();
    if (ok) *ok = good;
    return text;
}

// Makes a handler that answers with the record T read from input. The text is parsed to a generic
// value first, then decoded, so the order of keys in input is lost and the answer's order can only
// come from T's writer. A failure in either step is returned as the command's error. The input is
// captured by value, so the handler does not depend on the caller's string.
template <class T>
Body record_body(const std::string& input) {
    return [input](Invocation&) -> Result<Answer> {
        QV_TRY_ASSIGN(Json value, json::parse_json(input));
        QV_TRY_ASSIGN(T record, json::decode<T>(value));
        return record_reply(record);
    };
}

TEST(RouterAnswers, RecordsReachThePageInDeclaredOrder) {
    struct Case {
        std::string name;
        Body body;
        std::string expected;
    };
    // Inputs list their keys out of order on purpose. Inside agent_response, metadata and usage
    // are free-form values, so their keys are sorted, {"z":1,"a":2} becoming {"a":2,"z":1}, while
    // the members around them keep the declared order. needsConfirmation stays as null, but
    // agent_record leaves out the members its input did not give, such as provider.
    const std::vector<Case> cases = {
        {"agent_response",
         record_body<agents::AgentResponse>(
             R"({"usage":{"total":3,"input":1},"steps":[{"metadata":{"z":1,"a":2},"timestamp":5,)"
             R"("type":"text","id":"s1","content":"hi"}],"response":"Hello","needsConfirmation":null,)"
             R"("finished":true})"),
         R"({"response":"Hello","steps":[{"id":"s1","type":"text","content":"hi","timestamp":5,)"
         R"("metadata":{"a":2,"z":1}}],"finished":true,"needsConfirmation":null,)"
         R"("usage":{"input":1,"total":3}})"},
        {"agent_record",
         record_body<records::AgentRecord>(
             R"({"createdAt":"2026-01-02T03:04:05Z","persona":"p","model":"m","name":"Ava",)"
             R"("id":"a1","title":"Lead","allowedTools":["web","files"]})"),
         R"({"id":"a1","name":"Ava","title":"Lead","model":"m","persona":"p",)"
         R"("allowedTools":["web","files"],"createdAt":"2026-01-02T03:04:05Z"})"},
        {"reference_files",
         record_body<std::vector<records::ReferenceFileInfo>>(
             R"([{"size":12,"modified":"2026-01-02T03:04:05.000Z","filename":"notes.md"}])"),
         R"([{"filename":"notes.md","size":12,"modified":"2026-01-02T03:04:05.000Z"}])"},
        // Generic values keep their keys in byte order, as before.
        {"generic", [](Invocation&) -> Result<Json> { return Json{{"b", 1}, {"a", {{"d", 1.5}, {"c", nullptr}}}}; },
         R"({"a":{"c":null,"d":1.5},"b":1})"},
    };
    CommandTable table;
    for (const auto& c : cases) table.add(c.name, Kind::Async, c.body);
    for (const auto& c : cases) {
        bool ok = false;
        EXPECT_EQ(answer_text(table, c.name, &ok), c.expected) << c.name;
        EXPECT_TRUE(ok) << c.name;
    }
}

TEST(RouterAnswers, ConfigKeepsItsFloatForm) {
    auto record = config::config_from_json_text(R"({"voiceSpeed":1.1,"aiName":"Ava"})");
    ASSERT_TRUE(record) << record.error();
    CommandTable table;
    // Captures the record by reference; it is declared before the table and so outlives the
    // handler.
    table.add("config", Kind::Sync, [&](Invocation&) -> Result<Answer> { return record_reply(*record); });
    const std::string text = answer_text(table, "config");
    EXPECT_EQ(text, config::write_config_json(*record));
    EXPECT_NE(text.find(R"("voiceSpeed":1.1,)"), std::string::npos) << text;
    // This is what the 32-bit float nearest to 1.1 looks like when it is widened to a double
    // before printing. Passing the record through a generic value could bring it back.
    EXPECT_EQ(text.find("1.100000023841858"), std::string::npos) << text;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test:
    // aiName must be the first key.
    EXPECT_EQ(text.rfind(R"({"aiName":"Ava",)", 0), 0u) << text;
}

TEST(RouterAnswers, JsonHandlersAndBodiesKeepWorking) {
    CommandTable table;
    table.add("record", Kind::Sync,
              record_body<records::ReferenceFileInfo>(R"({"filename":"a","size":1,"modified":"m"})"));
    // The input has no size, so decoding fails when the command runs, not when it is registered.
    table.add("fails", Kind::Sync, record_body<records::ReferenceFileInfo>(R"({"filename":"a"})"));
    // A handler that takes a Json gets the record as a generic value.
    for (const auto& [name, ok, expected] :
         std::vector<std::tuple<std::string, bool, Json>>{
             {"record", true, Json{{"filename", "a"}, {"modified", "m"}, {"size", 1}}},
             {"fails", false, Json("missing field `size`")}}) {
        auto promise = std::make_shared<std::promise<Reply>>();
        CommandCall c;
        c.name = name;
        // This callback takes a Json, so the router's Answer has to be converted. The order of
        // keys no longer matters, since the values are compared as objects.
        c.reply = [promise](bool good, Json value) { promise->set_value({good, std::move(value)}); };
        ASSERT_TRUE(route_command(table, nullptr, std::move(c)));
        auto reply = promise->get_future().get();
        EXPECT_EQ(reply.ok, ok) << name;
        EXPECT_EQ(reply.value, expected) << name;
    }
    // A body run directly still gives a Result<Json>.
    const Json args = Json::object();
    Invocation inv("record", args, false, "main", nullptr);
    // Calls the handler without the router, so there is no callback and no thread change; the
    // record must still convert to a Json whose members can be read.
    Result<Json> direct = table.find("record")->body(inv);
    ASSERT_TRUE(direct);
    EXPECT_EQ((*direct)["size"], 1);
}

}  // namespace
}  // namespace qv::router
