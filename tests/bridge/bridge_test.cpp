// The bridge end to end: the core starts the real bundle's bridge-server,
// talks to it as the admin and as a stranger, and stops it again.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/router.hpp"
#include "backend/backend_fixtures.hpp"
#include "backend/bridge.hpp"
#include "backend/bridge_admin.hpp"
#include "backend/bridge_record.hpp"
#include "backend/runtime_paths.hpp"
#include "backend/tunnel.hpp"
#include "bridge/bridge_support.hpp"
#include "exit_cleanup/exit_cleanup.hpp"
#include "platform/env.hpp"
#include "platform/listening.hpp"
#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "platform/process_info.hpp"
#include "settings/bridge_token.hpp"
#include "tools/support/command_call.hpp"
#include "tools/support/join_pools.hpp"

namespace qv::chat {
// These two are declared by hand, so a changed parameter in a definition shows up only when
// linking.
void register_commands(router::CommandTable& t);
}
namespace qv::bridge {
void register_commands(router::CommandTable& t);
}

namespace qv {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using asio::ip::tcp;

using bridge_testing::eventually;
using bridge_testing::free_port;
using bridge_testing::pid_alive;

// Sends a raw request and gives the status code of the answer (0: none).
int http_status(std::uint16_t port, const std::string& request) {
    try {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
        asio::write(s, asio::buffer(request));
        asio::streambuf buf;
        // Stops once the first line is in, for example "HTTP/1.0 401 Unauthorized"; splitting at
        // the blanks then gives the version and the number.
        asio::read_until(s, buf, "\r\n");
        std::istream in(&buf);
        std::string version;
        int status = 0;
        in >> version >> status;
        return status;
    } catch (const std::exception&) {
        // A refused connection and one closed before a full line both throw and end up here, so a
        // caller sees a wrong status instead of an aborted test.
        return 0;
    }
}


using Reply = testing::CommandReply;

// Gives each test its own command table, home and backend tree. TearDown runs before the members
// are destroyed, so the bridge is stopped while home_ and tree_ still exist, also after a failed
// assertion.
class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bridge::register_commands(table_);
        chat::register_commands(table_);
    }
    void TearDown() override { bridge::stop_bridge_process(); }

    Reply call(const std::string& name, Json args = Json::object()) {
        bool routed = false;
        Reply r = testing::call_command(table_, name, std::move(args), &routed);
        // Checked apart from ok: a test that expects a refusal must not pass just because the name
        // led to no command.
        EXPECT_TRUE(routed);
        return r;
    }

    std::string log() { return testing::read_file(home_.data_dir() / "bridge.log"); }
    void wait_listening() {
        // A failed ASSERT here leaves only this helper. The calling test runs on, though it is
        // already marked as failed.
        ASSERT_TRUE(eventually([&] { return log().find("listening") != std::string::npos; })) << log();
    }

    router::CommandTable table_;
    testing::TempHome home_;
    testing::BackendTree tree_{testing::real_bundle_dir()};
};

