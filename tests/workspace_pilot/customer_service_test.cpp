// workspace_customer_service through the router, with the service-control
// script run for real against stand-ins of systemctl, journalctl and pkexec
// (tests/tools/fake_service_tools.py) and a registration folder of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "customer_service_control/controller.hpp"
#include "platform/env.hpp"
#include "tools/support/fake_reply.hpp"
#include "tools/support/test_env.hpp"
#include "util/base64.hpp"
#include "workspace_pilot/pilot_support.hpp"

namespace qv::customer_service_control {
// Declared outside the unnamed namespace on purpose: inside it, this would name a different
// function with internal linkage and no definition. The fixture's constructor hands it to
// FakeReplyTest.
void register_commands(router::CommandTable&);
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// 64 lower-case hex characters. The value is part of the registration's file name, of both control
// unit names and of the task prefix, so these have to change together.
const std::string kFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kService = "cust-shop.service";
const std::string kStartUnit = "quorvel-control-" + kFp + "-start.service";
const std::string kStopUnit = "quorvel-control-" + kFp + "-stop.service";
// Two different reasons for "not available": this one is given when the saved connection has no
// customerBinding, the next when it has one but no registration file exists for its fingerprint.
const std::string kNotRegistered = "This connection is not a registered customer Windows service.";
const std::string kNotInstalled = "No matching local Windows controller is installed.";

// Builds an ExecStart value in the form that systemctl show prints. The path is the first word of
// argv: "/opt/qv/node /opt/qv/worker.js" gives path=/opt/qv/node and the full text as argv[].
// Without a blank, find returns npos and the whole text becomes the path, as for "/bin/true".
std::string exec_start(const std::string& argv) {
    const std::string path = argv.substr(0, argv.find(' '));
    return "{ path=" + path + " ; argv[]=" + argv +
           " ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; "
           "status=0/0 }";
}

// Properties of an idle oneshot unit that can be started. User is empty, and the action is the
// last word of the command line; a test below shows that a unit with a user or with another
// command line is refused.
Json control_unit(const std::string& action) {
    return {{"LoadState", "loaded"},
            {"Type", "oneshot"},
            {"User", ""},
            {"ExecStart", exec_start("/opt/qv/node /opt/qv/runner.js /opt/qv/prepared " + action)},
            {"ActiveState", "inactive"},
            {"Result", "success"},
            {"ExecMainStatus", "0"},
            {"ExecMainStartTimestampMonotonic", "0"}};
}

// Each test talks to the tools through files in root_: service() writes scenario.json, the tools
// answer from it and append their calls to log.jsonl, and log() reads those back. The registration
// lies in the same folder, while the saved connection lies in the data folder of the test home.
// The defaults from SetUp agree with each other, so a test changes one of them to cause one
// refusal.
class CustomerService : public testing::FakeReplyTest {
  protected:
    CustomerService() : FakeReplyTest(register_commands) {}

    void SetUp() override {
        FakeReplyTest::SetUp();
        // biz_2 is a known business for which no connection is saved, which sets it apart from an
        // id missing from this list.
        reply_with(R"({"success":true,"data":[{"id":"biz_1","name":"Shop"},{"id":"biz_2","name":"Two"}]})");
        root_ = testing::make_temp_dir("qv-service-");
        fs::create_directories(root_ / "bin");
        // One program is linked under three names; its log entries carry the tool's name, by which
        // log() filters.
        for (const char* tool : {"systemctl", "journalctl", "pkexec"})
            fs::create_symlink((std::string(QV_SOURCE_DIR) + "/tests/tools/fake_service_tools.py"), root_ / "bin" / tool);
        fs::create_directories(registrations());
        // Set explicitly because the mode from create_directories depends on the umask, and a
        // folder that others can write to is refused.
        fs::permissions(registrations(), fs::perms(0755));
        // The files belong to the user running the tests, so that user is named as the expected
        // owner. The three variables without a value start out unset whatever the surrounding
        // environment holds; some tests set them later.
        env_ = std::make_unique<testing::ScopedEnv>(testing::ScopedEnv::Vars{
            {"QV_TEST_CUSTOMER_SERVICE_ROOT", root_.string()},
            {"QV_TEST_CUSTOMER_SERVICE_OWNER", std::to_string(::getuid())},
            {"QV_TEST_CUSTOMER_SERVICE_DEADLINE_MS", std::nullopt},
            {"QV_TEST_CUSTOMER_SERVICE_LIMIT_MS", std::nullopt},
            {"QV_TEST_CUSTOMER_SERVICE_PYTHON", std::nullopt}});
        put_connection(connection());
        put_registration(registration());
        scenario_ = default_scenario();
        // The same account id stands in localAccountId of the connection and ownerAccountId of the
        // registration; a difference in either is refused.
        testing::sign_in_team_account("acct-1");
    }
    void TearDown() override {
        (void)accounts::reset_verified_account();
        // Goes before the removal, so the variable naming root_ is dropped while the folder still
        // exists.
        env_.reset();
        fs::remove_all(root_);
    }

