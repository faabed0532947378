// One-shot runs handed to a runtime started ahead: through the real runner,
// with the recording fake and with the real bundle.
#include "backend/spare_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/backend_fixtures.hpp"
#include "backend/exit_kill.hpp"
#include "backend/runner.hpp"
#include "backend/staging.hpp"
#include "backend/worker_lanes.hpp"
#include "platform/credential_store.hpp"

namespace qv::backend {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The names in a process's environment.
std::map<std::string, std::string> environment_of(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::map<std::string, std::string> out;
    std::string entry;
    while (std::getline(in, entry, '\0')) {
        auto eq = entry.find('=');
        if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return out;
}

bool tracked(std::uint32_t pid) {
    auto ids = tracked_child_processes();
    return std::find(ids.begin(), ids.end(), pid) != ids.end();
}

// The spare a run started after it (it is started right after the hand-over).
std::uint32_t current_spare() {
    auto pid = spare_runtime_pid();
    EXPECT_TRUE(pid.has_value()) << "no spare was started";
    return pid.value_or(0);
}

// What the launchers put into a one-shot run's environment and a spare must
// not hold before it is used.
const std::vector<std::string> kSecretNames = {
    "QV_BRIDGE_ADMIN_TOKEN",         "QV_CREDENTIAL_IPC_TOKEN", "QV_CREDENTIAL_IPC_PORT",
    "CDP_API_KEY_PRIVATE_KEY",       "CB_TRADE_KEY_NAME",       "CB_TRADE_KEY_SECRET",
    "QV_TEAM_SUPABASE_REFRESH_TOKEN"};

class SpareRuntimeTest : public ::testing::Test {
  protected:
    void SetUp() override { env_.set("FAKE_PID_DIR", pids_.string()); }
    void TearDown() override {
        drop_spare_runtime();
        fs::remove_all(pids_);
    }
    testing::TempHome home_;
    testing::BackendTree tree_{testing::fake_backend_script()};
    fs::path pids_ = testing::make_temp_dir("qv-pids-");
    testing::ScopedEnv env_;
};

TEST_F(SpareRuntimeTest, EachRunTakesTheSpareAndLeavesAFreshOne) {
    testing::ScopedEnv echo({{"FAKE_ECHO_ENV", "QV_BRIDGE_ADMIN_TOKEN,QV_CREDENTIAL_IPC_TOKEN"}});
    auto first = run_node_api({"social-posts-save", "a"});
    ASSERT_TRUE(first.ok()) << first.error();
    std::set<std::uint32_t> runs = {Json::parse(*first)["data"]["pid"].get<std::uint32_t>()};

    for (int i = 0; i < 3; ++i) {
        const std::uint32_t spare = current_spare();
        EXPECT_TRUE(tracked(spare)) << "the exit cleanup must find it";
        const auto env = environment_of(spare);
        for (const auto& name : kSecretNames) EXPECT_FALSE(env.contains(name)) << name;

        auto r = run_node_api({"social-posts-save", std::to_string(i)});
        ASSERT_TRUE(r.ok()) << r.error();
        const Json data = Json::parse(*r)["data"];
        EXPECT_TRUE(data["handed"].get<bool>());
        EXPECT_EQ(data["args"], Json({"social-posts-save", std::to_string(i)}));
        EXPECT_EQ(data["pid"].get<std::uint32_t>(), spare) << "the spare ran it";
        // The run got what a run started now gets.
        EXPECT_TRUE(data["env"].contains("QV_BRIDGE_ADMIN_TOKEN"));
        EXPECT_TRUE(data["env"].contains("QV_CREDENTIAL_IPC_TOKEN"));
        EXPECT_TRUE(testing::wait_gone(spare)) << "one operation per runtime";
        EXPECT_FALSE(tracked(spare));
        EXPECT_TRUE(runs.insert(spare).second) << "a fresh process for each run";
    }
    EXPECT_EQ(testing::tracked_besides_spare(), std::vector<std::uint32_t>());
}

// The window's spare serves the page's first call, and neither it nor the
// start-up's calls in the two seconds after it leave one behind, so an idle
// window keeps no runtime waiting. Runs after that leave one, however close
// together they keep coming.
TEST_F(SpareRuntimeTest, TheStartupSpareIsNotRenewedUntilTheNextRun) {
    set_spare_timing_for_tests(std::chrono::milliseconds(1500), std::chrono::seconds(30));
    struct Restore {
        ~Restore() { set_spare_timing_for_tests(std::chrono::seconds(2), std::chrono::seconds(30)); }
    } restore;
    auto paths = bundled_node_paths();
    ASSERT_TRUE(paths.ok()) << paths.error();
    prepare_startup_spare_runtime(*paths);
    const std::uint32_t startup = current_spare();
    EXPECT_TRUE(tracked(startup));

    const auto taken = std::chrono::steady_clock::now();
    auto first = run_node_api({"startup-batch", "", ""});
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(Json::parse(*first)["data"]["pid"].get<std::uint32_t>(), startup);
    EXPECT_TRUE(testing::wait_gone(startup));
    EXPECT_EQ(spare_runtime_pid(), std::nullopt) << "idle after the first call";
    EXPECT_TRUE(tracked_child_processes().empty());

    // The page's next start-up call, right after the first.
    auto list = run_node_api({"personal-tasks-list"});
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_NE(Json::parse(*list)["data"]["pid"].get<std::uint32_t>(), startup);
    EXPECT_EQ(spare_runtime_pid(), std::nullopt) << "idle after the start-up's calls";
    EXPECT_TRUE(tracked_child_processes().empty());

    // Runs a little apart from then on: the start-up ends with its two
    // seconds, not with a pause.
    while (std::chrono::steady_clock::now() - taken < std::chrono::milliseconds(2000)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(run_node_api({"social-posts-save"}).ok());
    }
    const std::uint32_t next = current_spare();
    auto third = run_node_api({"social-posts-save"});
    ASSERT_TRUE(third.ok()) << third.error();
    EXPECT_EQ(Json::parse(*third)["data"]["pid"].get<std::uint32_t>(), next);
    EXPECT_TRUE(spare_runtime_pid().has_value());
}

// Waits for a spare that is being started off the calling thread.
std::optional<std::uint32_t> spare_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto pid = spare_runtime_pid()) return pid;
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A read after the start-up is a person at work: the one-shot run that
// follows (a save) finds a spare. The start-up's own reads leave none.
TEST_F(SpareRuntimeTest, AReadAfterTheStartupLeavesASpareForTheNextRun) {
    set_spare_timing_for_tests(std::chrono::milliseconds(600), std::chrono::seconds(30));
    struct Restore {
        ~Restore() {
            set_spare_timing_for_tests(std::chrono::seconds(2), std::chrono::seconds(30));
            (void)stop_idle_node_api_worker(node_api_lane(LaneId::Read));
        }
    } restore;
    auto paths = bundled_node_paths();
    ASSERT_TRUE(paths.ok()) << paths.error();

    ASSERT_TRUE(run_node_api({"tasks-list", ""}).ok());
    EXPECT_EQ(spare_within(std::chrono::milliseconds(300)), std::nullopt) << "before the first run";
    prepare_startup_spare_runtime(*paths);
    const auto taken = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_node_api({"startup-batch", "", ""}).ok());
    ASSERT_TRUE(run_node_api({"tasks-list", ""}).ok());
    EXPECT_EQ(spare_within(std::chrono::milliseconds(300)), std::nullopt) << "a start-up read";