TEST_F(BridgeTest, StartStatusAdminCallsAndStop) {
    const std::uint16_t port = free_port();
    auto started = call("bridge_start", {{"port", port}});
    ASSERT_TRUE(started.ok) << started.value;
    EXPECT_EQ(started.value["running"], true);
    wait_listening();
    EXPECT_EQ(call("get_bridge_port").value, port);
    auto pid = bridge::bridge_pid();
    ASSERT_TRUE(pid);

    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string body = R"({"projectId":"p","topicId":"t"})";
    // The given headers are pasted in before the fixed ones, so each of them must bring its own
    // line end.
    auto post = [&](const std::string& headers) {
        return "POST /admin/notify-history-updated HTTP/1.0\r\n" + headers +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    const std::string token = "X-Dravik-Admin-Token: " + settings::process_bridge_admin_token() + "\r\n";
    // The bad rows differ from the good one in a single point each: the token is missing, the
    // token is wrong, or the host is foreign while the token is right. So 403 can only come from
    // the host check, and 401 only from the token check.
    struct Case {
        const char* name;
        std::string headers;
        int status;
    } cases[] = {
        {"no token", host, 401},
        {"wrong token", host + "X-Dravik-Admin-Token: 1\r\n", 401},
        {"foreign host", "Host: attacker.test:" + std::to_string(port) + "\r\n" + token, 403},
        {"right", host + token, 200},
    };
    for (const auto& c : cases) EXPECT_EQ(http_status(port, post(c.headers)), c.status) << c.name;

    // The bridge's own file answers: asking starts no backend run.
    testing::ScopedEnv trace({{"DRAVIK_BACKEND_TRACE", "1"}});
    ::testing::internal::CaptureStderr();
    auto status = call("bridge_status");
    // Fetching the text also ends the capture, which has to happen before CaptureStderr is called
    // again further down.
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[backend-process]"), std::string::npos);
    ASSERT_TRUE(status.ok);
    // Compares the whole object, so an added field fails the test too.
    EXPECT_EQ(status.value, Json({{"running", true}, {"port", port}, {"connectedClients", 0}}));

    // A second start leaves the running bridge alone, whatever port it names.
    auto again = call("bridge_start", {{"port", free_port()}});
    EXPECT_EQ(again.value["running"], true);
    // The same pid and the old port show that nothing was restarted, where a true "running" alone
    // would not.
    EXPECT_EQ(bridge::bridge_pid(), pid);
    EXPECT_EQ(call("get_bridge_port").value, port);

    auto alert = call("bridge_broadcast_alert", {{"alertType", "info"}, {"title", "T"}, {"body", "B"}});
    EXPECT_TRUE(alert.ok) << alert.value;
    EXPECT_EQ(alert.value, nullptr);
    // The bridge is another process and writes its log in its own time, so the line is waited for.
    EXPECT_TRUE(eventually([&] { return log().find("broadcast-alert info") != std::string::npos; }));

    auto token_reply = call("bridge_regenerate_token");
    ASSERT_TRUE(token_reply.ok) << token_reply.value;
    EXPECT_EQ(token_reply.value["token"].get<std::string>().size(), 64u);

    EXPECT_EQ(call("bridge_stop").value, nullptr);
    // The second stop finds no bridge and must still succeed with the same empty answer.
    EXPECT_EQ(call("bridge_stop").value, nullptr);
    // Checked without waiting: bridge_stop must not return before the process has ended.
    EXPECT_FALSE(pid_alive(*pid));
    ::testing::internal::CaptureStderr();
    auto stopped = call("bridge_status");
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[backend-process]"), std::string::npos);
    // The status keeps naming the last port even though nothing runs there now.
    EXPECT_EQ(stopped.value, Json({{"running", false}, {"port", port}, {"connectedClients", 0}}));

    // No bridge: the alert still succeeds.
    EXPECT_TRUE(call("bridge_broadcast_alert", {{"alertType", "a"}, {"title", "t"}, {"body", "b"}}).ok);
}

// A bridge a killed run left behind: a real bridge-server whose input is no
// pipe, so it does not end by itself, recorded as started by a run that is
// gone. Only a recorded, still running bridge-server of a gone run is ended.
TEST_F(BridgeTest, StartEndsTheBridgeAKilledRunLeftAndOnlyThat) {
    auto node = backend::bundled_node_paths();
    ASSERT_TRUE(node) << node.error();
    const std::uint16_t port = free_port();
    // Far above the largest pid Linux hands out, 4194304, so no process can ever have it.
    constexpr std::uint32_t kGone = 999999999;
    auto spawn = [](std::string program, std::vector<std::string> args) {
        platform::SpawnOptions o;
        o.program = std::move(program);
        o.args = std::move(args);
        o.env = platform::current_environment();
        return platform::spawn(o);
    };
    // Writes the record by hand in place of the program, so each case can choose who is named as
    // the bridge and who as its owner.
    auto write_record = [](std::uint32_t pid, std::uint64_t start, std::uint32_t owner,
                           std::uint64_t owner_start) {
        testing::write_file(bridge::bridge_record_path(), Json({{"pid", pid},
                                                                {"startTime", start},
                                                                {"ownerPid", owner},
                                                                {"ownerStartTime", owner_start}})
                                                              .dump());
    };

    auto left = spawn(node->program, {node->script, "bridge-server", std::to_string(port)});
    ASSERT_TRUE(left) << left.error();
    // The left bridge must hold the port before the cases begin; otherwise the later bridge_start
    // on that port would prove nothing about its removal.
    ASSERT_TRUE(eventually([&] { return platform::process_listens_on(left->pid(), port); }));
    // Pids are used again after a process ends. Only the pid together with the start time names
    // one process.
    const auto left_start = platform::own_process(left->pid())->start_time;
    const auto me = platform::own_process(platform::current_pid());
    ASSERT_TRUE(me);
    // A live process that is no bridge-server, for the last of the cases below.
    auto other = spawn("sleep", {"30"});
    ASSERT_TRUE(other) << other.error();
    const auto other_start = platform::own_process(other->pid())->start_time;

    // Each row breaks just one of the conditions for ending a process: the start time is off by
    // one, the owner is this very test and still alive, or the pid belongs to the sleep program.
    // In all three the process must survive.
    struct Kept {
        const char* why;
        std::uint32_t pid;
        std::uint64_t start;
        std::uint32_t owner;
        std::uint64_t owner_start;
    } kept[] = {
        {"another process under that pid", left->pid(), left_start + 1, kGone, 1},
        {"its program still runs", left->pid(), left_start, me->pid, me->start_time},
        {"no bridge-server", other->pid(), other_start, kGone, 1},
    };
    for (const auto& k : kept) {
        write_record(k.pid, k.start, k.owner, k.owner_start);
        EXPECT_FALSE(bridge::end_orphaned_bridge(node->script)) << k.why;
        EXPECT_TRUE(pid_alive(k.pid)) << k.why;
    }
    (void)other->kill();
    (void)other->wait();

    // Now all the conditions hold. Compared with the first row, only the start time has changed,
    // back to the true one.
    write_record(left->pid(), left_start, kGone, 1);
    auto started = call("bridge_start", {{"port", port}});
    ASSERT_TRUE(started.ok) << started.value;
    // The left bridge is a child of this test, so its end can be waited for directly, for up to
    // five seconds.
    auto ended = left->wait_for(std::chrono::seconds(5));
    ASSERT_TRUE(ended && *ended) << "the bridge left behind still runs";
    auto pid = bridge::bridge_pid();
    ASSERT_TRUE(pid);
    EXPECT_NE(*pid, left->pid());
    // The new bridge gets the same port, which works only once the old one has let go of it.
    EXPECT_TRUE(eventually([&] { return platform::process_listens_on(*pid, port); })) << log();
    auto record = bridge::read_bridge_record();
    ASSERT_TRUE(record);
    // The start has replaced the handwritten record with one that names the new bridge and this
    // process as owner, so a later run can judge it by the same conditions.
    EXPECT_EQ(record->pid, *pid);
    EXPECT_EQ(record->owner_pid, platform::current_pid());
    EXPECT_EQ(record->owner_start_time, me->start_time);

    EXPECT_EQ(call("bridge_stop").value, nullptr);
    // A normal stop takes the record away, which leaves nothing for the next start to end.
    EXPECT_FALSE(bridge::read_bridge_record());
}

TEST_F(BridgeTest, PortsOutsideTheRangeAreRefused) {
    // One number above 65535, one string that looks like a valid port, and one negative number:
    // the value must be a JSON number and in range.
    for (Json port : {Json(70000), Json("8123"), Json(-1)}) {
        auto r = call("bridge_start", {{"port", port}});
        EXPECT_FALSE(r.ok) << port;
    }
    // Zero fits into 16 bits, so a test of the width alone would let it through; it has to be
    // refused by itself.
    auto zero = call("bridge_start", {{"port", 0}});
    EXPECT_FALSE(zero.ok);
    // Covers all four calls above, since a bridge started by any of them would still be known
    // here.
    EXPECT_FALSE(bridge::bridge_pid());
}

TEST_F(BridgeTest, RuntimeModeThatBlocksLocalWorkersStartsNoBridge) {
    // The second row names another mode than the first but an unknown version, and the version
    // error is what comes back. Both rows run in one home, so the file has to be read anew at each
    // start.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"version":1,"mode":"client-only"})",
         "This device is a remote client; local server workers are disabled"},
        {R"({"version":2,"mode":"desktop"})",
         "Invalid runtime mode version; local workers are blocked"},
    };
    fs::create_directories(home_.data_dir());
    for (const auto& c : cases) {
        testing::write_file(home_.data_dir() / "runtime-mode.json", c.text);
        auto r = call("bridge_start", {{"port", free_port()}});
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.value, c.error);
        EXPECT_FALSE(bridge::bridge_pid());
    }
}

