// The wake file as the real bundle writes it, read by the tick's reader.
#include "scheduler/wake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "backend/backend_fixtures.hpp"
#include "backend/runner.hpp"

namespace qv::scheduler {
namespace {

// Wall-clock milliseconds, the unit of the times in the wake file.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(WakeFile, TheBundleKeepsItAndTheTickReadsIt) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    // Declared after the home and the tree, so it is destroyed first and the spare runtime goes
    // before the folders do.
    struct Drop {
        ~Drop() { backend::drop_spare_runtime(); }
    } drop;
    EXPECT_FALSE(read_wake()) << "no store yet";
    // After this first run there is a file to read, with no job due in it.
    ASSERT_TRUE(backend::run_node_api({"list-projects"}).ok());
    auto idle = read_wake();
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->jobs_due_at, std::nullopt);
    EXPECT_FALSE(idle->continuous_ops);

    // The backend takes its own time somewhere between before and after, so the due time must lie
    // between both plus 120'000 ms, two minutes.
    const std::int64_t before = now_ms();
    auto created =
        backend::run_node_api({"schedule-create", "Note", "every 2 minutes", "prompt", "Write"});
    ASSERT_TRUE(created.ok()) << created.error();
    const std::int64_t after = now_ms();
    auto due = read_wake();
    ASSERT_TRUE(due && due->jobs_due_at);
    EXPECT_GE(*due->jobs_due_at, before + 120'000);
    EXPECT_LE(*due->jobs_due_at, after + 120'000);

    const auto id = nlohmann::json::parse(*created)["data"].get<std::string>();
    // A job switched off no longer counts as due.
    ASSERT_TRUE(backend::run_node_api({"schedule-toggle", id, "false"}).ok());
    EXPECT_EQ(read_wake()->jobs_due_at, std::nullopt);
}

}  // namespace
}  // namespace qv::scheduler
