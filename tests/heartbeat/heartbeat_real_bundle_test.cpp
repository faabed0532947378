// The whole road: a heartbeat pass through the real bundle to the fake model
// server, whose answer becomes the check's result. Skipped where the
// bundle's packages are not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "backend/backend_fixtures.hpp"
#include "heartbeat/heartbeat_support.hpp"
#include "tools/support/fake_model_server.hpp"

namespace qv::heartbeat {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using HeartbeatRealBundleTest = testing::HeartbeatTest;

TEST_F(HeartbeatRealBundleTest, TheAgentsAnswerBecomesACheckResult) {
    if (!testing::bundle_packages_installed())
        GTEST_SKIP() << "the bundle's packages are missing";
    testing::FakeModelServer server(
        {"--reply", "STATUS: WARNING\nMESSAGE: The backup is two days old."});
    ASSERT_TRUE(server.error().empty()) << server.error();
    // The real bundle's tree becomes the current folder in place of the fake's.
    testing::BackendTree real(testing::real_bundle_dir());
    testing::ScopedEnv env{{"QV_OLLAMA_BASE_URL", server.base_url()},
                           {"QV_LLM_IDLE_TIMEOUT_MS", "5000"}};
    testing::write_file(fs::path(*platform::get_env("HOME")) / ".dravik" / "config.json",
                        R"({"llmProvider":"ollama","llmModel":"fake-model"})");
    auto ws = testing::workspace_with("- [ ] Backups are fresh [channel=phone]\n");

    ASSERT_TRUE(call("heartbeat_init", {{"workspaceDir", ws.string()}}).ok);
    auto pass = call("heartbeat_trigger");
    ASSERT_TRUE(pass.ok) << pass.value;
    const Json& r = pass.value["results"].at(0);
    EXPECT_EQ(r["check_id"], "backups-are-fresh");
    EXPECT_EQ(r["status"], "warning");
    EXPECT_EQ(r["message"], "The backup is two days old.");
    EXPECT_EQ(r["channel"], "phone");
    EXPECT_EQ(pass.value["summary"],
              "1 issue(s) detected:\n  backups-are-fresh: The backup is two days old.");
    ASSERT_EQ(events().size(), 1u);

    // The turn stays in the assistant's own conversation.
    auto again = call("heartbeat_trigger");
    ASSERT_TRUE(again.ok) << again.value;
    fs::remove_all(ws);
}

}  // namespace
}  // namespace qv::heartbeat
