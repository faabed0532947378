// workspace_pilot_start through the real router, with a verified account, the
// session's Secret Service and tests/tools/fake_pilot_host.js as the backend
// script: a first start, the reconnect, restarts, hosts that never get ready,
// the host.json checks, the setup lock, and who may see the control token.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "app/router.hpp"
#include "backend/exit_kill.hpp"
#include "backend/runner.hpp"
#include "backend/runtime_paths.hpp"
#include "platform/credential_store.hpp"
#include "platform/process.hpp"
#include "tools/support/fake_reply.hpp"
#include "tools/support/failing_store.hpp"
#include "tools/support/fake_team_host.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/local_host.hpp"
#include "workspace_pilot/pilot_locks.hpp"
#include "workspace_pilot/pilot_support.hpp"
#include "workspace_pilot/session_support.hpp"
#include "workspace_pilot/two_client_check.hpp"

namespace qv::workspace_pilot {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Running processes started as the host of `folder`.
std::vector<std::uint32_t> hosts_of(const fs::path& folder) {
    // Both the mode word and the folder must appear as whole arguments, so hosts of other folders,
    // such as those of tests running side by side, are not matched. The liveness check drops
    // snapshot entries whose process has already ended.
    std::vector<std::uint32_t> out;
    for (const auto& p : platform::process_snapshot()) {
        const auto& argv = p.command_line;
        if (std::find(argv.begin(), argv.end(), "workspace-pilot-host") != argv.end() &&
            std::find(argv.begin(), argv.end(), folder.string()) != argv.end() &&
            testing::process_alive(p.pid))
            out.push_back(p.pid);
    }
    return out;
}

bool no_hosts_of(const fs::path& folder) {
    // A killed process may take a moment to vanish, so this polls every 20 ms and gives up after
    // 10 seconds. It returns true at the first look that finds none.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!hosts_of(folder).empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void kill_hosts_of(const fs::path& folder) {
    // The kill results are ignored because a host may end by itself between the snapshot and the
    // kill. What counts is the wait below, which also lets callers rely on the hosts being gone on
    // return.
    for (auto pid : hosts_of(folder)) (void)platform::kill_process_tree(pid);
    EXPECT_TRUE(no_hosts_of(folder));
}

// Gives each test its own home folder, business id and fake host script. A test calls start() and
// then compares three traces: the fake's event log, the files under the data folder and the
// secrets in the credential store. Hosts live on after the command that started them, so TearDown
// has to find and end them by folder.
class LocalHost : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::fake_reply_dir();
        business_ = testing::unique_business_id("host");
        // The backend's business list holds this one business. Its name "Shop" turns up again in
        // the startup line and in the saved connection.
        testing::write_file(testing::fake_reply_dir() / "reply.txt",
                            Json({{"success", true}, {"data", {{{"id", business_}, {"name", "Shop"}}}}})
                                .dump());
        fs::create_directories(home_.data_dir());
        // Device name and user id of this computer. The start passes both to the host, and
        // host.json must name the same user as its owner.
        testing::write_file(home_.data_dir() / "workspace-pilot-device.json",
                            R"({"name":"Desk","userId":"user-1"})");
        env_.set("FAKE_PILOT_HOST_LOG", (home_.path() / "host-events.jsonl").string());
        testing::sign_in_team_account("acct-1");
    }
    void TearDown() override {
        // The default store comes back before the entries are removed, because a test may have
        // ended early with its failing store still installed. The ready wait and the lock's poison
        // are process-wide, so they are reset for the next test as well.
        kill_hosts();
        platform::set_credential_store(nullptr);
        testing::remove_pilot_entries(business_);
        set_host_ready_wait_for_tests(std::nullopt);
        pilot_setup_lock().clear_poison_for_tests();
        (void)accounts::reset_verified_account();
    }

    testing::CommandReply start() {
        return testing::call_command(router::command_table(), "workspace_pilot_start",
                                     {{"businessId", business_}});
    }
    fs::path folder() const { return home_.data_dir() / "workspace-hosts" / business_; }
    // Refused starts are expected to leave this file absent or unchanged, so tests use it as the
    // sign of a completed connection.
    fs::path connection_file() const {
        return home_.data_dir() / "workspace-pilots" / (business_ + ".json");
    }
    std::string control() const { return testing::stored_secret("workspace-pilot-control-" + business_); }
    std::string session() const { return testing::stored_secret("workspace-pilot-session-" + business_); }

    // The fake's log lines of one kind: "start", "exit" or "request".
    std::vector<Json> events(const std::string& kind) const {
        // The log is appended to by each fake host of the test, so the counts run across restarts.
        // Before the first host has written, the file does not open, the loop body never runs and
        // the result is empty.
        std::vector<Json> out;
        std::ifstream in(home_.path() / "host-events.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto j = Json::parse(line);
            if (j["event"] == kind) out.push_back(j);
        }
        return out;
    }
    std::vector<Json> reconnects() const {
        std::vector<Json> out;
        for (auto& r : events("request"))
            if (r["path"] == "/v1/host/reconnect") out.push_back(r);
        return out;
    }
    std::vector<std::uint32_t> host_pids() const { return hosts_of(folder()); }
    bool hosts_gone() const { return no_hosts_of(folder()); }
    void kill_hosts() { kill_hosts_of(folder()); }
    Json host_identity() const { return Json::parse(testing::read_file(folder() / "host.json")); }
    void put_host_identity(const std::string& text) {
        // Creates the folder as well, since tests plant an identity before any host has run.
        fs::create_directories(folder());
        testing::write_file(folder() / "host.json", text);
    }
    void expect_refused(const testing::CommandReply& r, const std::string& sentence) {
        EXPECT_FALSE(r.ok) << r.value;
        EXPECT_EQ(r.value, Json(sentence));
    }
    void expect_connected(const testing::CommandReply& r) {
        // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
        // with its next line.
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value["status"], "connected") << r.value;
        EXPECT_EQ(r.value["connection"]["isHost"], true);
    }

    testing::TempHome home_;
    testing::BackendTree tree_{(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_pilot_host.js")};
    testing::ScopedEnv env_;
    std::string business_;
};

// Follows two starts of one business. The first launches a host and stores two tokens, a control
// token and a session token. The second finds that host alive, keeps the control token and hands
// the host a new session token over HTTP.
TEST_F(LocalHost, AFirstStartThenAReconnectToTheSameProcess) {
    auto r = start();
    expect_connected(r);
    const auto started = events("start");
    ASSERT_EQ(started.size(), 1u);
    auto paths = backend::bundled_node_paths();
    ASSERT_TRUE(paths) << paths.error();
    // The host must be run with the same program and script as other backend calls, followed by
    // the mode word and the folder. hosts_of relies on those last two arguments.
    EXPECT_EQ(started[0]["argv"], Json::array({paths->program, paths->script,
                                               "workspace-pilot-host", folder().string()}));

    const Json identity = host_identity();
    const std::string device = identity["deviceId"];
    const std::string first_session = session();
    EXPECT_EQ(device.size(), 43u);
    EXPECT_EQ(control().size(), 43u);
    EXPECT_EQ(first_session.size(), 43u);
    // Compared as raw text, so the alphabetical member order and the single newline at the end are
    // part of what is checked.
    EXPECT_EQ(started[0]["stdin"],
              R"({"businessId":")" + business_ + R"(","businessName":"Shop","controlToken":")" +
                  control() + R"(","deviceId":")" + device +
                  R"(","deviceName":"Desk","sessionToken":")" + first_session +
                  R"(","userId":"user-1"})" + "\n");
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(identity["port"].get<int>());
    // Also compared byte for byte: this member order, two spaces of indent and no newline at the
    // end. The file names the credential entry, not the token, which is why a new session token
    // leaves it unchanged further down.
    EXPECT_EQ(testing::read_file(connection_file()),
              "{\n"
              "  \"businessId\": \"" + business_ + "\",\n"
              "  \"name\": \"Shop\",\n"
              "  \"workspaceId\": \"ws_local\",\n"
              "  \"endpoint\": \"" + endpoint + "\",\n"
              "  \"credentialRef\": \"workspace-pilot-session-" + business_ + "\",\n"
              "  \"userId\": \"user-1\",\n"
              "  \"deviceId\": \"" + device + "\",\n"
              "  \"isHost\": true,\n"
              "  \"invitationEndpoint\": null,\n"
              "  \"localAccountId\": \"acct-1\"\n"
              "}");
    EXPECT_EQ(r.value["capabilities"]["workspaceId"], "ws_local");
    const auto pids = host_pids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(pids[0], started[0]["pid"].get<std::uint32_t>());
    EXPECT_TRUE(reconnects().empty());

    // Values from before the second start. Afterwards the control token and the file must be equal
    // to these, while the session token must differ.
    const std::string first_control = control();
    const std::string file_before = testing::read_file(connection_file());
    r = start();
    expect_connected(r);
    EXPECT_EQ(events("start").size(), 1u);
    EXPECT_EQ(host_pids(), pids);
    EXPECT_EQ(control(), first_control);
    EXPECT_NE(session(), first_session);
    const auto sent = reconnects();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    // The old control token authorizes the call, and the body carries the session token that is in
    // the store afterwards. Host and store therefore agree on the new one.
    EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + first_control);
    EXPECT_FALSE(sent[0]["headers"].contains("idempotency-key"));
    EXPECT_EQ(sent[0]["body"], R"({"sessionToken":")" + session() + "\"}");
    EXPECT_EQ(testing::read_file(connection_file()), file_before);
}

