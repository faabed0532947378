// The wallet commands through the router against a fake wallet tool and a
// fake companion app: the runs each command makes and their argv, every
// failure sentence, the launcher's lock-file trust and its single launch,
// and the process-check script.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "accounting/awal_cli.hpp"
#include "accounting/awal_companion.hpp"
#include "accounting/awal_tools.hpp"
#include "app/router.hpp"
#include "platform/process.hpp"
#include "platform/env.hpp"
#include "platform/process_info.hpp"
#include "tools/support/command_call.hpp"
#include "tools/support/test_env.hpp"

namespace qv::accounting {
// Declared by hand here; wallet_table() below calls it to fill the table the tests run against.
void register_wallet_commands(router::CommandTable&);
}

namespace qv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// The fake app is a built program from the binary folder, while the fake tool is a script taken
// from the source tree. Tests copy both into a temporary home and do not run them in place.
const fs::path kFakeCompanion = fs::path(QV_BINARY_DIR) / "tests/tools/qv-fake-awal-companion";
const fs::path kFakeCli = fs::path(QV_SOURCE_DIR) / "tests/tools/fake_awal_cli.js";

// Filled on first use and then shared by all tests. Initialising a function's static is
// thread-safe, which matters when three threads make their calls at once.
const router::CommandTable& wallet_table() {
    static const router::CommandTable table = [] {
        router::CommandTable t;
        accounting::register_wallet_commands(t);
        return t;
    }();
    return table;
}

// Polls every 10 ms against the steady clock, so a change of the system time cannot shorten or
// stretch the wait. The condition is asked once more after the deadline, since it may have come
// true during the last sleep.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// A file that does not exist gives an empty list, because the stream fails to open and the loop
// does not run. Tests rely on that when they expect that nothing was started.
std::vector<Json> json_lines(const fs::path& p) {
    std::vector<Json> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(Json::parse(line));
    return out;
}