TEST_F(BridgeTest, AppendingAMessageSendsOneHistoryNotice) {
    ASSERT_TRUE(call("bridge_start", {{"port", free_port()}}).ok);
    wait_listening();
    auto project = call("create_project", {{"name", "P"}});
    ASSERT_TRUE(project.ok) << project.value;
    auto topic = call("create_topic", {{"projectId", project.value["id"]}, {"name", "T"}});
    ASSERT_TRUE(topic.ok) << topic.value;
    auto appended = call("append_chat_message", {{"projectId", project.value["id"]},
                                                 {"topicId", topic.value["id"]},
                                                 {"role", "user"},
                                                 {"content", "hi"}});
    ASSERT_TRUE(appended.ok) << appended.value;
    auto count = [&] {
        std::string l = log();
        size_t n = 0;
        // Counts all places where the text occurs. Moving on by one character is enough, because
        // the text cannot overlap itself.
        for (size_t at = l.find("notify-history-updated"); at != std::string::npos;
             at = l.find("notify-history-updated", at + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return count() >= 1; })) << log();
    // The wait above ends at the first notice. This pause gives a second one time to reach the
    // log, without which a duplicate could go unseen.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(count(), 1u) << log();
}

TEST_F(BridgeTest, AlertRefusedByTheBridgeIsAnError) {
    const std::uint16_t port = free_port();
    ASSERT_TRUE(call("bridge_start", {{"port", port}}).ok);
    wait_listening();
    // The start and stop above serve to set the port: as the status test shows, it is kept after a
    // stop, so the alert below goes to whoever listens there next.
    bridge::stop_bridge_process();
    // A bridge on the same port that holds another admin token.
    auto node = backend::bundled_node_paths();
    ASSERT_TRUE(node);
    platform::SpawnOptions o;
    o.program = node->program;
    o.args = {node->script, "bridge-server", std::to_string(port)};
    o.env = platform::current_environment();
    // Cannot equal this process's own token, which has at least 20 digits.
    platform::env_set(o.env, "QV_BRIDGE_ADMIN_TOKEN", "999");
    o.std_err = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    ASSERT_TRUE(child);
    // This child was not started through bridge_start, so TearDown does not end it. Dropping the
    // handle does, also when an assertion leaves the test early.
    child->set_kill_on_drop(true);
    // Waits for the line that reports listening. An alert sent earlier could meet no bridge at
    // all, and that counts as success.
    auto line = child->std_err().read_line(platform::deadline_after(std::chrono::seconds(10)));
    ASSERT_TRUE(line && line->data.find("listening") != std::string::npos);
    auto alert = call("bridge_broadcast_alert", {{"alertType", "a"}, {"title", "t"}, {"body", "b"}});
    EXPECT_FALSE(alert.ok);
    // Unlike a missing bridge, one that answers with a refusal makes the command fail, and its
    // status line becomes the error text.
    EXPECT_EQ(alert.value, "Bridge admin error: 401 Unauthorized");
}

