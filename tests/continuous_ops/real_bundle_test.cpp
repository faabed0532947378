// Every scheduling and continuous-operations command once through the real
// router (qv-invoke) and the real bundle, whose agent turns go to the fake
// model server. Skipped where the bundle's packages are not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "backend/backend_fixtures.hpp"
#include "tools/support/fake_model_server.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Sends two large batches of commands through the real router and checks the answers by their
// position in the batch. The first batch creates a job, an objective and work items; the second
// needs the ids from those answers, which is why they cannot be merged. State carries over between
// invocations through the temporary home, and the model's part is played by a local server with a
// fixed reply. This helper returns a reference into the answer, or to a static null after
// recording a failure, so the answer must outlive its use.
const Json& ok(const Json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer;
    static const Json none;
    return answer.contains("ok") ? answer["ok"] : none;
}

TEST(RealBundle, EveryCommandEndToEnd) {
    if (!testing::bundle_packages_installed())
        GTEST_SKIP() << "the bundle's packages are missing";
    TempHome home;
    // This text comes back as the dialogue of the work cycle further down, which shows that the
    // agent turn really went through this server.
    FakeModelServer server({"--reply", "Done: numbers read."});
    ASSERT_TRUE(server.error().empty()) << server.error();
    BackendTree real(real_bundle_dir());
    // The address exists only once the server has been made, so this has to follow it. It takes
    // effect together with the provider chosen in config.json below.
    ScopedEnv env{{"QV_OLLAMA_BASE_URL", server.base_url()}, {"QV_LLM_IDLE_TIMEOUT_MS", "5000"}};
    write_file(home.data_dir() / "config.json",
               R"({"llmProvider":"ollama","llmModel":"fake-model"})");

    const Json job{{"name", "Morning"},
                   {"schedule_str", "every weekday at 07:30"},
                   {"action_kind", "prompt"},
                   {"action_content", "Say hello"}};
    auto item = [](const char* title, bool approval) {
        return Json{{"input", {{"title", title}, {"needsApproval", approval}}}};
    };
    // Order matters: the job is created before the two requests that list it. The last two
    // requests are meant to fail, and they show that an error takes up only its own place in the
    // answers.
    auto first = invoke_all({
        {"create_scheduled_job", {{"request", job}}},
        {"get_scheduled_jobs", Json::object()},
        {"tool_call_proxy", {{"name", "schedule_list"}, {"params", "{}"}}},
        {"sync_calendar_entries", {{"entries", Json::array({{{"day", "mon"}}})}}},
        {"continuous_ops_update_settings", {{"patch", {{"enabled", true}}}}},
        {"continuous_ops_create_objective", {{"input", {{"title", "Grow"}}}}},
        {"continuous_ops_create_work_item", item("Approve me", true)},
        {"continuous_ops_create_work_item", item("Answer me", true)},
        {"continuous_ops_create_work_item", item("Change me", true)},
        {"continuous_ops_create_work_item", item("Decline me", true)},
        {"continuous_ops_create_work_item", item("Cancel me", false)},
        {"continuous_ops_create_work_item", item("Retire me", false)},
        {"create_scheduled_job",
         {{"request",
           {{"name", "x"},
            {"schedule_str", "now and then"},
            {"action_kind", "prompt"},
            {"action_content", "c"}}}}},
        {"tool_call_proxy", {{"name", "rocket"}, {"params", "{}"}}},
    });
    // The checks below use fixed positions, so a request added or removed above shifts them and
    // this count.
    ASSERT_EQ(first.size(), 14u);
    const std::string job_id = ok(first[0]);
    EXPECT_EQ(ok(first[1]).at(0)["id"], job_id);
    EXPECT_EQ(ok(first[1]).at(0)["next_run_ms"].is_number_integer(), true);
    EXPECT_EQ(ok(first[2]).at(0)["schedule_text"], "every weekday at 07:30");
    EXPECT_EQ(ok(first[3]), nullptr);
    EXPECT_EQ(ok(first[4])["enabled"], true);
    const std::string objective = ok(first[5])["id"];
    std::vector<std::string> items;
    // Answers 6 to 11 belong to the six work items, so items[0] is the one to approve and items[5]
    // the one to retire.
    for (int i = 6; i < 12; ++i) items.push_back(ok(first[i])["id"]);
    EXPECT_EQ(ok(first[6])["status"], "waiting_for_owner");
    EXPECT_NE(first[12]["err"].get<std::string>().find("Unknown schedule \"now and then\""),
              std::string::npos);
    EXPECT_NE(first[13]["err"].get<std::string>().find("Unknown tool \"rocket\""),
              std::string::npos);

    // Each work item gets the action its title names. Answering items[1] leaves it queued, which
    // the later repair and retire requests depend on, and run_now follows the approval so that
    // there is an item to work on.
    auto second = invoke_all({
        {"toggle_scheduled_job", {{"jobId", job_id}, {"enabled", false}}},
        {"continuous_ops_approve_work_item", {{"id", items[0]}}},
        {"continuous_ops_respond_to_owner_request", {{"id", items[1]}, {"response", "Yes, go"}}},
        {"continuous_ops_request_work_item_changes", {{"id", items[2]}, {"feedback", "Shorter"}}},
        {"continuous_ops_decline_work_item", {{"id", items[3]}}},
        {"continuous_ops_cancel_work_item", {{"id", items[4]}, {"reason", "not needed"}}},
        {"continuous_ops_retire_queued_work_item", {{"id", items[5]}}},
        {"continuous_ops_update_objective", {{"id", objective}, {"patch", {{"status", "paused"}}}}},
        {"continuous_ops_repair_blocked_work_item", {{"id", items[1]}}},
        {"continuous_ops_retire_blocked_work_item", {{"id", items[1]}, {"reason", "old"}}},
        {"continuous_ops_supervisor_tick", Json::object()},
        {"continuous_ops_run_now", Json::object()},
        {"continuous_ops_snapshot", Json::object()},
        {"weekly_bot_receipts_owner", {{"request", Json::object()}}},
        {"get_scheduled_jobs", Json::object()},
        {"delete_scheduled_job", {{"jobId", job_id}}},
    });
    ASSERT_EQ(second.size(), 16u);
    EXPECT_EQ(ok(second[0]), nullptr);
    EXPECT_EQ(ok(second[1])["status"], "approved");
    EXPECT_EQ(ok(second[2])["ownerResponse"], "Yes, go");
    EXPECT_EQ(ok(second[3])["feedback"], "Shorter");
    EXPECT_EQ(ok(second[4])["status"], "declined");
    EXPECT_EQ(ok(second[5])["reason"], "not needed");
    EXPECT_EQ(ok(second[6])["status"], "retired");
    EXPECT_EQ(ok(second[7])["status"], "paused");
    // Repair is refused because the item is queued and not blocked. The message names the current
    // state, the target and the state needed.
    EXPECT_EQ(second[8]["err"], "Work item " + items[1] +
                                    " cannot move from queued to queued (repair needs blocked)");
    EXPECT_EQ(second[9]["err"], "Work item " + items[1] +
                                    " cannot move from queued to retired (retire needs blocked)");
    EXPECT_TRUE(ok(second[10]).contains("blocked"));
    // The first eligible item is the approved one.
    const Json& cycle = ok(second[11]);
    // Picking another item would mean that the choice or the earlier state changes had altered.
    EXPECT_EQ(cycle["workItemId"], items[0]);
    EXPECT_EQ(cycle["dialogue"]["text"], "Done: numbers read.");
    EXPECT_EQ(ok(second[12])["settings"]["enabled"], true);
    EXPECT_EQ(ok(second[13])["count"], 1);
    // A switched-off job stays in the list; only the delete request after it takes it out.
    EXPECT_EQ(ok(second[14]).at(0)["enabled"], false);
    EXPECT_EQ(ok(second[15]), nullptr);
    // A fresh invocation sees the deletion, so it was stored and not merely answered. The
    // temporary answers live until the end of this statement, which keeps the reference from ok
    // valid.
    EXPECT_EQ(ok(invoke_all({{"get_scheduled_jobs", Json::object()}})[0]), Json::array());
}

}  // namespace
}  // namespace qv::testing