// Gives each test its own home with a roaming, a local and a bin folder, and points the code and
// both fakes at it through the environment. The fakes write what they were started with to
// cli.jsonl and companion.jsonl, which runs() and companions() read back.
class WalletTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The first value is how long to wait for the app, as NoLockBeforeTheDeadline shows. These
        // settings live in this process only, so a program started by a test keeps the real waits.
        accounting::set_companion_timing_for_tests({3000ms, 20ms, 50ms});
        accounting::set_awal_run_limit_for_tests(120000ms);
        roaming_ = home_.path() / "roaming";
        local_ = home_.path() / "local";
        bin_ = home_.path() / "bin";
        fs::create_directories(roaming_);
        fs::create_directories(local_);
        fs::create_directories(bin_);
        env_.set("APPDATA", roaming_.string());
        env_.set("LOCALAPPDATA", local_.string());
        // Keeps the check away from the lock file of an app that may really be running on the
        // machine.
        env_.set("QV_AWAL_LOCK_FILE", lock_file().string());
        env_.set("FAKE_AWAL_LOG", (home_.path() / "cli.jsonl").string());
        env_.set("FAKE_AWAL_SCRIPT", (home_.path() / "script.json").string());
        env_.set("FAKE_AWAL_RECORD", (home_.path() / "companion.jsonl").string());
        // Removed, not emptied, so that a mode set in the shell that starts the tests has no
        // effect here.
        env_.set("FAKE_AWAL_MODE", std::nullopt);
        env_.set("FAKE_AWAL_DELAY_MS", std::nullopt);
        // Empty braces make a null value, which script() writes as an empty list, so the rules
        // file exists from the start.
        script({});
    }
    void TearDown() override {
        // Apps started by the launcher are detached and outlive their starter, so their recorded
        // pids are the only way to end them. Those started by hand leave no record and are ended
        // from own_pids_ on the next line.
        for (const auto& start : companions()) ::kill(start["pid"].get<int>(), SIGKILL);
        for (int pid : own_pids_) ::kill(pid, SIGKILL);
        // Both settings are global to the process and would otherwise carry over into the next
        // test.
        accounting::set_companion_timing_for_tests({});
        accounting::set_awal_run_limit_for_tests(120000ms);
    }

    fs::path lock_file() const { return home_.path() / "payments-mcp-ui.lock"; }
    fs::path app_exe(const std::string& folder) const {
        return local_ / folder / "Data/server/node_modules/electron/dist/electron";
    }
    // Without the script the folder holds an executable but no complete app. Tests use that to
    // show that the launcher passes over such a folder.
    void install_app(const std::string& folder = "awal-nodejs", bool with_script = true) {
        fs::create_directories(app_exe(folder).parent_path());
        fs::copy_file(kFakeCompanion, app_exe(folder), fs::copy_options::overwrite_existing);
        if (with_script) write_file(local_ / folder / "Data/server/bundle-electron.js", "// app\n");
    }
    // The tool as npm installs it under the roaming folder.
    void install_cli() {
        const fs::path dest = roaming_ / "npm/node_modules/awal/dist/index.js";
        fs::create_directories(dest.parent_path());
        fs::copy_file(kFakeCli, dest, fs::copy_options::overwrite_existing);
    }
    // The tool as an executable on PATH, which a rule can break for later runs.
    void install_cli_on_path() {
        // Overwriting matters because a rule or a test may have broken the copy left by an earlier
        // round.
        fs::copy_file(kFakeCli, bin_ / "awal", fs::copy_options::overwrite_existing);
        fs::permissions(bin_ / "awal", fs::perms::owner_all);
        // Put in front so this copy is found before any installed one. The old PATH stays behind
        // it, since other programs are still looked up there by name.
        env_.set("PATH", bin_.string() + ":" + platform::get_env("PATH").value_or(""));
    }
    // A single rule in braces arrives as that rule, not as a list of one.
    void script(const Json& rules) {
        // An array is taken as it is, null becomes an empty list and a single object is wrapped,
        // so the file holds a list whichever form the braces produced.
        const Json list = rules.is_array() ? rules : rules.is_null() ? Json::array() : Json::array({rules});
        write_file(home_.path() / "script.json", list.dump());
    }
    std::vector<Json> runs() { return json_lines(home_.path() / "cli.jsonl"); }
    // Only the arguments of each run, in the order they were logged, for comparing whole sequences
    // at once.
    std::vector<std::vector<std::string>> run_args() {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : runs()) out.push_back(r["args"].get<std::vector<std::string>>());
        return out;
    }
    std::vector<Json> companions() { return json_lines(home_.path() / "companion.jsonl"); }

    testing::CommandReply call(const std::string& name, Json args = Json::object()) {
        return testing::call_command(wallet_table(), name, std::move(args));
    }
    // The app started by hand, its pid in the lock file once it is up.
    int start_app_by_hand(const std::string& mode = "write") {
        platform::SpawnOptions o;
        o.program = app_exe("awal-nodejs");
        o.env = platform::current_environment();
        platform::env_set(o.env, "FAKE_AWAL_MODE", mode);
        // An app started by hand leaves no record, so companions() lists only those the launcher
        // started. AppAlreadyRunningStartsNothing depends on this.
        platform::env_unset(o.env, "FAKE_AWAL_RECORD");
        auto child = platform::spawn(o);
        EXPECT_TRUE(child.ok());
        const int pid = static_cast<int>(child->pid());
        // Noted before the wait below, so the process is still ended in TearDown when the wait
        // fails.
        own_pids_.push_back(pid);
        // In the other modes there is no pid of a running app to wait for: "never" writes no lock,
        // and "exit" leaves one behind a process that ends.
        if (mode == "write") {
            // The app writes the file in steps: it is up once its pid is
            // all there, not as soon as the file exists.
            EXPECT_TRUE(wait_for([&] {
                std::ifstream in(lock_file());
                std::string text;
                std::getline(in, text);
                return text == std::to_string(pid);
            }));
        }
        // Kept for the length of the test, so that a test can wait for the process to end through
        // children_.
        children_.push_back(std::move(child).value());
        return pid;
    }

    testing::TempHome home_;
    testing::ScopedEnv env_;
    fs::path roaming_, local_, bin_;
    std::vector<int> own_pids_;
    std::vector<platform::Child> children_;
};

// One scripted answer: a run with these arguments gives this output, error text and exit code.
// Tests add breakTool to make later runs unable to start, or sleepMs to make the run slow.
Json rule(std::vector<std::string> args, std::string out, int code = 0, std::string err = "") {
    return Json{{"args", args}, {"out", out}, {"err", err}, {"code", code}};
}

// ---- the launcher -----------------------------------------------------------

TEST_F(WalletTest, NoCandidateGivesTheNotFoundSentence) {
    install_cli();
    // The executable is there but its script is not, so the folder is no candidate and the search
    // ends empty.
    install_app("awal-nodejs", /*with_script=*/false);
    auto r = call("awal_check_auth");
    EXPECT_FALSE(r.ok);
    const std::string text = r.value.get<std::string>();
    EXPECT_EQ(text, "awal companion app not found. Please install the Windows-compatible release: npm "
                    "install -g awal@2.0.3");
    EXPECT_EQ(text.size(), 102u);
    // The tool is installed, yet it must not run: the app is looked for before the first run of
    // the tool.
    EXPECT_TRUE(runs().empty());
}