// Every exit order leaves no bridge and no tunnel program of ours behind.
// Each order ends the life of its process, so it runs in a fresh run of this
// test program (the child case below, which does nothing on its own).
TEST(BridgeExitChild, StartBothThenExit) {
    // Both variables are set only by the parent test, so an ordinary run of the whole program
    // skips this case.
    auto dir = platform::get_env("QV_EXIT_CHILD_DIR");
    auto order = platform::get_env("QV_EXIT_CHILD_ORDER");
    if (!dir || !order) GTEST_SKIP() << "run by BridgeExit";
    router::CommandTable t;
    bridge::register_commands(t);
    auto started = bridge::start_bridge_process(free_port());
    ASSERT_TRUE(started) << started.error();
    auto tunnel = tunnel::start_tunnel();
    ASSERT_TRUE(tunnel) << tunnel.error();
    auto starts = testing::read_file(fs::path(*dir) / "fake.log");
    // Written before the exit order runs, because the process does not come back from it. The
    // tunnel's pid is the first word of the log that the fake tunnel program leaves.
    testing::write_file(fs::path(*dir) / "pids",
                        std::to_string(*bridge::bridge_pid()) + " " + starts.substr(0, starts.find(' ')));
    if (*order == "cleanup")
        exit_cleanup::run_exit_cleanup();
    else
        exit_cleanup::on_run_event({platform::RunEventKind::Exit, std::nullopt});
    // Ends at once, without static destructors or atexit handlers, so only the chosen exit order
    // can have stopped the two programs. A failed assertion above returns to the test runner
    // instead, which exits with an error that the parent sees.
    std::_Exit(0);
}