// The device id belongs to the folder, not to the process: it is read back from host.json when a
// dead host is replaced, and made anew only when that file is gone.
TEST_F(LocalHost, ADeadHostIsStartedAgainWithTheDeviceIdOfHostJson) {
    expect_connected(start());
    const std::string device = host_identity()["deviceId"];
    // Returns only once the process is gone, so the next start cannot find the old host still
    // listening.
    kill_hosts();
    expect_connected(start());
    auto started = events("start");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(Json::parse(started[1]["stdin"].get<std::string>())["deviceId"], device);
    EXPECT_EQ(host_pids().size(), 1u);
    EXPECT_TRUE(reconnects().empty());  // nobody listened: the token went nowhere

    // Without host.json a new device id is made.
    kill_hosts();
    fs::remove(folder() / "host.json");
    expect_connected(start());
    started = events("start");
    ASSERT_EQ(started.size(), 3u);
    const std::string fresh = Json::parse(started[2]["stdin"].get<std::string>())["deviceId"];
    EXPECT_NE(fresh, device);
    EXPECT_EQ(fresh.size(), 43u);
}

TEST_F(LocalHost, HostsThatNeverGetReadyAreKilledAndTheirLogKept) {
    // Shortens the wait for the ready line to 1.5 seconds, since the silent host would otherwise
    // hold the test for the full normal wait.
    set_host_ready_wait_for_tests(std::chrono::milliseconds(1500));
    env_.set("FAKE_PILOT_HOST_STDERR", "booting\n");
    struct Case {
        std::string mode;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"silent", kHostStartupFailed},
        {"nonjson", kHostDidNotStart},
        {"exit", kHostDidNotStart},
    };
    // Grows by one line per case because host.log is appended to, not truncated. After the third
    // case the file must hold "booting" three times.
    std::string log;
    for (const auto& c : cases) {
        env_.set("FAKE_PILOT_HOST_MODE", c.mode);
        expect_refused(start(), c.answer);
        EXPECT_TRUE(hosts_gone()) << c.mode;
        log += "booting\n";
        EXPECT_EQ(testing::read_file(folder() / "host.log"), log) << c.mode;
        EXPECT_FALSE(fs::exists(connection_file())) << c.mode;
        EXPECT_EQ(session(), "<none>");
    }
    // Three runs leave two start events and one exit event, so no refused start tried a second
    // host by itself.
    EXPECT_EQ(events("start").size(), 2u);
    EXPECT_EQ(events("exit").size(), 1u);
}