TEST_F(WalletTest, AppAlreadyRunningStartsNothing) {
    install_app();
    install_cli();
    start_app_by_hand();
    script({rule({"status", "--json"}, R"({"auth":{"authenticated":true}})")});
    auto r = call("awal_check_auth");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, "authenticated");
    // The app started by hand is not in this list, so a single entry would mean the launcher had
    // started a second one.
    EXPECT_TRUE(companions().empty());
}

TEST_F(WalletTest, StartsTheAppDetachedWithItsArgvFolderAndVariables) {
    // Two folders are present and the first lacks the script, so the launcher has to move on and
    // start the app from "awal".
    install_app("awal-nodejs", /*with_script=*/false);
    install_app("awal");
    install_cli();
    script({rule({"status", "--json"}, R"({"auth":{"authenticated":false}})")});
    auto r = call("awal_check_auth");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, "not_authenticated");
    auto starts = companions();
    ASSERT_EQ(starts.size(), 1u);
    const Json& s = starts[0];
    const fs::path server = local_ / "awal/Data/server";
    EXPECT_EQ(s["argv"], Json::array({app_exe("awal").string(), (server / "bundle-electron.js").string()}));
    // The app's working folder is its own server folder and not the one the command was called
    // from.
    EXPECT_EQ(s["cwd"], server.string());
    EXPECT_EQ(s["env"]["STARTED_BY_CLI"], "true");
    EXPECT_EQ(s["env"]["WALLET_STANDALONE"], "true");
    EXPECT_EQ(s["env"]["HOME"], home_.path().string());
    // All three names for the temporary folder must agree, whichever of them a program reads.
    EXPECT_EQ(s["env"]["TEMP"], s["env"]["TMPDIR"]);
    EXPECT_EQ(s["env"]["TMP"], s["env"]["TMPDIR"]);
    // Leading its own session separates the app from ours, so signals meant for our session or
    // process group do not end it.
    EXPECT_TRUE(s["sid_leader"].get<bool>());
    const std::string path = s["env"]["PATH"];
    // The text up to the first colon is the first folder searched. It must be awal-tools, so that
    // a program placed there is found before the system's own.
    EXPECT_EQ(path.substr(0, path.find(':')), (home_.data_dir() / "awal-tools").string());
}