    // These five values are repeated in registration(), and the status test expects four of them
    // in the script's input. testMode is part of the binding alone.
    static Json binding() {
        return {{"workspaceId", "ws_1"}, {"activationId", "act-1"}, {"serverFingerprint", kFp},
                {"serverEpoch", 3},      {"testMode", false}};
    }
    static Json connection() {
        return {{"businessId", "biz_1"},  {"name", "Shop"},
                {"workspaceId", "ws_1"},  {"endpoint", "https://h.test"},
                {"credentialRef", "workspace-pilot-session-biz_1"},
                {"userId", "u1"},         {"deviceId", "d1"},
                {"isHost", false},        {"customerBinding", binding()},
                {"localAccountId", "acct-1"}};
    }
    // Besides the binding's values, the registration describes what the units must look like: name
    // plus ".service" is the unit, account its User, and binary its command line. nodePath,
    // runner, preparedDirectory and the action form the command line of a control unit. The task
    // prefix has capitals although the unit names are lower case, and the lower-case spelling is
    // refused.
    static Json registration() {
        return {{"version", 1},
                {"ownerAccountId", "acct-1"},
                {"workspaceId", "ws_1"},
                {"activationId", "act-1"},
                {"serverFingerprint", kFp},
                {"serverEpoch", 3},
                {"name", "cust-shop"},
                {"account", "cust-shop"},
                {"taskPrefix", "Quorvel-Control-" + kFp + "-"},
                {"binary", "/opt/qv/node /opt/qv/worker.js"},
                {"nodePath", "/opt/qv/node"},
                {"runner", "/opt/qv/runner.js"},
                {"preparedDirectory", "/opt/qv/prepared"}};
    }
    // The world before an action: the service is stopped and both control units are idle. "starts"
    // says what follows when a control unit is started: after a number of polls the "after"
    // properties apply to the named units. Starting kStartUnit thus ends with that unit inactive
    // and successful, and the service active with process 4242.
    static Json default_scenario() {
        Json service = {{"LoadState", "loaded"},
                        {"User", "cust-shop"},
                        {"ExecStart", exec_start("/opt/qv/node /opt/qv/worker.js")},
                        {"UnitFileState", "disabled"},
                        {"ActiveState", "inactive"},
                        {"MainPID", "0"},
                        {"ExecMainCode", "1"},
                        {"ExecMainStatus", "0"}};
        Json started = service;
        Json after_start = {{"ActiveState", "active"}, {"MainPID", "4242"}, {"ExecMainCode", "0"}};
        Json after_stop = {{"ActiveState", "inactive"}, {"MainPID", "0"}, {"ExecMainStatus", "0"}};
        Json done = {{"ActiveState", "inactive"}, {"Result", "success"}, {"ExecMainStatus", "0"}};
        return {{"units", {{kService, service}, {kStartUnit, control_unit("start")}, {kStopUnit, control_unit("stop")}}},
                {"starts",
                 {{kStartUnit, {{"polls", 2}, {"after", {{kStartUnit, done}, {kService, after_start}}}}},
                  {kStopUnit, {{"polls", 2}, {"after", {{kStopUnit, done}, {kService, after_stop}}}}}}},
                {"journal", {{"lines", Json::array()}}},
                {"pkexec", "allow"}};
    }

