// Every growth command once through the real router with the real bundle;
// the daily run drafts through the fake model server.
#include <gtest/gtest.h>

#include "tools/support/fake_model_server.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv {
namespace {

using Json = nlohmann::json;

// Unwraps a successful answer. An answer without "ok" fails the test with its first 400 characters
// but does not stop it; the caller then goes on with null.
Json ok_of(const Json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 400);
    return answer.value("ok", Json());
}

// The calls go in four batches because each batch needs ids from earlier answers: campaign and
// material ids first, then artifact and review item ids, then the snapshot id. Answers stand at
// the index of their call, and a later call in a batch sees what an earlier one stored.
TEST(GrowthEndToEnd, EveryCommandKeepsItsRecordsInTheBundle) {
    // The reply text is fixed so that the body of a drafted artifact can be compared word for word
    // below.
    testing::FakeModelServer server(
        {"--delay-ms", "1", "--reply", "Spring is here: sign up today."});
    ASSERT_TRUE(server.error().empty()) << server.error();
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    // The server must be up before this line, since its base URL is only known then.
    testing::ScopedEnv env{{"QV_OLLAMA_BASE_URL", server.base_url()},
                           {"QV_LLM_IDLE_TIMEOUT_MS", "5000"}};
    // Selects the ollama provider, whose base URL now leads to the fake server. It has to be in
    // place before the daily run drafts anything.
    testing::write_file(home.data_dir() / "config.json",
                        R"({"llmProvider":"ollama","llmModel":"fake-model"})");

    // A material long enough to travel in a staging file.
    const std::string long_content(3000, 'x');
    auto first = testing::invoke_all({
        {"growth_campaign_save",
         {{"rowJson", Json({{"name", "Spring"},
                            {"businessId", "biz_1"},
                            {"dailyLimit", 2},
                            {"channels", {"x", "blog"}}})
                          .dump()}}},
        {"growth_source_material_save",
         {{"rowJson",
           Json({{"title", "Case study"}, {"businessId", "biz_1"}, {"content", long_content}})
               .dump()}}},
        {"growth_source_material_save",
         {{"rowJson", R"({"title":"Second","businessId":"biz_1"})"}}},
        {"growth_campaigns_list", Json::object()},
    });
    const std::string campaign = ok_of(first[0])["id"];
    const Json study = ok_of(first[1]);
    // The 3000 characters must come back whole, whichever way the row travelled.
    EXPECT_EQ(study["content"], long_content);
    const std::string second_material = ok_of(first[2])["id"];
    ASSERT_EQ(ok_of(first[3]).size(), 1u);

    // The filter is itself a JSON text inside the arguments, hence the inner dump().
    const Json by_campaign = {{"filterJson", Json({{"campaignId", campaign}}).dump()}};
    auto second = testing::invoke_all({
        {"growth_campaign_daily_run", {{"campaignId", campaign}}},
        {"growth_campaign_daily_run",
         {{"campaignId", campaign}, {"mode", "dry-run"}, {"maxAssets", 1}}},
        {"growth_campaign_source_rotation", {{"campaignId", campaign}}},
        {"growth_source_material_mark_used", {{"id", second_material}, {"used", false}}},
        {"growth_source_materials_list", {{"filterJson", R"({"businessId":"biz_1"})"}}},
        {"growth_campaign_event_save",
         {{"rowJson", Json({{"campaignId", campaign}, {"type", "launch"}}).dump()}}},
        {"growth_campaign_events_list", by_campaign},
        {"growth_campaign_artifacts_list", by_campaign},
        {"growth_review_items_list", by_campaign},
        {"growth_campaign_daily_run", {{"campaignId", "ghost"}}},
    });
    const Json run = ok_of(second[0]);
    // Two drafts fit both the daily limit of 2 and the two channels, "x" and "blog", in that
    // order.
    ASSERT_EQ(run["artifacts"].size(), 2u) << run;
    EXPECT_EQ(run["artifacts"][0]["body"], "Spring is here: sign up today.");
    EXPECT_EQ(run["artifacts"][1]["kind"], "blog");
    EXPECT_EQ(run["sourceMaterial"]["id"], study["id"]);
    EXPECT_EQ(run["event"]["reason"], "manual");
    EXPECT_EQ(run["event"]["counts"], Json({{"drafted", 2}, {"reviewItems", 2}}));
    const Json plan = ok_of(second[1]);
    EXPECT_EQ(plan["mode"], "dry-run");
    EXPECT_EQ(plan["sourceMaterial"]["id"], second_material) << "the next in the rotation";
    // The dry run has not used up the second material: the rotation still names it afterwards.
    EXPECT_EQ(ok_of(second[2])["id"], second_material);
    EXPECT_EQ(ok_of(second[3])["used"], false);
    EXPECT_EQ(ok_of(second[4]).size(), 2u);
    EXPECT_EQ(ok_of(second[5])["type"], "launch");
    const Json events = ok_of(second[6]);
    // The saved launch and the one real daily run make two; the dry run adds no event. The launch
    // was saved later yet is not at index 1, so the newest comes first.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["type"], "daily-run");
    const Json artifacts = ok_of(second[7]);
    ASSERT_EQ(artifacts.size(), 2u);
    const Json reviews = ok_of(second[8]);
    ASSERT_EQ(reviews.size(), 2u);
    EXPECT_EQ(reviews[0]["status"], "pending");
    // Comparing the whole answer also proves that there is no "ok" beside the error.
    EXPECT_EQ(second[9], Json({{"err", "Unknown growth campaign: ghost"}}));

    const std::string artifact = artifacts[0]["id"];
    auto third = testing::invoke_all({
        {"growth_campaign_artifact_save",
         {{"rowJson", Json({{"id", artifact}, {"body", "Edited"}}).dump()}}},
        {"growth_campaign_artifact_versions", {{"id", artifact}}},
        {"growth_review_item_save",
         {{"rowJson", Json({{"id", reviews[0]["id"]}, {"status", "approved"}}).dump()}}},
        {"growth_metric_snapshot_save",
         {{"rowJson", Json({{"campaignId", campaign}, {"metrics", {{"followers", 10}}}}).dump()}}},
        {"growth_metric_snapshots_list", by_campaign},
        {"growth_campaign_harvest", {{"campaignId", campaign}}},
        {"growth_campaign_insights", Json::object()},
        {"growth_campaign_evidence_handoff", {{"id", campaign}}},
    });
    // The draft was version 1, this edit makes version 2, and the harvest further down makes
    // version 3.
    EXPECT_EQ(ok_of(third[0])["version"], 2);
    const Json versions = ok_of(third[1]);
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0]["body"], "Edited");
    EXPECT_EQ(ok_of(third[2])["status"], "approved");
    const std::string snapshot = ok_of(third[3])["id"];
    EXPECT_EQ(ok_of(third[4]).size(), 1u);
    const Json harvested = ok_of(third[5]);
    ASSERT_EQ(harvested["harvested"].size(), 1u);
    EXPECT_EQ(harvested["harvested"][0]["status"], "ready");
    EXPECT_EQ(harvested["harvested"][0]["version"], 3);
    const Json insights = ok_of(third[6]);
    EXPECT_EQ(insights["totals"]["dailyRuns"], 1);
    // One snapshot was saved by hand and the harvest added the other. The harvest ran later, so
    // the handoff must name its snapshot as the latest.
    EXPECT_EQ(insights["totals"]["snapshots"], 2);
    const Json handoff = ok_of(third[7]);
    ASSERT_EQ(handoff["approvedArtifacts"].size(), 1u);
    // Only the first review item was approved, so this also shows that it belongs to the first
    // artifact.
    EXPECT_EQ(handoff["approvedArtifacts"][0]["id"], artifact);
    EXPECT_EQ(handoff["latestSnapshot"]["id"], harvested["snapshot"]["id"]);
    EXPECT_EQ(handoff["handoff"]["type"], "evidence-handoff");

    auto fourth = testing::invoke_all({
        {"growth_review_item_delete", {{"id", reviews[1]["id"]}}},
        {"growth_metric_snapshot_delete", {{"id", snapshot}}},
        {"growth_metric_snapshot_delete", {{"id", snapshot}}},
        {"growth_source_material_delete", {{"id", second_material}}},
        {"growth_campaign_delete", {{"id", campaign}}},
        {"growth_campaign_delete", {{"id", campaign}}},
        {"growth_campaigns_list", {{"filterJson", "{}"}}},
        {"growth_review_items_list", Json::object()},
    });
    EXPECT_EQ(fourth[0], Json({{"ok", true}}));
    EXPECT_EQ(fourth[1], Json({{"ok", true}}));
    // Deleting the same id again is not an error: it answers ok with false. The campaign delete
    // below behaves alike.
    EXPECT_EQ(fourth[2], Json({{"ok", false}}));
    EXPECT_EQ(fourth[3], Json({{"ok", true}}));
    EXPECT_EQ(fourth[4], Json({{"ok", true}}));
    EXPECT_EQ(fourth[5], Json({{"ok", false}}));
    EXPECT_EQ(ok_of(fourth[6]), Json::array());
    // Only the second review item was deleted by its id, so the approved one must have gone with
    // its campaign.
    EXPECT_EQ(ok_of(fourth[7]), Json::array());
}

}  // namespace
}  // namespace qv