TEST_F(WalletTest, LockFileForms) {
    struct Case { std::string_view text; std::optional<std::uint32_t> pid; };
    // White space around the number and one leading plus are accepted; a minus, a second plus, or
    // letters or spaces within the number are not. 4294967295 is the largest value 32 bits can
    // hold, and 4294967296 must give nothing, not wrap round to 0.
    const Case cases[] = {{"  42\n", 42u}, {"+42", 42u}, {"\t7\r\n", 7u}, {"4294967295", 4294967295u},
                          {"4294967296", std::nullopt}, {"-42", std::nullopt}, {"42a", std::nullopt},
                          {"", std::nullopt}, {"  ", std::nullopt}, {"+", std::nullopt},
                          {"++4", std::nullopt}, {"4 2", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(accounting::parse_lock_pid(c.text), c.pid) << c.text;

    install_app();
    // In this mode the app runs without writing the lock, which leaves the file free for the forms
    // written below.
    const int pid = start_app_by_hand("never");
    const auto app = accounting::find_awal_companion_app();
    ASSERT_TRUE(app);
    const std::string id = std::to_string(pid);
    // The process is alive in each of these cases, so a false result can come only from the form
    // of the text.
    const std::pair<std::string, bool> forms[] = {{"  " + id + "\n", true}, {"+" + id, true},
                                                  {"-" + id, false}, {id + "x", false}, {"", false}};
    for (const auto& [text, live] : forms) {
        write_file(lock_file(), text);
        EXPECT_EQ(accounting::check_awal_companion_running(*app), live) << text;
    }
    // A missing file is read as "not running" too, the normal state before the first start.
    fs::remove(lock_file());
    EXPECT_FALSE(accounting::check_awal_companion_running(*app));
}

TEST_F(WalletTest, AForeignPidIsNotTrusted) {
    install_app();
    install_cli();
    script({rule({"status", "--json"}, "Authenticated\n")});
    // Ours but another program, then not ours at all: neither skips the launch.
    for (const std::string& pid : {std::to_string(platform::current_pid()), std::string("1")}) {
        // Both pids belong to live processes, so a check that asked only whether the process
        // exists would accept this lock and skip the launch.
        write_file(lock_file(), pid);
        env_.set("FAKE_AWAL_MODE", "foreign");
        env_.set("FAKE_AWAL_FOREIGN_PID", pid);
        // Each round waits out the whole limit, hence the short one. The sentence still says 30
        // seconds, because its text is fixed and not built from the setting.
        accounting::set_companion_timing_for_tests({300ms, 20ms, 20ms});
        auto r = call("awal_check_auth");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, "awal companion didn't start within 30 seconds");
    }
    // One launch for each of the two pids: the foreign lock neither stopped a launch nor led to a
    // repeated one. The listing is added to the message to show what was running on a failure.
    EXPECT_EQ(companions().size(), 2u) << testing::run_program({"sh", "-c", "ls -la " + home_.path().string() + "; ps -ef | grep fake-awal | grep -v grep"}).out;
    EXPECT_TRUE(runs().empty());
}

TEST_F(WalletTest, NoLockBeforeTheDeadline) {
    install_app();
    install_cli();
    env_.set("FAKE_AWAL_MODE", "never");
    // The steady clock is read after this, so the elapsed time below is measured against the 400
    // ms set here.
    accounting::set_companion_timing_for_tests({400ms, 20ms, 20ms});
    const auto start = std::chrono::steady_clock::now();
    auto r = call("awal_check_auth");
    // An answer before the limit would mean the wait was given up early, not that it ran out.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value.get<std::string>().size(), 45u);
    EXPECT_EQ(r.value, "awal companion didn't start within 30 seconds");
    EXPECT_TRUE(runs().empty());
    // The app is started once and then only waited for; a second start during the wait would show
    // here.
    EXPECT_EQ(companions().size(), 1u);
}

TEST_F(WalletTest, AnAppThatExitedIsNotRunning) {
    install_app();
    start_app_by_hand("exit");
    // Collects the ended child. Until then it would remain as a zombie, and its pid would still
    // count as existing.
    ASSERT_TRUE(children_.back().wait().ok());
    // Makes sure the lock holds a readable pid, so the false result below comes from the process
    // and not from an empty file.
    ASSERT_TRUE(accounting::parse_lock_pid(read_file(lock_file())));
    auto app = accounting::find_awal_companion_app();
    ASSERT_TRUE(app);
    EXPECT_FALSE(accounting::check_awal_companion_running(*app));
}

TEST_F(WalletTest, TwoConcurrentCommandsStartOneApp) {
    install_app();
    install_cli();
    script({rule({"status", "--json"}, R"({"auth":{"authenticated":true}})")});
    // Gives the calls time to overlap while the app is still starting. With a lock written at
    // once, a later call could find the app running and would prove nothing.
    env_.set("FAKE_AWAL_DELAY_MS", "300");
    std::vector<std::thread> threads;
    // Each of the three threads writes to its own element, and the elements are read only after
    // the joins, so no lock is needed.
    testing::CommandReply replies[3];
    for (auto& reply : replies) threads.emplace_back([&] { reply = call("awal_check_auth"); });
    for (auto& t : threads) t.join();
    for (auto& reply : replies) EXPECT_TRUE(reply.ok) << reply.value << read_file(home_.path() / "companion.jsonl");
    int running = 0;
    // Counts live processes by their executable, which also finds an app that left no record.
    for (const auto& p : platform::process_snapshot())
        if (p.executable == app_exe("awal-nodejs")) ++running;
    EXPECT_EQ(running, 1);
    EXPECT_EQ(companions().size(), 1u);
}

// With the real waits, in a program of its own: the answer comes no sooner
// than 10 s after the app showed up, and the app outlives the program.
TEST_F(WalletTest, RealLaunchSettlesTenSecondsAndTheAppOutlivesUs) {
    install_app();
    install_cli();
    script({rule({"status", "--json"}, R"({"auth":{"authenticated":true}})")});
    const auto start = std::chrono::steady_clock::now();
    // The short waits from SetUp do not reach this separate program. It does inherit the
    // environment, so it uses the same temporary home and fakes.
    auto run = testing::run_program({QV_INVOKE, "awal_check_auth", "{}"});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("authenticated"), std::string::npos) << run.out;
    auto starts = companions();
    ASSERT_EQ(starts.size(), 1u);
    // The fake writes its lock at once, so the first live check is right after the start.
    EXPECT_GE(elapsed, 10s);
    // The program that started the app has ended by now, so the app must not be tied to the life
    // of its starter.
    EXPECT_TRUE(platform::process_exists(starts[0]["pid"].get<std::uint32_t>()));
}

// ---- the tool's runs --------------------------------------------------------

struct RunCase {
    // Only used in the messages, to tell which row failed.
    std::string name;
    std::string command;
    // Empty braces make null here, which the test turns into an empty object before the call.
    Json args;
    Json rules;
    bool ok;
    // The value on success or the whole failure sentence; both are compared exactly, spaces and
    // line ends included.
    std::string answer;
    // The argument lists of all expected runs in order. An extra run fails the row just as a
    // missing one does.
    std::vector<std::vector<std::string>> runs;
};