    fs::path registrations() const { return root_ / "registrations"; }
    fs::path registration_file() const { return registrations() / (kFp + ".json"); }
    // Writes the file directly instead of going through a command, so a test can also save a
    // connection with a broken binding. It replaces the previous biz_1 connection.
    void put_connection(const Json& c) {
        fs::create_directories(home_.data_dir() / "workspace-pilots");
        testing::write_file(home_.data_dir() / "workspace-pilots" / "biz_1.json", c.dump());
    }
    void put_registration(const Json& r) {
        testing::write_file(registration_file(), r.dump());
        // Fixes the mode after writing, whatever the umask, so a refusal in the tests that change
        // the contents comes from the contents.
        fs::permissions(registration_file(), fs::perms(0644));
    }
    // Returns the logged calls in the order written, for one tool or, with an empty name, for the
    // three together. Without a log file the stream fails at once and the result is empty, which
    // is how the tests see that no tool ran.
    std::vector<Json> log(const std::string& tool = "") const {
        std::vector<Json> out;
        std::ifstream in(root_ / "log.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto j = Json::parse(line);
            if (tool.empty() || j["tool"] == tool) out.push_back(j);
        }
        return out;
    }
    // Looks at the first argument alone, so "show" calls do not count as a start.
    bool started_unit() const {
        for (const auto& l : log("systemctl"))
            if (l["argv"][0] == "start") return true;
        return false;
    }
    // The scenario is written anew before the call, so edits to scenario_ take effect here and
    // changes the tools made to the file in an earlier run are lost.
    testing::CommandReply service(const std::string& action, const std::string& business = "biz_1") {
        testing::write_file(root_ / "scenario.json", scenario_.dump());
        return call("workspace_customer_service", {{"businessId", business}, {"action", action}});
    }
    // Demands the exact sentence as a JSON string; a longer message or an object with details
    // fails.
    void expect_refused(const testing::CommandReply& r, const std::string& sentence,
                        const std::string& what = "") {
        EXPECT_FALSE(r.ok) << what << " " << r.value;
        EXPECT_EQ(r.value, Json(sentence)) << what;
    }

    fs::path root_;
    Json scenario_;
    std::unique_ptr<testing::ScopedEnv> env_;
};

TEST_F(CustomerService, NativeRefusalsStartNoProcess) {
    Json upper = connection();
    // Still 64 characters, with capitals in six places, so the letter case is the sole fault.
    upper["customerBinding"]["serverFingerprint"] = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
    Json short_fp = connection();
    // Dropping the first character leaves 63.
    short_fp["customerBinding"]["serverFingerprint"] = kFp.substr(1);
    Json numeric_fp = connection();
    numeric_fp["customerBinding"]["serverFingerprint"] = 5;
    Json foreign = connection();
    foreign["localAccountId"] = "acct-2";
    struct Case {
        std::string what;
        Json conn;
        std::string business;
        std::string action;
        std::string answer;
    };
    // "ghost" is refused although a valid connection is saved for biz_1, since the business itself
    // is looked up. The action is compared with its case, so "Status" is as unsupported as
    // "restart".
    const std::vector<Case> cases = {
        {"capital action", connection(), "biz_1", "Status", "Unsupported service action"},
        {"other action", connection(), "biz_1", "restart", "Unsupported service action"},
        {"unknown business", connection(), "ghost", "status", "Business is unavailable"},
        {"no connection", connection(), "biz_2", "status", "No saved Team connection"},
        {"other owner", foreign, "biz_1", "start", std::string(accounts::kSignInRequired)},
        {"upper-case fingerprint", upper, "biz_1", "status", "Invalid saved server fingerprint"},
        {"short fingerprint", short_fp, "biz_1", "start", "Invalid saved server fingerprint"},
        {"number fingerprint", numeric_fp, "biz_1", "stop", "Invalid saved server fingerprint"},
    };
    for (const auto& c : cases) {
        put_connection(c.conn);
        expect_refused(service(c.action, c.business), c.answer, c.what);
        // The log is not cleared between cases, so a tool started by an earlier case would show up
        // here as well.
        EXPECT_TRUE(log().empty()) << c.what;
    }

    // A connection without a binding is an ordinary one, so the reply is a success with available
    // false and not a refusal, for start and stop too.
    Json unbound = connection();
    unbound.erase("customerBinding");
    put_connection(unbound);
    for (const char* action : {"status", "start", "stop"}) {
        auto r = service(action);
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value, Json({{"available", false}, {"reason", kNotRegistered}}));
    }
    EXPECT_TRUE(log().empty());
}