TEST(BridgeExit, NoBridgeOrTunnelOutlivesAnExitOrder) {
    for (const char* order : {"cleanup", "exit event"}) {
        testing::TempHome home;
        testing::BackendTree tree(testing::real_bundle_dir());
        const fs::path bin = home.path() / "bin";
        fs::create_directories(bin);
        // The script takes the tunnel program's name in a directory that comes first in the
        // child's PATH, so the fake is found before any installed program.
        fs::create_symlink((std::string(QV_SOURCE_DIR) + "/tests/tools/fake_tunnel.sh"), bin / "cloudflared");
        // Runs this same test binary again, limited to the child case.
        auto r = testing::run_program(
            {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=BridgeExitChild.*"},
            {{"QV_EXIT_CHILD_DIR", home.path().string()},
             {"QV_EXIT_CHILD_ORDER", order},
             {"PATH", bin.string() + ":/usr/bin:/bin"},
             {"APPDATA", (home.path() / "appdata").string()},
             {"FAKE_TUNNEL_LOG", (home.path() / "fake.log").string()}});
        ASSERT_EQ(r.exit_code, 0) << order << r.out << r.err;
        std::istringstream in(testing::read_file(home.path() / "pids"));
        // Both stay 0 if the child was skipped or wrote no pids, since a skipped run also exits
        // with 0; the checks below catch that.
        std::uint32_t bridge_pid = 0, tunnel_pid = 0;
        in >> bridge_pid >> tunnel_pid;
        ASSERT_NE(bridge_pid, 0u) << order;
        ASSERT_NE(tunnel_pid, 0u) << order;
        // The child is gone by now, but the programs it told to stop may need a moment to end.
        EXPECT_TRUE(eventually([&] { return !pid_alive(bridge_pid) && !pid_alive(tunnel_pid); })) << order;
    }
}

TEST(BridgeWire, Bodies) {
    EXPECT_EQ(bridge::history_notice_body("p1", "t1"), R"({"projectId":"p1","topicId":"t1"})");
    // Counted with all quotes and braces and no blanks: 13 up to the first value, 4 for it, 11 up
    // to the second, 4 for that and 1 for the closing brace.
    EXPECT_EQ(bridge::history_notice_body("p1", "t1").size(), 33u);
    EXPECT_EQ(Json::parse(bridge::history_notice_body("a\"b", "t"))["projectId"], "a\"b");
    // Keys come out in alphabetical order, and the two missing optional values are written as
    // null, not left out.
    EXPECT_EQ(bridge::alert_body("info", "T", "B", std::nullopt, std::nullopt),
              R"({"alertBody":"B","alertType":"info","data":null,"jobId":null,"title":"T"})");
    // Missing texts become empty strings and missing params an empty object, but params given as
    // null stay null. A reason that is no string counts as missing, and so does everything when
    // the confirmation is no object.
    struct Case {
        Json confirmation;
        std::string body;
    } cases[] = {
        {{{"toolName", "x"}, {"nonce", "n"}},
         R"({"nonce":"n","params":{},"projectId":"p","reason":"","toolName":"x","topicId":"t"})"},
        {"text", R"({"nonce":"","params":{},"projectId":"p","reason":"","toolName":"","topicId":"t"})"},
        {{{"params", nullptr}, {"reason", 5}},
         R"({"nonce":"","params":null,"projectId":"p","reason":"","toolName":"","topicId":"t"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(bridge::confirm_notice_body(c.confirmation, "p", "t"), c.body);
    EXPECT_EQ(bridge::raw_admin_request("/admin/x", 9000, "42", "{}"),
              "POST /admin/x HTTP/1.0\r\nHost: 127.0.0.1:9000\r\nContent-Type: application/json\r\n"
              "X-Dravik-Admin-Token: 42\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
}

TEST(BridgeWire, PortFromTheEnvironment) {
    // Anything that is not a whole number from 1 to 65535 falls back to 7842. A leading plus is
    // accepted, while a leading blank or trailing letters are not.
    struct Case {
        std::optional<std::string> value;
        std::uint16_t port;
    } cases[] = {{std::nullopt, 7842}, {"9000", 9000}, {"+9000", 9000}, {"0", 7842}, {"-1", 7842},
                 {" 9000", 7842}, {"65536", 7842}, {"65535", 65535}, {"", 7842}, {"9x", 7842}};
    for (const auto& c : cases) EXPECT_EQ(bridge::bridge_port_from(c.value), c.port) << c.value.value_or("(unset)");
}

TEST(BridgeWire, TokenIsDecimalAndStable) {
    const std::string& t = settings::process_bridge_admin_token();
    EXPECT_GE(t.size(), 20u);
    EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos);
    // Compares addresses, not just text: the token is one object for the whole process, so all
    // callers send the same one.
    EXPECT_EQ(&t, &settings::process_bridge_admin_token());
}

}  // namespace
}  // namespace qv