TEST_F(WalletTest, CommandsRunTheirRowsInOrder) {
    const std::string flow = "0123abcd-ef01-4567-89ab-cdef01234567";
    // The legacy form is the same command without --json. It is tried after the first form ended
    // with a code other than 0.
    const std::vector<std::string> st = {"status", "--json"}, st_legacy = {"status"};
    const Json signed_out = rule(st, R"({"auth":{"authenticated":false}})");
    const std::vector<std::string> login = {"auth", "login", "a@b.c", "--json"}, login_legacy = {"auth", "login", "a@b.c"};
    // The two forms differ in more than the flag: only the legacy one passes the flow id, so it
    // needs a real one.
    const std::vector<std::string> verify = {"auth", "verify", "123456", "--json"},
                                   verify_legacy = {"auth", "verify", flow, "123456"},
                                   persist = {"persistence", "enable", "--json"};
    const Json email = {{"email", "a@b.c"}};
    const Json codes = {{"flowId", flow}, {"otp", "123456"}};
    // Status reads the whole output as JSON and falls back to text when that fails or shows no
    // boolean or number. The text search is case-sensitive, and "Not authenticated" wins over
    // "Authenticated". Sign-in answers the first lower-case id found within one line, or
    // AWAL_AUTH_PENDING. With a pending or empty flow id verification has no legacy run. Its
    // output is answered untrimmed, and a persistence run ending with code 5 does not change that.
    // Failure sentences carry the trimmed text of the last run.
    const std::vector<RunCase> cases = {
        // Status.
        {"status json true", "awal_check_auth", {}, {rule(st, R"({"auth":{"authenticated":true}})")}, true, "authenticated", {st}},
        {"status json false", "awal_check_auth", {}, {rule(st, " {\"auth\":{\"authenticated\":false}}\n")}, true, "not_authenticated", {st}},
        {"status pointer a string", "awal_check_auth", {}, {rule(st, R"({"auth":{"authenticated":"true"},"m":"Authenticated"})")}, true, "authenticated", {st}},
        {"status pointer a number", "awal_check_auth", {}, {rule(st, R"({"auth":{"authenticated":1}})")}, true, "not_authenticated", {st}},
        {"status json then a log line", "awal_check_auth", {}, {rule(st, "{\"auth\":{\"authenticated\":false}}\nAuthenticated\n")}, true, "authenticated", {st}},
        {"status text both", "awal_check_auth", {}, {rule(st, "Authenticated? Not authenticated")}, true, "not_authenticated", {st}},
        {"status lower case", "awal_check_auth", {}, {rule(st, "authenticated")}, true, "not_authenticated", {st}},
        {"status text on stderr", "awal_check_auth", {}, {rule(st, "", 0, "Authenticated as a@b.c")}, true, "authenticated", {st}},
        {"status legacy", "awal_check_auth", {}, {rule(st, "", 2, "unknown flag"), rule(st_legacy, "Authenticated\n")}, true, "authenticated", {st, st_legacy}},
        {"status both fail", "awal_check_auth", {}, {rule(st, "", 2), rule(st_legacy, "boom\n", 1)}, false, "Coinbase wallet status failed: boom", {st, st_legacy}},
        // Sign-in.
        {"login already", "awal_auth_login", email, {rule(st, R"({"auth":{"authenticated":true}})")}, true, "ALREADY_AUTHENTICATED", {st}},
        {"login flow on third line", "awal_auth_login", email, {signed_out, rule(login, "one\ntwo\r\nid: " + flow + "x\r\n")}, true, flow, {st, login}},
        {"login upper-case id only", "awal_auth_login", email, {signed_out, rule(login, "0123ABCD-EF01-4567-89AB-CDEF01234567\n")}, true, "AWAL_AUTH_PENDING", {st, login}},
        {"login id on stderr", "awal_auth_login", email, {signed_out, rule(login, "sent\n", 0, "flow " + flow)}, true, flow, {st, login}},
        {"login id split over lines", "awal_auth_login", email, {signed_out, rule(login, "0123abcd-ef01-4567-\n89ab-cdef01234567")}, true, "AWAL_AUTH_PENDING", {st, login}},
        {"login legacy", "awal_auth_login", email, {signed_out, rule(login, "", 1), rule(login_legacy, flow)}, true, flow, {st, login, login_legacy}},
        {"login legacy fails", "awal_auth_login", email, {signed_out, rule(login, "", 1), rule(login_legacy, "no\n", 3)}, false, "Coinbase wallet sign-in failed: no", {st, login, login_legacy}},
        {"login status fails", "awal_auth_login", email, {rule(st, "", 1), rule(st_legacy, "", 1, " down ")}, false, "Coinbase wallet status failed: down", {st, st_legacy}},
        // Verification.
        {"verify json", "awal_auth_verify", codes, {rule(verify, " ok\n"), rule(persist, "", 5)}, true, " ok\n", {verify, persist}},
        {"verify legacy", "awal_auth_verify", codes, {rule(verify, "", 1), rule(verify_legacy, "done\n")}, true, "done\n", {verify, verify_legacy, persist}},
        {"verify legacy fails", "awal_auth_verify", codes, {rule(verify, "", 1), rule(verify_legacy, "", 1, "bad code\n")}, false, "Coinbase wallet verification failed: bad code", {verify, verify_legacy}},
        {"verify pending", "awal_auth_verify", {{"flowId", "AWAL_AUTH_PENDING"}, {"otp", "123456"}}, {rule(verify, "", 1, "expired")}, false, "Coinbase wallet verification failed: expired", {verify}},
        {"verify empty flow", "awal_auth_verify", {{"flowId", ""}, {"otp", "123456"}}, {rule(verify, "why", 1)}, false, "Coinbase wallet verification failed: why", {verify}},
        // Sign-out.
        {"logout", "awal_auth_logout", {}, {rule({"logout", "--json"}, "{\"ok\":true}\n")}, true, "{\"ok\":true}\n", {{"logout", "--json"}}},
        {"logout fails", "awal_auth_logout", {}, {rule({"logout", "--json"}, "", 1, "nope")}, false, "Coinbase wallet sign-out failed: nope", {{"logout", "--json"}}},
        // Balance and address.
        {"balance and address", "awal_balance_address", {}, {rule({"balance"}, "1.5 USDC\n"), rule({"address"}, "0xabc")}, true, "BALANCE:\n1.5 USDC\n\nADDRESS:\n0xabc", {{"balance"}, {"address"}}},
        {"balance fails", "awal_balance_address", {}, {rule({"balance"}, "", 1, "locked")}, false, "Coinbase wallet balance failed: locked", {{"balance"}}},
        {"address fails", "awal_balance_address", {}, {rule({"balance"}, "1"), rule({"address"}, "  no wallet \n", 4)}, false, "Coinbase wallet address failed: no wallet", {{"balance"}, {"address"}}},
    };
    install_app();
    install_cli();
    // Started once for the whole table, so no row has to launch the app and the log holds runs of
    // the tool alone.
    start_app_by_hand();
    for (const auto& c : cases) {
        // The log is appended to, so without this the runs of earlier rows would be compared as
        // well.
        fs::remove(home_.path() / "cli.jsonl");
        script(c.rules);
        auto r = call(c.command, c.args.is_null() ? Json::object() : c.args);
        EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.value;
        EXPECT_EQ(r.value, c.answer) << c.name;
        EXPECT_EQ(run_args(), c.runs) << c.name;
    }
}