    std::this_thread::sleep_until(taken + std::chrono::milliseconds(700));
    ASSERT_TRUE(run_node_api({"crm-contacts-list", ""}).ok());
    const auto spare = spare_within(std::chrono::seconds(10));
    ASSERT_TRUE(spare.has_value()) << "a read after the start-up";
    EXPECT_TRUE(tracked(*spare));
    ASSERT_TRUE(run_node_api({"tasks-list", ""}).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(spare_runtime_pids(), std::vector<std::uint32_t>{*spare}) << "one is enough";

    auto save = run_node_api({"tasks-create", "x"});
    ASSERT_TRUE(save.ok()) << save.error();
    EXPECT_EQ(Json::parse(*save)["data"]["pid"].get<std::uint32_t>(), *spare) << "the save took it";
}

// Runs that come close together each find a spare started ahead; after a
// quiet spell all but one go, and one stays for the next run.
TEST_F(SpareRuntimeTest, RunsCloseTogetherEachFindASpareAndTheSecondGoesWhenQuiet) {
    set_spare_timing_for_tests(std::chrono::seconds(5), std::chrono::milliseconds(1500));
    struct Restore {
        ~Restore() { set_spare_timing_for_tests(std::chrono::seconds(2), std::chrono::seconds(30)); }
    } restore;
    ASSERT_TRUE(run_node_api({"social-posts-save"}).ok());
    ASSERT_TRUE(run_node_api({"social-posts-save"}).ok());
    const auto spares = spare_runtime_pids();
    ASSERT_EQ(spares.size(), kBusySpares);
    for (std::uint32_t spare : spares) {
        EXPECT_TRUE(tracked(spare));
        const auto env = environment_of(spare);
        for (const auto& name : kSecretNames) EXPECT_FALSE(env.contains(name)) << name;
    }
    for (std::uint32_t spare : spares) {
        auto r = run_node_api({"social-posts-save"});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(Json::parse(*r)["data"]["pid"].get<std::uint32_t>(), spare) << "waited on no start";
    }

    const auto busy = spare_runtime_pids();
    ASSERT_EQ(busy.size(), kBusySpares);
    for (int i = 0; i < 500 && spare_runtime_pids().size() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(spare_runtime_pids(), std::vector<std::uint32_t>{busy.front()})
        << "the one started first stays";
    for (std::size_t i = 1; i < busy.size(); ++i) {
        EXPECT_TRUE(testing::wait_gone(busy[i]));
        for (int tries = 0; tries < 500 && tracked(busy[i]); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(tracked(busy[i]));
    }
}

// Our own environment changed since the spare started: it is let go and
// the run gets a runtime started now, as the command line would have.
TEST_F(SpareRuntimeTest, ASpareStartedOnAnOtherEnvironmentIsNotUsed) {
    ASSERT_TRUE(run_node_api({"social-posts-save"}).ok());
    const std::uint32_t spare = current_spare();
    testing::ScopedEnv changed(
        {{"FAKE_ECHO_ENV", "NODE_OPTIONS"}, {"NODE_OPTIONS", "--no-warnings"}});
    auto r = run_node_api({"social-posts-save"});
    ASSERT_TRUE(r.ok()) << r.error();
    const Json data = Json::parse(*r)["data"];
    EXPECT_NE(data["pid"].get<std::uint32_t>(), spare);
    EXPECT_EQ(data["env"], Json({{"NODE_OPTIONS", "--no-warnings"}}));
    EXPECT_TRUE(testing::wait_gone(spare));
    EXPECT_FALSE(tracked(spare));
}

// A spare that died while it waited is no failure of the run.
TEST_F(SpareRuntimeTest, ASpareThatDiedIsReplacedForTheRun) {
    ASSERT_TRUE(run_node_api({"social-posts-save"}).ok());
    const std::uint32_t spare = current_spare();
    ASSERT_TRUE(platform::kill_process_tree(spare));
    auto r = run_node_api({"social-posts-save", "after"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(Json::parse(*r)["data"]["args"], Json({"social-posts-save", "after"}));
    EXPECT_FALSE(tracked(spare));
}

// The exit cleanup kills the spare with the other tracked children; one
// whose input closes ends by itself.
TEST_F(SpareRuntimeTest, TheSpareEndsAtExit) {
    ASSERT_TRUE(run_node_api({"social-posts-save"}).ok());
    const std::uint32_t killed = current_spare();
    kill_tracked_child_processes();
    EXPECT_TRUE(testing::wait_gone(killed));
    EXPECT_TRUE(tracked_child_processes().empty());

    ASSERT_TRUE(run_node_api({"social-posts-save"}).ok());
    const std::uint32_t let_go = current_spare();
    drop_spare_runtime();
    EXPECT_TRUE(testing::wait_gone(let_go));
    EXPECT_FALSE(tracked(let_go));
    EXPECT_TRUE(testing::started_processes(pids_).count("oneshot") == 2u)
        << "the spares ran nothing";
}

// Entries kept in memory for one test.
class MemoryStore : public platform::CredentialStore {
  public:
    Result<std::optional<std::string>> read(std::string_view, std::string_view entry) override {
        std::lock_guard lock(mu_);
        auto it = entries_.find(std::string(entry));
        if (it == entries_.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    Result<void> write(std::string_view, std::string_view entry, std::string_view text) override {
        std::lock_guard lock(mu_);
        entries_[std::string(entry)] = std::string(text);
        return {};
    }
    Result<bool> remove(std::string_view, std::string_view entry) override {
        std::lock_guard lock(mu_);
        return entries_.erase(std::string(entry)) > 0;
    }
    Result<std::vector<std::string>> list(std::string_view) override {
        std::lock_guard lock(mu_);
        std::vector<std::string> names;
        for (const auto& [name, _] : entries_) names.push_back(name);
        return names;
    }

  private:
    std::mutex mu_;
    std::map<std::string, std::string> entries_;
};

std::string error_of(const Result<std::string>& reply) {
    if (!reply) return "run failed: " + reply.error();
    auto v = Json::parse(*reply, nullptr, false);
    return v.is_object() ? v.value("error", std::string("(no error)")) : *reply;
}

// With the real bundle: the run sees the keys as they are when it starts,
// whenever its runtime was started, and its staged arguments.
TEST(SpareRuntimeRealBundle, TheRunSeesItsCurrentKeysAndStagedArguments) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    // Set before the first runtime starts, so every run below can use a spare.
    // A staging folder of its own, so other programs' files do not show.
    const fs::path runtime_dir = testing::make_temp_dir("qv-spare-run-");
    fs::permissions(runtime_dir, fs::perms::owner_all);
    testing::ScopedEnv env({{"QV_EXCHANGE_BASE_URL", "http://127.0.0.1:9"},
                            {"XDG_RUNTIME_DIR", runtime_dir.string()}});
    auto store = std::make_shared<MemoryStore>();
    platform::set_credential_store(store);
    struct Restore {
        ~Restore() {
            drop_spare_runtime();
            platform::set_credential_store(nullptr);
        }
    } restore;
    fs::create_directories(home.path() / ".dravik");
    testing::write_file(home.path() / ".dravik" / "wallets.json",
                        R"([{"id":"w1","type":"trade"}])");

    ASSERT_TRUE(run_node_api({"list-projects"}).ok());
    const std::string empty_key =
        "The wallet's trade key is empty: save its key name and secret again in Settings → Trading";
    const std::string stored_key = "The trade key secret is not a private key in PEM form";
    struct Step {
        std::optional<std::string> secret;  // none: removed
        std::string error;
    };
    for (const Step& step : {Step{std::nullopt, empty_key}, Step{"not a pem", stored_key},
                             Step{std::nullopt, empty_key}}) {
        const std::uint32_t spare = current_spare();
        EXPECT_FALSE(environment_of(spare).contains("CB_TRADE_KEY_SECRET"));
        if (step.secret) {
            ASSERT_TRUE(store->write("quorvel", "cb_trade_w1_name", "organizations/o/apiKeys/k"));
            ASSERT_TRUE(store->write("quorvel", "cb_trade_w1_secret", *step.secret));
        } else {
            (void)store->remove("quorvel", "cb_trade_w1_name");
            (void)store->remove("quorvel", "cb_trade_w1_secret");
        }
        EXPECT_EQ(error_of(run_node_api({"cb-products", "w1"})), step.error);
        EXPECT_TRUE(testing::wait_gone(spare)) << "the spare ran it and ended";
    }

    // A long argument travels as a staged file the run reads.
    const std::string name(3000, 'n');
    auto created = run_node_api_staged("create-project", {name});
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_EQ(Json::parse(*created)["data"]["name"], name);
    auto dir = staging_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_TRUE(fs::is_empty(*dir)) << "the staging file is gone";

    const std::uint32_t spare = current_spare();
    kill_tracked_child_processes();
    EXPECT_TRUE(testing::wait_gone(spare)) << "killed at exit";
}

}  // namespace
}  // namespace qv::backend