TEST_F(CustomerService, StatusReportsTheUnitAndClassifiedJournal) {
    // update replaces these four properties and keeps the others, so the unit still matches its
    // registration.
    scenario_["units"][kService].update({{"ActiveState", "active"}, {"MainPID", "977"},
                                         {"ExecMainCode", "0"}, {"ExecMainStatus", "0"}});
    // The third message differs from the second just in its first letter, and the fourth is an
    // array of bytes, the form the journal uses for text that is not valid UTF-8. Both must become
    // plain service events instead of failing the command.
    scenario_["journal"]["lines"] = {
        Json{{"__REALTIME_TIMESTAMP", "1700000000123456"}, {"PRIORITY", "6"},
             {"MESSAGE_ID", "0f3c"}, {"MESSAGE", "Customer worker admitted in its independent process group."}},
        Json{{"__REALTIME_TIMESTAMP", "1700000000000001"}, {"PRIORITY", "5"},
             {"MESSAGE", "Customer worker stopped gracefully."}},
        Json{{"__REALTIME_TIMESTAMP", "1699999999000000"}, {"PRIORITY", "3"},
             {"MESSAGE", "customer worker stopped gracefully."}},
        Json{{"__REALTIME_TIMESTAMP", "1699999998000000"}, {"PRIORITY", "4"},
             {"MESSAGE", Json::array({67, 255})}}};
    auto r = service("status");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["available"], true);
    EXPECT_EQ(r.value["state"], "Running");
    // The tools give numbers as text; the reply must hold real numbers, here 977 for "977".
    EXPECT_EQ(r.value["processId"], 977);
    EXPECT_EQ(r.value["exitCode"], 0);
    EXPECT_EQ(r.value["serviceExitCode"], 0);
    // A running unit is not taken as proof that the service is ready, so this stays false even for
    // Running.
    EXPECT_EQ(r.value["readinessVerified"], false);
    EXPECT_EQ(r.value["logsAvailable"], true);
    // Timestamps come in microseconds: 1700000000123456 is 1700000000 s, or 22:13:20, plus .123456
    // s, written with seven digits as .1234560. A missing MESSAGE_ID becomes null. The message
    // text is left out of the reply and shows just as a kind.
    EXPECT_EQ(r.value["events"],
              Json::parse(R"([
        {"at":"2023-11-14T22:13:20.1234560Z","id":"0f3c","level":6,"kind":"worker-started"},
        {"at":"2023-11-14T22:13:20.0000010Z","id":null,"level":5,"kind":"worker-stopped"},
        {"at":"2023-11-14T22:13:19.0000000Z","id":null,"level":3,"kind":"service-event"},
        {"at":"2023-11-14T22:13:18.0000000Z","id":null,"level":4,"kind":"service-event"}])"));
    // Reading the status must not raise an administrator prompt.
    EXPECT_TRUE(log("pkexec").empty());

    auto journal = log("journalctl");
    ASSERT_EQ(journal.size(), 1u);
    // At most 30 entries, newest first, so the reply keeps the order of the journal without
    // sorting.
    EXPECT_EQ(journal[0]["argv"], Json({"-u", kService, "-n", "30", "-r", "-o", "json"}));
    // The script's environment is exactly its four variables.
    const Json env = journal[0]["env"];
    EXPECT_EQ(env.size(), 4u) << env.dump();
    EXPECT_EQ(env["PATH"], "/usr/sbin:/usr/bin");
    EXPECT_EQ(env["LANG"], "C.UTF-8");
    // Compared as text, so the order of the members and the epoch as a number are fixed too.
    // accountId is the signed-in account, added to the values of the binding.
    EXPECT_EQ(env["QV_SERVICE_INPUT"],
              R"({"action":"status","accountId":"acct-1","workspaceId":"ws_1","activationId":"act-1",)"
              R"("serverFingerprint":")" + kFp + R"(","serverEpoch":3})");
    EXPECT_NE(env["QV_SERVICE_SCRIPT"].get<std::string>().find("def read_registration"), std::string::npos);
}