TEST_F(WalletTest, RunsThatCannotStart) {
    // The last field is how many runs were logged before the one that could not start; 0 means
    // that already the first one failed.
    struct Case { std::string command; Json args; Json rules; std::string prefix; size_t runs; };
    const Json signed_out = rule({"status", "--json"}, "Not authenticated");
    // The run that matches this rule still answers with the given code, and the next one finds a
    // tool that cannot start. So code 1 on the status run leads to the legacy status failing to
    // start, while code 0 lets sign-in go on to its own run.
    auto broken = [](std::vector<std::string> args, int code) {
        Json r = rule(std::move(args), "", code);
        r["breakTool"] = true;
        return r;
    };
    const std::vector<Case> cases = {
        {"awal_check_auth", {}, {}, "Failed to run awal status: ", 0},
        {"awal_check_auth", {}, {broken({"status", "--json"}, 1)}, "Failed to run legacy awal status: ", 1},
        {"awal_auth_login", {{"email", "a@b.c"}}, {broken({"status", "--json"}, 0)}, "Failed to run awal: ", 1},
        {"awal_auth_login", {{"email", "a@b.c"}}, {signed_out, broken({"auth", "login", "a@b.c", "--json"}, 1)}, "Failed to run legacy awal login: ", 2},
        {"awal_auth_verify", {{"flowId", "f"}, {"otp", "1"}}, {}, "Failed to run awal verify: ", 0},
        {"awal_auth_verify", {{"flowId", "f"}, {"otp", "1"}}, {broken({"auth", "verify", "1", "--json"}, 1)}, "Failed to run legacy awal verify: ", 1},
        {"awal_auth_logout", {}, {}, "Failed to run awal logout: ", 0},
        {"awal_balance_address", {}, {}, "awal balance error: ", 0},
        {"awal_balance_address", {}, {broken({"balance"}, 0)}, "awal address error: ", 1},
    };
    install_app();
    start_app_by_hand();
    for (const auto& c : cases) {
        fs::remove(home_.path() / "cli.jsonl");
        // Restores the tool, since the round before has left a broken one in its place.
        install_cli_on_path();
        // Four bytes that form neither a program nor a script, so the system refuses to start
        // them. The file still exists, so the search finds it and the failure comes from the start
        // itself.
        if (c.rules.empty()) write_file(bin_ / "awal", std::string("\x7f\x01\x02\x03", 4));
        script(c.rules.is_null() ? Json::array() : c.rules);
        auto r = call(c.command, c.args.is_null() ? Json::object() : c.args);
        EXPECT_FALSE(r.ok) << c.command;
        const std::string text = r.value.get<std::string>();
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        // The system's reason has to follow the prefix. Its wording is not compared.
        EXPECT_GT(text.size(), c.prefix.size()) << text;
        EXPECT_EQ(runs().size(), c.runs) << c.command << " " << text;
    }
}