TEST_F(LocalHost, TheReadyLineIsOneJsonValueWithSafeMembers) {
    struct Case {
        std::string line;
        std::string answer;  // empty: connected
    };
    const std::string workspace = R"("workspaceId":"ws_local")";
    // The refused lines hold two JSON values, only a blank, a missing or non-string endpoint, and
    // a missing or path-like workspace id. The last line shows that white space around the one
    // value, including a carriage return, is accepted. The fake puts its own port in place of
    // {PORT}.
    const std::vector<Case> cases = {
        {R"({"endpoint":"http://127.0.0.1:{PORT}"} {})", kHostDidNotStart},
        {" ", kHostDidNotStart},
        {"{" + workspace + "}", "Host address missing"},
        {R"({"endpoint":7,)" + workspace + "}", "Host address missing"},
        {R"({"endpoint":"http://127.0.0.1:{PORT}"})", "Workspace identity missing"},
        {R"({"endpoint":"http://127.0.0.1:{PORT}","workspaceId":"../x"})",
         "Workspace identity missing"},
        {" \t{\"endpoint\":\"http://127.0.0.1:{PORT}\"," + workspace + "}\r", ""},
    };
    for (const auto& c : cases) {
        env_.set("FAKE_PILOT_HOST_READY", c.line);
        auto r = start();
        if (c.answer.empty())
            expect_connected(r);
        else
            expect_refused(r, c.answer);
        // The accepted line has to stay last. It leaves a connection file behind, which would make
        // this check fail for a refused line placed after it.
        EXPECT_FALSE(fs::exists(connection_file()) && !c.answer.empty()) << c.line;
        // Ends the host and drops its identity, so that the next line is read from a newly started
        // host and not answered by a reconnect.
        kill_hosts();
        fs::remove(folder() / "host.json");
    }
}

TEST_F(LocalHost, HostJsonIsCheckedBeforeAnythingIsSent) {
    // An identity that is accepted further down. Most refused cases change one member of it, so
    // the answer can only come from that member.
    const Json valid = {{"businessId", business_}, {"ownerUserId", "user-1"}, {"port", 65535},
                        {"workspaceId", "ws_local"}, {"deviceId", "dev-kept"}};
    const auto with = [&](const char* key, const Json& value) {
        Json j = valid;
        // A discarded value serves as the marker for "remove this member", because null would be a
        // value that the file could really hold.
        if (value.is_discarded())
            j.erase(key);
        else
            j[key] = value;
        return j.dump();
    };
    const Json gone = Json(Json::value_t::discarded);
    const std::string mismatch = "Saved host identity does not match this business and operator";
    const std::string port = "Invalid saved host port";
    struct Case {
        std::string file;
        std::string answer;
    };
    // 0 and 65536 lie just outside the valid ports 1 to 65535. 8080.0 is dumped with its fraction
    // and read back as a floating-point number, so it is refused although its value is whole. The
    // last two files differ in kind: one is readable text but not JSON, the other holds a byte
    // that is not valid UTF-8, and each has its own answer.
    const std::vector<Case> cases = {
        {with("businessId", "other"), mismatch},
        {with("businessId", gone), mismatch},
        {with("ownerUserId", "user-2"), mismatch},
        {with("ownerUserId", gone), mismatch},
        {with("port", 0), port},
        {with("port", 65536), port},
        {with("port", -1), port},
        {with("port", 8080.0), port},
        {with("port", "8080"), port},
        {with("port", gone), port},
        {with("workspaceId", gone), "Workspace identity missing"},
        {with("workspaceId", "a/b"), "Workspace identity missing"},
        {with("deviceId", gone), "Device identity missing"},
        {with("deviceId", 5), "Device identity missing"},
        {"not json", "Host identity is invalid"},
        {"{\"businessId\":\"\xFF\"}", "Cannot read host identity"},
    };
    for (const auto& c : cases) {
        put_host_identity(c.file);
        expect_refused(start(), c.answer);
    }
    // Checked once after the loop: none of the refusals may have launched a host or sent a
    // reconnect.
    EXPECT_TRUE(events("start").empty());
    EXPECT_TRUE(reconnects().empty());

    // Port 65535 is a port: nothing answers there, so a host is started for
    // the folder with the device id that host.json kept.
    put_host_identity(valid.dump());
    expect_connected(start());
    auto started = events("start");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(Json::parse(started[0]["stdin"].get<std::string>())["deviceId"], "dev-kept");

    // An unreadable host.json stops the call even with a saved hosting
    // connection.
    put_host_identity("\xFF");
    expect_refused(start(), "Cannot read host identity");
    // Still the one host from the accepted identity; the refusal did not launch another.
    EXPECT_EQ(events("start").size(), 1u);
}

TEST_F(LocalHost, AClientConnectionAndAPoisonedSetupLockAreRefused) {
    // A saved connection to a remote address, not one that this computer hosts. The start must not
    // replace it, and it is refused before the host folder is even created.
    Connection client = testing::test_connection(business_, "https://h.test");
    ASSERT_TRUE(save_connection(business_, client));
    expect_refused(start(), "This business already connects to another host");
    EXPECT_FALSE(fs::exists(folder()));

    // The exception leaves the scope while the guard is held, and that is what poisons the lock; a
    // normal release would not.
    try {
        auto held = pilot_setup_lock().lock();
        ASSERT_TRUE(held);
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // The client connection is still saved, yet the answer is about the lock. The lock is thus
    // taken before the saved connection is looked at.
    expect_refused(start(), "Setup is busy");
    EXPECT_TRUE(events("start").empty());
}

TEST_F(LocalHost, TwoConcurrentStartsRunOneAfterTheOther) {
    // Holds the host's start back by 400 ms, so the second call arrives while the first is still
    // busy. Without the setup lock both could find no host and launch one each.
    env_.set("FAKE_PILOT_HOST_DELAY_MS", "400");
    auto first = std::async(std::launch::async, [this] { return start(); });
    auto second = std::async(std::launch::async, [this] { return start(); });
    expect_connected(first.get());
    expect_connected(second.get());
    // Whichever call gets the lock first launches the host, and the other then reconnects to it.
    // The counts are the same in either order.
    EXPECT_EQ(events("start").size(), 1u);
    EXPECT_EQ(reconnects().size(), 1u);
    EXPECT_EQ(host_pids().size(), 1u);
}

TEST_F(LocalHost, AnotherProgramOnTheSavedPortGetsNoControlToken) {
    testing::FakeTeamHost stranger;
    // Would accept a reconnect by any method, so a token sent here would be answered and show up
    // in requests().
    stranger.route("* /v1/host/reconnect", {{"json", {{"ok", true}}}});
    put_host_identity(Json({{"businessId", business_}, {"ownerUserId", "user-1"},
                            {"port", stranger.port()}, {"workspaceId", "ws_local"},
                            {"deviceId", "dev-kept"}})
                          .dump());
    expect_connected(start());
    // Not a single request may arrive: the listener's owner is checked before anything is sent,
    // not judged by its reply. The start then launches a host of its own.
    EXPECT_TRUE(stranger.requests().empty());
    ASSERT_EQ(events("start").size(), 1u);
    // Port and folder must both match. The stranger's port fails for this folder, the new host's
    // port passes, and that same port fails for another folder. host.json is read again here
    // because the new host has written its own port into it.
    EXPECT_FALSE(is_own_host_listener(stranger.endpoint(), folder()));
    EXPECT_TRUE(is_own_host_listener(
        "http://127.0.0.1:" + std::to_string(host_identity()["port"].get<int>()), folder()));
    EXPECT_FALSE(is_own_host_listener(
        "http://127.0.0.1:" + std::to_string(host_identity()["port"].get<int>()),
        folder().parent_path() / "other"));
}

TEST_F(LocalHost, ARefusedReconnectStartsNoSecondHost) {
    expect_connected(start());
    const std::string first_session = session();
    const std::string file_before = testing::read_file(connection_file());
    // The running host knows a control token this computer has lost.
    ASSERT_TRUE(platform::credential_store()->remove("quorvel", "workspace-pilot-control-" + business_));
    // With the entry gone, the start presents a token that the host does not know, and the host's
    // 401 becomes the answer. A live host that refuses is not treated like a dead one: no second
    // host is launched, and the old session token and connection file stay.
    expect_refused(start(), "401: Unknown control token");
    EXPECT_EQ(events("start").size(), 1u);
    EXPECT_EQ(host_pids().size(), 1u);
    EXPECT_EQ(session(), first_session);
    EXPECT_EQ(testing::read_file(connection_file()), file_before);
}

// A read that fails must not be taken for a missing entry. If it were, a new control token would
// overwrite the one the running host knows, and later reconnects would be refused.
TEST_F(LocalHost, AFailingStoreReadKeepsTheControlToken) {
    expect_connected(start());
    const std::string token = control();
    // Wraps the real store and fails only reads of this one entry, so the token stays underneath
    // and is visible again once the default store is back.
    auto failing = std::make_shared<testing::FailingStore>(platform::credential_store());
    failing->fail_reads_of("workspace-pilot-control-" + business_);
    platform::set_credential_store(failing);
    expect_refused(start(), "Protected credential storage unavailable");
    platform::set_credential_store(nullptr);
    EXPECT_EQ(control(), token);
    EXPECT_TRUE(reconnects().empty());
    // The host still knows it: the next start reconnects.
    expect_connected(start());
    EXPECT_EQ(events("start").size(), 1u);
    ASSERT_EQ(reconnects().size(), 1u);
    EXPECT_EQ(reconnects()[0]["headers"]["authorization"], "Bearer " + token);
}

// Once with the bundle's own host mode: a start, the exit cleanup that spares
// the host, a reconnect to the same process, the status, tasks read and
// written under the rights rules, the two-client check and the host's log.
TEST(BundleHost, StartReconnectAndRecordOperations) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    testing::sign_in_team_account("acct-1");
    fs::create_directories(home.data_dir());
    testing::write_file(home.data_dir() / "workspace-pilot-device.json",
                        R"({"name":"Desk","userId":"user-1"})");
    // The business is made through the real backend, because here the start looks it up there and
    // not in a canned reply. The id is therefore whatever the backend gave it.
    auto created = backend::run_node_api({"crm-business-create", R"({"name":"Acme"})"});
    ASSERT_TRUE(created) << created.error();
    const std::string business = Json::parse(*created)["data"]["id"];
    const fs::path folder = home.data_dir() / "workspace-hosts" / business;
    // The host outlives every way out of this test unless ended here.
    struct Reaper {
        fs::path folder;
        std::string business;
        // Runs also when an ASSERT returns early. As reaper is declared after home and tree, it is
        // destroyed before them, so the host ends while its home folder and bundle are still in
        // place.
        ~Reaper() {
            kill_hosts_of(folder);
            testing::remove_pilot_entries(business);
        }
    } reaper{folder, business};
    const auto call = [](const std::string& name, const Json& args) {
        return testing::call_command(router::command_table(), name, args);
    };

    auto started = call("workspace_pilot_start", {{"businessId", business}});
    ASSERT_TRUE(started.ok) << started.value;
    EXPECT_EQ(started.value["status"], "connected") << started.value;
    EXPECT_EQ(started.value["capabilities"]["role"], "owner");
    const std::string workspace = started.value["connection"]["workspaceId"];
    ASSERT_EQ(hosts_of(folder).size(), 1u);

    // Members that every request shares. Each request below copies them and adds its own with
    // update().
    const Json base = {{"businessId", business}, {"workspaceId", workspace}};
    Json post = base;
    post.update({{"resource", "tasks"}, {"method", "POST"}, {"body", {{"title", "Call"}}},
                 {"requestId", "req-1"}});
    auto made = call("workspace_pilot_request", post);
    ASSERT_TRUE(made.ok) << made.value;
    EXPECT_EQ(made.value["title"], "Call");
    // The host does not serve contacts. The request must fail with this sentence and must not be
    // answered from local records instead.
    Json contacts = base;
    contacts.update({{"resource", "contacts"}, {"method", "GET"}});
    auto refused = call("workspace_pilot_request", contacts);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, Json("This business server does not support the requested records; "
                                  "no local fallback was used"));

    // What the program does on its way out spares the host.
    const auto pids = hosts_of(folder);
    // Ends the child processes the program keeps track of. The same process ids before and after
    // show that the host is not among them.
    backend::kill_tracked_child_processes();
    EXPECT_EQ(hosts_of(folder), pids);
    auto again = call("workspace_pilot_start", {{"businessId", business}});
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_EQ(again.value["status"], "connected") << again.value;
    EXPECT_EQ(hosts_of(folder), pids);
    Json list = base;
    list.update({{"resource", "tasks"}, {"method", "GET"}});
    auto listed = call("workspace_pilot_request", list);
    ASSERT_TRUE(listed.ok) << listed.value;
    // The one task made before the reconnect, so the restart of the connection lost no records.
    ASSERT_EQ(listed.value.size(), 1u);
    Json patch = base;
    // A change names the record and the version it was made from, both taken from the answer to
    // the POST.
    patch.update({{"resource", "tasks"}, {"method", "PATCH"}, {"recordId", made.value["id"]},
                  {"body", {{"done", true}, {"version", made.value["version"]}}}, {"requestId", "req-2"}});
    auto patched = call("workspace_pilot_request", patch);
    ASSERT_TRUE(patched.ok) << patched.value;
    // Sent as true, but the host answers with the number 1.
    EXPECT_EQ(patched.value["done"], 1);
    auto status = call("workspace_pilot_status", {{"businessId", business}});
    ASSERT_TRUE(status.ok) << status.value;
    EXPECT_EQ(status.value["status"], "connected") << status.value;
    EXPECT_EQ(status.value["connection"]["isHost"], true);

    // The two-client check leaves the host as it found it.
    auto checked = call("workspace_pilot_check", {{"businessId", business}, {"workspaceId", workspace}});
    ASSERT_TRUE(checked.ok) << checked.value;
    EXPECT_EQ(checked.value, Json({{"message", kTwoClientPassed}}));
    // Still one task: whatever the check wrote on the host has been removed again.
    listed = call("workspace_pilot_request", list);
    ASSERT_TRUE(listed.ok) << listed.value;
    EXPECT_EQ(listed.value.size(), 1u);
    auto log = call("workspace_pilot_log", {{"businessId", business}});
    ASSERT_TRUE(log.ok) << log.value;
    EXPECT_NE(log.value.get<std::string>().find("[team-host]"), std::string::npos);

    (void)accounts::reset_verified_account();
}

}  // namespace
}  // namespace qv::workspace_pilot