TEST_F(CustomerService, TheJournalUnreadableOrEmpty) {
    // A journal that cannot be read does not spoil the status: the unit's state is still reported,
    // and logsAvailable false tells this case from an empty journal.
    scenario_["journal"] = {{"exit", 1}};
    auto r = service("status");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["logsAvailable"], false);
    EXPECT_EQ(r.value["events"], Json::array());
    EXPECT_EQ(r.value["state"], "Stopped");
    EXPECT_EQ(r.value["readinessVerified"], false);

    // journalctl prints this line, which is not JSON, when it finds nothing. It has to be taken as
    // a readable journal without events.
    scenario_["journal"] = {{"lines", {"-- No entries --"}}};
    r = service("status");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["logsAvailable"], true);
    EXPECT_EQ(r.value["events"], Json::array());
}

TEST_F(CustomerService, NoRegistrationIsNotInstalledForEveryAction) {
    // A missing file is the one registration problem answered with a success; a file that is
    // present but does not fit is a script failure, as the next test shows.
    fs::remove(registration_file());
    for (const char* action : {"status", "start", "stop"}) {
        auto r = service(action);
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value, Json({{"available", false}, {"reason", kNotInstalled}})) << action;
    }
    EXPECT_TRUE(log().empty());
}

TEST_F(CustomerService, ARegistrationThatDiffersIsAScriptFailure) {
    struct Case {
        std::string what;
        std::string key;
        Json value;
    };
    // The pairs that differ only in letter case show that text is compared exactly. 1.0 equals 1
    // in Python, so the script has to look at the type as well as the value. "3" is refused where
    // the number 3 is wanted.
    const std::vector<Case> cases = {
        {"another owner", "ownerAccountId", "acct-2"},
        {"owner in other case", "ownerAccountId", "ACCT-1"},
        {"version 2", "version", 2},
        {"version 1.0", "version", 1.0},
        {"workspace in other case", "workspaceId", "WS_1"},
        {"activation", "activationId", "act-2"},
        {"epoch as text", "serverEpoch", "3"},
        {"name with a dot", "name", "cust.shop"},
        {"account", "account", "NT SERVICE\\cust-shop"},
        {"task prefix", "taskPrefix", "quorvel-control-" + kFp + "-"},
        {"binary", "binary", "/opt/qv/node /opt/qv/other.js"},
        {"runner with a blank", "runner", "/opt/qv/run ner.js"},
    };
    for (const auto& c : cases) {
        Json reg = registration();
        reg[c.key] = c.value;
        put_registration(reg);
        expect_refused(service("status"), kScriptFailed, c.what);
    }
    // The owner is checked before elevation: a start for a registration of another account ends
    // without a prompt.
    Json reg = registration();
    reg["ownerAccountId"] = "ACCT-1";
    put_registration(reg);
    expect_refused(service("start"), kScriptFailed, "start of another owner");
    EXPECT_TRUE(log("pkexec").empty());
}