TEST_F(WalletTest, VerificationSucceedsWhenThePersistenceRunCannotStart) {
    install_app();
    start_app_by_hand();
    install_cli_on_path();
    Json r = rule({"auth", "verify", "9", "--json"}, "verified\n");
    // The verification run answers normally and breaks the tool afterwards, so the persistence run
    // that follows it cannot start.
    r["breakTool"] = true;
    script({r});
    auto reply = call("awal_auth_verify", {{"flowId", "f"}, {"otp", "9"}});
    ASSERT_TRUE(reply.ok) << reply.value;
    // The code has been accepted at this point, so the user gets the output of the verification
    // and hears nothing of the later failure.
    EXPECT_EQ(reply.value, "verified\n");
}

TEST_F(WalletTest, ARunPastTheTimeLimitIsEndedAndFails) {
    install_app();
    install_cli();
    start_app_by_hand();
    // The limit is far below the 20 seconds the tool sleeps, so the run can only end by being
    // stopped.
    accounting::set_awal_run_limit_for_tests(3000ms);
    Json slow = rule({"balance"}, "late");
    slow["sleepMs"] = 20000;
    script({slow, rule({"status", "--json"}, "")});
    auto r = call("awal_balance_address");
    EXPECT_FALSE(r.ok);
    // The 120 seconds are fixed text; the limit in force here is 3 seconds.
    EXPECT_EQ(r.value, "Coinbase wallet balance failed: no answer within 120 seconds");
    auto log = runs();
    // The address run must not follow once the balance has failed.
    ASSERT_EQ(log.size(), 1u);
    const auto pid = log[0]["pid"].get<std::uint32_t>();
    // Shows that the process was ended and not just left behind. The wait lasts at most 5 seconds
    // after the 3 second limit, well before the 20 seconds are over, so the tool's own end cannot
    // satisfy it.
    EXPECT_TRUE(wait_for([&] { return !platform::process_exists(pid); }));
}

