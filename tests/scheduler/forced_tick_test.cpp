// force_schedule_tick through the real command table: the forced pass runs
// only when this computer runs the active business's work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/command.hpp"
#include "platform/headless/headless_shell.hpp"
#include "scheduler/forced_tick.hpp"
#include "tools/support/test_env.hpp"

namespace qv::scheduler {
namespace {
namespace fs = std::filesystem;

// Records each pass the command starts, as the scheduler's pass would run.
struct PassLog {
    std::mutex mu;
    std::condition_variable cv;
    int passes = 0;
    app::App* last = nullptr;

    bool wait_for(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return passes >= n; });
    }
};

class ForcedTickTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_forced_schedule_tick([this](app::App& a) {
            // Notified under the lock: the test may end as soon as it wakes.
            std::lock_guard lock(log_.mu);
            ++log_.passes;
            log_.last = &a;
            log_.cv.notify_all();
        });
        fs::create_directories(home_.data_dir() / "workspace-pilots");
    }
    void TearDown() override { set_forced_schedule_tick(nullptr); }

    Result<nlohmann::json> invoke() {
        const auto* spec = router::command_table().find("force_schedule_tick");
        if (!spec) return err("force_schedule_tick is not registered");
        EXPECT_EQ(spec->kind, router::Kind::Sync);
        const nlohmann::json args = nlohmann::json::object();
        router::Invocation inv("force_schedule_tick", args, false, "main", &app_);
        return spec->body(inv);
    }

    testing::TempHome home_;
    platform::HeadlessShell shell_;
    app::App app_{shell_};
    PassLog log_;
};

TEST_F(ForcedTickTest, RefusedChecksStartNothingAndTheHostRunsThePass) {
    const fs::path data = home_.data_dir();
    struct Case {
        const char* name;
        const char* runtime_mode;  // nullptr: no file
        const char* connection;    // the active business's saved connection, nullptr: none
    } refused[] = {
        {"not the host", nullptr, R"({"businessId":"default","isHost":false})"},
        {"another business's host", nullptr, R"({"businessId":"other","isHost":true})"},
        {"remote client", R"({"version":1,"mode":"client-only"})", nullptr},
        {"unreadable runtime mode", "{", nullptr},
    };
    for (const auto& c : refused) {
        fs::remove(data / "runtime-mode.json");
        fs::remove(data / "workspace-pilots" / "default.json");
        if (c.runtime_mode) testing::write_file(data / "runtime-mode.json", c.runtime_mode);
        if (c.connection)
            testing::write_file(data / "workspace-pilots" / "default.json", c.connection);
        auto r = invoke();
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_TRUE(r->is_null()) << c.name;
    }

    // The host of the active business: the pass runs with this application.
    testing::write_file(data / "workspace-pilots" / "default.json",
                        R"({"businessId":"default","isHost":true})");
    fs::remove(data / "runtime-mode.json");
    auto r = invoke();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    ASSERT_TRUE(log_.wait_for(1));
    std::lock_guard lock(log_.mu);
    // Had a refused case started a thread, it would have run before this one.
    EXPECT_EQ(log_.passes, 1);
    EXPECT_EQ(log_.last, &app_);
}

TEST_F(ForcedTickTest, EachAcceptedCallStartsItsOwnPassAndNoPassFiresNothing) {
    ASSERT_TRUE(invoke());
    ASSERT_TRUE(invoke());
    ASSERT_TRUE(log_.wait_for(2));
    set_forced_schedule_tick(nullptr);
    run_forced_schedule_tick(app_);  // nothing installed: nothing to fire
    std::lock_guard lock(log_.mu);
    EXPECT_EQ(log_.passes, 2);
}

}  // namespace
}  // namespace qv::scheduler