TEST_F(CustomerService, AChangedUnitIsAScriptFailure) {
    // A list of pairs and not a map, because ExecStart occurs twice. Its last value begins with
    // the right command and adds a second one, so a check that looked only at the beginning would
    // accept it.
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"User", "root"},
        {"UnitFileState", "enabled"},
        {"LoadState", "not-found"},
        {"ExecStart", exec_start("/opt/qv/node /opt/qv/worker.js --debug")},
        {"ExecStart", exec_start("/opt/qv/node /opt/qv/worker.js") + " " + exec_start("/bin/true")},
    };
    for (const auto& [key, value] : changes) {
        // Restores the previous change, so one property at a time is wrong.
        scenario_ = default_scenario();
        scenario_["units"][kService][key] = value;
        expect_refused(service("status"), kScriptFailed, key + "=" + value);
    }
}

TEST_F(CustomerService, StartRunsTheControlUnitThroughPkexec) {
    auto r = service("start");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["available"], true);
    // The default scenario finishes the control unit after two polls, so Running with process 4242
    // shows that the command waited for the outcome before it read the state.
    EXPECT_EQ(r.value["state"], "Running");
    EXPECT_EQ(r.value["processId"], 4242);
    EXPECT_EQ(r.value["readinessVerified"], false);

    auto elevated = log("pkexec");
    ASSERT_EQ(elevated.size(), 1u);
    const Json argv = elevated[0]["argv"];
    ASSERT_EQ(argv.size(), 6u);
    EXPECT_EQ(argv[0], "/usr/bin/python3");
    EXPECT_EQ(argv[1], "-I");
    EXPECT_EQ(argv[2], "-c");
    // pkexec gives the program a minimal environment, so the script and its input travel as
    // arguments. The script must be the same text that the unelevated run received.
    EXPECT_EQ(argv[3], elevated[0]["env"]["QV_SERVICE_SCRIPT"]);
    EXPECT_EQ(argv[4], "elevated");
    // The plan is base64 text. It is decoded and compared as parsed JSON, so spacing and member
    // order may differ from the input variable.
    auto plan = util::base64_decode_checked(argv[5].get<std::string>());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(Json::parse(*plan), Json::parse(elevated[0]["env"]["QV_SERVICE_INPUT"].get<std::string>()));
    bool started = false;
    for (const auto& l : log("systemctl"))
        if (l["argv"][0] == "start") {
            // The elevated part may start the control unit and nothing else. With --no-block
            // systemctl returns at once, which is why the script polls, and "--" ends the options
            // before the unit name.
            EXPECT_EQ(l["argv"], Json({"start", "--no-block", "--", kStartUnit}));
            started = true;
        }
    EXPECT_TRUE(started);

    // And back: stop from Running.
    scenario_["units"][kService]["ActiveState"] = "active";
    // The start did not change the test's own scenario_, so the service had to be set active by
    // hand; otherwise the stop would be refused as in the next test.
    r = service("stop");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["state"], "Stopped");
}

TEST_F(CustomerService, ElevatedRefusalsLeaveTheServiceAlone) {
    struct Case {
        std::string what;
        std::string action;
        std::function<void(Json&)> change;
    };
    // The declined prompt ends at pkexec itself. The others are found by the elevated script: the
    // service is already in the wanted state, or the control unit is busy, altered or absent, or
    // its task reports a failure.
    const std::vector<Case> cases = {
        {"start while running", "start", [](Json& s) { s["units"][kService]["ActiveState"] = "active"; }},
        {"stop while stopped", "stop", [](Json&) {}},
        {"declined prompt", "start", [](Json& s) { s["pkexec"] = "decline"; }},
        {"busy control unit", "start", [](Json& s) { s["units"][kStartUnit]["ActiveState"] = "activating"; }},
        {"control unit of a user", "start", [](Json& s) { s["units"][kStartUnit]["User"] = "cust-shop"; }},
        {"control unit other argv", "start",
         [](Json& s) { s["units"][kStartUnit]["ExecStart"] = exec_start("/opt/qv/node /opt/qv/runner.js /tmp/x start"); }},
        {"control unit missing", "start", [](Json& s) { s["units"].erase(kStartUnit); }},
        {"task fails", "start",
         [](Json& s) { s["starts"][kStartUnit]["after"][kStartUnit]["Result"] = "exit-code"; }},
    };
    for (const auto& c : cases) {
        scenario_ = default_scenario();
        c.change(scenario_);
        // Without this the count of pkexec calls would grow from case to case, and an earlier
        // start would be seen by started_unit().
        fs::remove(root_ / "log.jsonl");
        expect_refused(service(c.action), kScriptFailed, c.what);
        // One elevation in each case shows that these conditions are judged after the prompt, at
        // the time of the action.
        EXPECT_EQ(log("pkexec").size(), 1u) << c.what;
        // A failing task shows its Result only after it has been started, so this is the one case
        // where a start is expected.
        if (c.what != "task fails") EXPECT_FALSE(started_unit()) << c.what;
    }
}

