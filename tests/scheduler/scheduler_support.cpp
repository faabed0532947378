/*
 * Runs scheduling commands for the tests against one table that holds both the scheduler's and the
 * continuous-ops commands, and reads back what they left behind. A call goes through the router
 * and blocks until the reply callback fills a promise; emitted events and staged files can then be
 * checked.
 */
#include "scheduler/scheduler_support.hpp"

#include <future>
#include <memory>

#include "app/router.hpp"
#include "backend/staging.hpp"
#include "platform/process_info.hpp"

namespace qv::testing {

SchedulingCommandsTest::SchedulingCommandsTest() : FakeReplyTest(&scheduler::register_commands) {
    continuous_ops::register_commands(table_);
}

SchedulingCommandsTest::Answer SchedulingCommandsTest::call(const std::string& name, Json args) {
    // Shared ownership keeps the promise alive for as long as the reply callback is held.
    auto promise = std::make_shared<std::promise<Answer>>();
    router::CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.reply = [promise](bool ok, Json value) { promise->set_value({ok, std::move(value)}); };
    EXPECT_TRUE(router::route_command(table_, &app_, std::move(c))) << name;
    return promise->get_future().get();
}

std::vector<nlohmann::json> SchedulingCommandsTest::events(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& [event, payload] : shell_.events())
        if (event == name) out.push_back(Json::parse(payload));
    return out;
}

// The folder is shared by every test of the session; the names carry the
// staging process's id, so only this test's files count.
std::vector<std::filesystem::path> SchedulingCommandsTest::staged_files() {
    std::vector<std::filesystem::path> out;
    auto dir = backend::staging_dir();
    if (!dir) return out;
    // The underscores on both sides keep process 12 from matching a file of process 112.
    const std::string mine = "_" + std::to_string(platform::current_pid()) + "_";
    for (const auto& e : std::filesystem::directory_iterator(*dir))
        if (e.path().filename().string().find(mine) != std::string::npos) out.push_back(e.path());
    return out;
}

}  // namespace qv::testing