TEST_F(WalletTest, PageValuesReachTheToolUnchangedAndOptionsAreRefused) {
    install_app();
    install_cli();
    start_app_by_hand();
    // Quotes, a command substitution, separators, a pipe, a wildcard, a Windows variable, a
    // backslash and a letter outside ASCII: a shell on the way would change or run parts of this.
    const std::string email = "a'b\"c $(touch x) `id` ; & | > * %PATH% \\ é";
    script({rule({"status", "--json"}, "Not authenticated"), rule({"auth", "login", email, "--json"}, "ok")});
    auto r = call("awal_auth_login", {{"email", email}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, "AWAL_AUTH_PENDING");
    auto log = run_args();
    ASSERT_EQ(log.size(), 2u);
    // The whole text must come back as one argument, so it was neither split at its spaces nor
    // expanded.
    EXPECT_EQ(log[1], (std::vector<std::string>{"auth", "login", email, "--json"}));

    fs::remove(home_.path() / "cli.jsonl");
    // The tool could read a value with a leading "-" as an option, so each of the three fields is
    // refused in turn.
    const std::pair<std::string, Json> refused[] = {
        {"awal_auth_login", {{"email", "--help"}}},
        {"awal_auth_verify", {{"flowId", "-x"}, {"otp", "1"}}},
        {"awal_auth_verify", {{"flowId", "f"}, {"otp", "-1"}}},
    };
    for (const auto& [command, args] : refused) {
        auto reply = call(command, args);
        EXPECT_FALSE(reply.ok);
        EXPECT_NE(reply.value.get<std::string>().find("may not begin with \"-\""), std::string::npos) << reply.value;
    }
    EXPECT_FALSE(call("awal_auth_login", Json::object()).ok);
    EXPECT_FALSE(call("awal_auth_verify", {{"flowId", 3}, {"otp", "1"}}).ok);
    // Refusals come before the first run: not even the status check that normally precedes a
    // sign-in was made.
    EXPECT_TRUE(runs().empty());
}

TEST_F(WalletTest, TheToolsEnvironmentAndLocation) {
    install_app();
    start_app_by_hand();
    install_cli();
    script({rule({"status", "--json"}, "Authenticated")});
    // Removed from our own environment, so the check below shows that the tool is not given an
    // invented value.
    env_.set("HOMEDRIVE", std::nullopt);
    ASSERT_TRUE(call("awal_check_auth").ok);
    auto log = runs();
    ASSERT_EQ(log.size(), 1u);
    const Json& env = log[0]["env"];
    const std::string path = env["PATH"];
    // The tool gets the same awal-tools folder in front of its PATH as the app does, so both find
    // the same programs first.
    EXPECT_EQ(path.substr(0, path.find(':')), (home_.data_dir() / "awal-tools").string());
    EXPECT_EQ(env["HOME"], home_.path().string());
    EXPECT_EQ(env["APPDATA"], roaming_.string());
    EXPECT_EQ(env["TMP"], env["TMPDIR"]);
    EXPECT_EQ(env["TEMP"], env["TMPDIR"]);
    EXPECT_FALSE(env.contains("HOMEDRIVE"));
    EXPECT_FALSE(env.contains("HOMEPATH"));

    // Without the npm install, an `awal` on PATH; without that, npx.
    fs::remove(roaming_ / "npm/node_modules/awal/dist/index.js");
    install_cli_on_path();
    EXPECT_EQ(accounting::locate_awal_cli().program, bin_ / "awal");
    // An executable on PATH is run directly, so nothing has to stand before the command's own
    // arguments.
    EXPECT_TRUE(accounting::locate_awal_cli().args.empty());
    fs::remove(bin_ / "awal");
    auto npx = accounting::locate_awal_cli();
    // With neither install present npx is the program, and the tool's name becomes its first
    // argument, ahead of those of the command.
    EXPECT_EQ(npx.program, "npx");
    EXPECT_EQ(npx.args, std::vector<std::string>{"awal"});
}

// ---- the process-check script -------------------------------------------------

TEST_F(WalletTest, ProcessCheckScript) {
    auto dir = accounting::write_awal_process_check_script();
    ASSERT_TRUE(dir);
    const fs::path ps = *dir / "ps";
    // Taken as the reference for the rewrite checks at the end, so the test does not repeat the
    // script's text.
    const std::string fixed = read_file(ps);

    // A process running the tool's script.
    const fs::path tool = home_.path() / "x/node_modules/awal/dist/index.js";
    fs::create_directories(tool.parent_path());
    // The process only has to stay alive while its command line is looked at; 20 seconds is ample
    // for that.
    write_file(tool, "setTimeout(() => {}, 20000);\n");
    platform::SpawnOptions o;
    o.program = "node";
    o.args = {tool.string()};
    o.env = platform::current_environment();
    auto child = platform::spawn(o);
    ASSERT_TRUE(child.ok());
    // Ends the process when the test leaves, also through a failed assertion.
    child->set_kill_on_drop(true);
    auto hit = testing::run_program({ps.string(), "-p", std::to_string(child->pid())});
    EXPECT_EQ(hit.exit_code, 0);
    // The path node_modules/awal/dist/index.js on the command line marks the tool, and the script
    // answers with a fixed name instead of the real program, node.
    EXPECT_EQ(hit.out, "awal-cli\n");
    // This test program is not the tool, so its real name must come through.
    auto other = testing::run_program({ps.string(), "-p", std::to_string(platform::current_pid())});
    EXPECT_EQ(other.exit_code, 0);
    EXPECT_NE(other.out.find("qv_test_accounting"), std::string::npos) << other.out;
    // Letters, a number with a letter behind it, nothing and a negative number: none is a pid, and
    // the script must end with code 1 and print nothing.
    for (const char* bad : {"abc", "12a", "", "-1"}) {
        auto r = testing::run_program({ps.string(), "-p", bad});
        EXPECT_EQ(r.exit_code, 1) << bad;
        EXPECT_EQ(r.out, "") << bad;
    }

    // Equal: left alone. Different (even by carriage returns): rewritten.
    const auto old = fs::file_time_type::clock::now() - 1h;
    // Moved an hour back so a rewrite would be visible: it would set the time to now, even with
    // the same content.
    fs::last_write_time(ps, old);
    ASSERT_TRUE(accounting::write_awal_process_check_script());
    EXPECT_EQ(fs::last_write_time(ps), old);
    std::string crlf;
    // Turns each line feed into a carriage return and line feed, which leaves the visible text the
    // same and changes only the bytes.
    for (char c : fixed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The empty file is included because a script cut off while being written has to be replaced
    // as well.
    for (const std::string& changed : {crlf, std::string("echo hi\n"), std::string()}) {
        write_file(ps, changed);
        ASSERT_TRUE(accounting::write_awal_process_check_script());
        EXPECT_EQ(read_file(ps), fixed);
    }
}

}  // namespace
}  // namespace qv