TEST_F(CustomerService, TheTaskDeadlineAndTheChildLimit) {
    platform::set_env("QV_TEST_CUSTOMER_SERVICE_DEADLINE_MS", "700");
    // A number of polls that cannot be reached in 700 ms, so the deadline ends the wait.
    scenario_["starts"][kStartUnit]["polls"] = 1000000;
    expect_refused(service("start"), kScriptFailed, "deadline");
    EXPECT_TRUE(started_unit());
    // Counts just the "show" calls for the control unit; those for the service unit say nothing
    // about the polling rate.
    int polls = 0;
    for (const auto& l : log("systemctl"))
        if (l["argv"][0] == "show" && l["argv"].back() == kStartUnit) ++polls;
    EXPECT_GE(polls, 2);   // the check and at least one poll
    EXPECT_LE(polls, 5);   // every 250 ms for 0.7 s

    scenario_ = default_scenario();
    scenario_["pkexec"] = "hang";
    // The hanging pkexec does not get as far as running the script, so the task deadline cannot
    // help; the limit on the child process must end the call.
    platform::set_env("QV_TEST_CUSTOMER_SERVICE_LIMIT_MS", "1500");
    const auto begun = std::chrono::steady_clock::now();
    expect_refused(service("start"), kScriptFailed, "child limit");
    // Far above the limit of 1.5 s, to leave room for a slow machine while still catching a call
    // that hangs. steady_clock is not affected by changes of the system time.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
}

TEST_F(CustomerService, AnUntrustedRegistrationIsRefused) {
    fs::permissions(registration_file(), fs::perms(0666));
    expect_refused(service("status"), kScriptFailed, "file writable by others");
    fs::permissions(registration_file(), fs::perms(0664));
    expect_refused(service("status"), kScriptFailed, "file writable by group");
    // The good mode comes back before the folder is opened up, so the folder is the sole reason
    // for the next refusal.
    fs::permissions(registration_file(), fs::perms(0644));
    fs::permissions(registrations(), fs::perms(0777));
    expect_refused(service("start"), kScriptFailed, "folder writable by others");
    fs::permissions(registrations(), fs::perms(0755));
    // Expecting the next user id stands in for a file of another owner, since changing the real
    // owner would need root.
    platform::set_env("QV_TEST_CUSTOMER_SERVICE_OWNER", std::to_string(::getuid() + 1));
    expect_refused(service("status"), kScriptFailed, "another owner");
    platform::set_env("QV_TEST_CUSTOMER_SERVICE_OWNER", std::to_string(::getuid()));
    // The target keeps its contents, mode and owner, so the refusal is due to the link alone.
    fs::rename(registration_file(), registrations() / "real.json");
    fs::create_symlink(registrations() / "real.json", registration_file());
    expect_refused(service("status"), kScriptFailed, "a link");
    EXPECT_TRUE(log("pkexec").empty());
}

TEST_F(CustomerService, AConnectionSavedAnewDuringAStart) {
    // The device id is outside the customer binding: a change anywhere in the saved connection is
    // enough, not just one in the server it names.
    Json renewed = connection();
    renewed["deviceId"] = "d2";
    scenario_["touchOnStart"] = {{"path", (home_.data_dir() / "workspace-pilots" / "biz_1.json").string()},
                                 {"text", renewed.dump()}};
    expect_refused(service("start"), "Team connection changed; refresh the monitor");
    // The unit was started before the change was noticed. The refusal withholds the result and
    // does not undo the start.
    EXPECT_TRUE(started_unit());

    // The tools have replaced the saved file, so each further variant needs the good connection
    // back first.
    put_connection(connection());
    scenario_ = default_scenario();
    scenario_["touchOnStart"] = {{"path", (home_.data_dir() / "workspace-pilots" / "biz_1.json").string()},
                                 {"text", "{}"}};
    expect_refused(service("start"), "Saved connection is invalid");

    put_connection(connection());
    scenario_ = default_scenario();
    // A path without a text gives the shorter sentence, apart from the answers for a changed
    // connection and for an invalid one.
    scenario_["touchOnStart"] = {{"path", (home_.data_dir() / "workspace-pilots" / "biz_1.json").string()}};
    expect_refused(service("start"), "Team connection changed");
}

// The command's own reading of what the script gave, with a stand-in for the
// interpreter that prints a set text and exits with a set code.
TEST_F(CustomerService, TheScriptsAnswerIsChecked) {
    const fs::path fake = root_ / "python";
    // Both files are found next to the script itself, whatever the working directory, so the loop
    // below changes the answer by rewriting them.
    testing::write_file(fake, "#!/bin/sh\ncat \"$(dirname \"$0\")/out.txt\"\nexit $(cat \"$(dirname \"$0\")/code.txt\")\n");
    fs::permissions(fake, fs::perms(0755));
    platform::set_env("QV_TEST_CUSTOMER_SERVICE_PYTHON", fake.string());
    struct Case {
        std::string out;
        int code;
        bool ok;
        std::string answer;  // the sentence, or the answer's JSON text
    };
    // Valid JSON with a boolean "available", but longer than 65536 bytes, so its size alone makes
    // it a failure.
    const std::string big = R"({"available":true,"x":")" + std::string(65536, 'x') + "\"}";
    // White space around the object is accepted and extra members are passed on. An exit code of 1
    // outweighs a well-formed answer. The text "true", an array around the object and a second
    // value after it count as invalid, as does empty output with exit code 0.
    const std::vector<Case> cases = {
        {" \n{\"available\":false,\"reason\":\"r\",\"extra\":[1]}\n", 0, true,
         R"({"available":false,"reason":"r","extra":[1]})"},
        {R"({"available":true})", 1, false, kScriptFailed},
        {big, 0, false, kScriptFailed},
        {"not json", 0, false, "Invalid local controller response"},
        {R"({"available":"true"})", 0, false, "Invalid local controller response"},
        {R"([{"available":true}])", 0, false, "Invalid local controller response"},
        {R"({"available":true} {})", 0, false, "Invalid local controller response"},
        {"", 0, false, "Invalid local controller response"},
    };
    for (const auto& c : cases) {
        testing::write_file(root_ / "out.txt", c.out);
        testing::write_file(root_ / "code.txt", std::to_string(c.code));
        auto r = service("status");
        EXPECT_EQ(r.ok, c.ok) << c.out.substr(0, 60) << r.value;
        if (c.ok)
            EXPECT_EQ(r.value, Json::parse(c.answer));
        else
            EXPECT_EQ(r.value, Json(c.answer)) << c.out.substr(0, 60);
    }
    // A program that does not exist gets its own sentence, distinct from that of a script which
    // ran and failed.
    platform::set_env("QV_TEST_CUSTOMER_SERVICE_PYTHON", (root_ / "missing").string());
    expect_refused(service("status"), "Local service controller could not start");
}

}  // namespace
}  // namespace qv::customer_service_control
