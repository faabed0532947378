// The marketing views in the real window against the real core and bundle,
// with the model server and the video services faked on loopback: a
// campaign's dry run and daily run, an approval from the review queue, the
// analytics chart of its snapshots; a post scheduled; the studios' lists and
// key tests, and an image key stored without the page ever holding it.
#include <gtest/gtest.h>

#include "gui/page_probe.hpp"
#include "gui/shell_harness.hpp"
#include "tools/support/fake_model_server.hpp"
#include "tools/support/node_fake.hpp"

namespace qv::gui_test {
namespace {

// Both tests start from this record. Its provider goes with the QV_OLLAMA_BASE_URL override that
// points at the fake model server, and the second test reads llmProvider back at its end, so a
// change of provider here has to be carried into both places.
constexpr const char* kModelConfig = R"({"llmProvider":"ollama","llmModel":"fake-model"})";

// Clicks the first button under `scope` whose text is `label`.
constexpr const char* kPress = R"JS(
const press = (scope, label) => {
  const b = [...$(scope).querySelectorAll('button')].find((x) => x.textContent === label);
  if (!b) throw new Error('no button ' + label + ' in ' + scope);
  b.click();
};
const submit = (form) => $(form).requestSubmit();
)JS";

// One script walks the whole chain, and each view depends on what the last one left behind: the
// campaign feeds the dry run, the daily run leaves two drafts, one of them is approved, and the
// snapshots hang on the campaign's id. Values are read at the moment they matter, printed as one
// object at the end and checked here afterwards.
TEST(PageMarketing, DryRunThenDailyRunThenApprovalThenCharts) {
    QV_NEED_DISPLAY();
    // The reply is fixed, so both channels get the same text and the drafts can be told apart only
    // by their channel name.
    testing::FakeModelServer model(
        {"--delay-ms", "1", "--reply", "Spring is here: sign up today."});
    ASSERT_EQ(model.error(), "");
    PageOptions options;
    options.config_json = kModelConfig;
    options.env = {{"QV_OLLAMA_BASE_URL", model.base_url()}, {"QV_LLM_IDLE_TIMEOUT_MS", "20000"}};
    // kPress goes in front so that press and submit are in scope. Most actions are followed by a
    // waitFor on what they change, because the page updates asynchronously. After the third
    // snapshot the script also waits for the text "Snapshots: 3", since a canvas left from the
    // earlier chart could satisfy the canvas wait alone.
    auto run = run_page(std::string(kPress) + R"JS(
await open('marketing-production');
setValue('#mp-new-name', 'Spring');
setValue('#mp-new-dailyLimit', '2');
setValue('#mp-new-channels', 'x, blog');
setValue('#mp-new-goal', 'Seed-kit sign-ups');
submit('#mp-new');
await waitFor(() => $$('#mp-campaigns > li').length === 1, 'the campaign in the list');
const listed = text('#mp-campaigns > li');
await probe.shot('marketing-production-campaigns');

$('#mp-tabs [data-tab="run"]').click();
await waitFor(() => $$('#run-campaign option').some((o) => o.textContent === 'Spring'), 'the campaign to run');
const gateBefore = $('#run-now').disabled;
$('#run-dry').click();
await waitFor(() => $$('#run-plan-steps > li').length === 2, 'the plan');
const plan = $$('#run-plan-steps > li > strong').map((n) => n.textContent);
const draftsAfterDry = await probe.invoke('growth_campaign_artifacts_list', {});
await probe.shot('marketing-production-dry-run');
$('#run-now').click();
await waitFor(() => /^Drafted/.test(text('#run-outcome')), 'the daily run');
const outcome = text('#run-outcome');
const drafted = $$('#run-drafts > li').map((n) => n.textContent);
await probe.shot('marketing-production-daily-run');

await open('review-queue');
await waitFor(() => $$('#rq-items > li').length === 2, 'two items to review');
const firstBody = text('#rq-items > li .body');
press('#rq-items > li', 'Approve');
await waitFor(() => /^Approved/.test(text('#rq-outcome')), 'the approval');
await waitFor(() => $$('#rq-items > li').length === 1, 'one item left');
const approvedOnScreen = text('#rq-outcome');
const approved = await probe.invoke('growth_review_items_list', { filterJson: '{"status":"approved"}' });
await probe.shot('review-queue-approved');

await open('growth-plan');
await waitFor(() => $('#plan-form-goal') && $('#plan-form-goal').value === 'Seed-kit sign-ups', 'the plan');
setValue('#plan-form-audience', 'Home gardeners');
submit('#plan-form');
await waitFor(() => text('#plan-form-outcome') === 'Saved.', 'the plan saved');
setValue('#plan-material-title', 'Spring catalogue');
setValue('#plan-material-content', 'Twelve seed kits, two new.');
submit('#plan-material');
await waitFor(() => $$('#plan-materials > li').length === 1, 'the material');
const materialFor = text('#plan-materials > li .badge');
await probe.shot('growth-plan');

// Snapshots a week apart, as harvests and counts would leave them.
const campaignId = (await probe.invoke('growth_campaigns_list', {}))[0].id;
for (const [at, followers, clicks] of [['2026-03-01T09:00:00Z', 120, 8], ['2026-03-08T09:00:00Z', 160, 21]]) {
  await probe.invoke('growth_metric_snapshot_save', { rowJson: JSON.stringify({ campaignId, at, metrics: { followers, clicks } }) });
}
await open('analytics');
await waitFor(() => $('#an-chart .uplot canvas'), 'the chart');
setValue('#an-snapshot-metric', 'followers');
setValue('#an-snapshot-value', '190');
submit('#an-snapshot');
await waitFor(() => $$('#an-snapshot-list > li').length === 3, 'the third snapshot');
await waitFor(() => $('#an-chart .uplot canvas'), 'the chart again');
await waitFor(() => text('[data-total="snapshots"]') === 'Snapshots: 3', 'the insights again');
const legend = $$('#an-chart .u-legend .u-series .u-label').map((n) => n.textContent);
const runs = text('[data-total="dailyRuns"]');
await probe.shot('analytics-charts');
probe.print({ listed, gateBefore, plan, draftsAfterDry: draftsAfterDry.length, outcome, drafted, firstBody,
  approvedOnScreen, approved: approved.length, materialFor, legend, runs });
)JS",
                        options);
    // Fatal, because a script that stopped early never reaches its print and the checks below
    // would have nothing to read.
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    // The script prints a single object, so "plan" merely picks it out of the output; the other
    // values sit beside it under their own keys.
    auto seen = run.last_with("plan");
    ASSERT_TRUE(seen.is_object()) << run.out << run.err;
    // The daily limit of 2 and the channels typed as "x, blog" come back in one phrase. It is
    // searched for, not compared, because the list item's text holds more than this.
    EXPECT_NE(seen["listed"].get<std::string>().find("2 a day · x, blog"), std::string::npos)
        << seen["listed"];
    // Read once the campaign is in the selector but before the dry run is clicked. The opposite
    // state is proved by the script itself: a click on a disabled button does nothing, so the
    // later wait for "Drafted" would fail if the plan had not opened the gate.
    EXPECT_EQ(seen["gateBefore"], true) << "no run before a dry run";
    EXPECT_EQ(seen["plan"], nlohmann::json::array({"x", "blog"}));
    // The count comes from the core, asked after the plan was on screen and before the daily run,
    // so only the dry run could have added to it.
    EXPECT_EQ(seen["draftsAfterDry"], 0) << "a dry run drafts nothing";
    EXPECT_EQ(seen["outcome"], "Drafted 2 artefacts; they wait in the review queue.");
    // Each entry is the item's whole text, the channel followed by the model's reply, in the order
    // the channels were typed.
    EXPECT_EQ(seen["drafted"], nlohmann::json::array({"x Spring is here: sign up today.",
                                                      "blog Spring is here: sign up today."}));
    EXPECT_EQ(seen["firstBody"], "Spring is here: sign up today.");
    // The approved item is the first in the queue, whose body was captured just before the click.
    // The message names the campaign and then the channel, which is x, the first one drafted.
    EXPECT_EQ(seen["approvedOnScreen"], "Approved: Spring: x.");
    // Asks the core for items with the approved status, so the approval is checked in the stored
    // records and not only in the message on the page.
    EXPECT_EQ(seen["approved"], 1);
    EXPECT_EQ(seen["materialFor"], "this campaign");
    // The comparison depends on order: clicks comes before followers although the saved snapshots
    // name followers first. The third snapshot is entered for followers alone, and clicks still
    // keeps its series.
    EXPECT_EQ(seen["legend"], nlohmann::json::array({"Time", "clicks", "followers"}));
    // The campaign had one dry run and one daily run by now; a total of 1 shows that the dry run
    // is not counted.
    EXPECT_EQ(seen["runs"], "Daily runs: 1");
}

// The order of the views matters here too. The service keys are stored before the studios open,
// and the reel studio has to produce its script first, because the talking-heads view then assigns
// a presenter to that same "Garden reel".
TEST(PageMarketing, PostScheduledAndTheStudios) {
    QV_NEED_DISPLAY();
    // The same reply serves twice in the reel studio: as the plan from studying the reference,
    // which the script waits for, and as the drafted script, which is compared in full below.
    testing::FakeModelServer model(
        {"--delay-ms", "1", "--reply", "Open with the hook, then the offer."});
    ASSERT_EQ(model.error(), "");
    // One fake process answers for both video services, which is why both API URLs below are set
    // to the same base.
    testing::NodeFake services({(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_video_services.js")},
                               "fake video services");
    ASSERT_EQ(services.error(), "");
    const std::string base = services.base_url();
    PageOptions options;
    options.config_json = kModelConfig;
    // TZ is pinned because the schedule field holds a local time without a zone. In UTC,
    // 2030-05-01T09:00 is stored as 09:00Z; on a machine two hours ahead it would become 07:00Z
    // and the check on the stored post would fail.
    options.env = {{"QV_OLLAMA_BASE_URL", model.base_url()},
                   {"QV_LLM_IDLE_TIMEOUT_MS", "20000"},
                   {"DRAVIK_HEYGEN_API_URL", base},
                   {"DRAVIK_RUNWAY_API_URL", base},
                   {"TZ", "UTC"}};
    auto run = run_page(std::string(kPress) + R"JS(
await open('social-hub');
await waitFor(() => $('[data-count="total"]'), 'the counts');
setValue('#sh-new-network', 'x');
setValue('#sh-new-text', 'Seed kits ship on Monday.');
setValue('#sh-new-scheduledAt', '2030-05-01T09:00');
submit('#sh-new');
await waitFor(() => $('#sh-posts > li[data-status="scheduled"]'), 'the scheduled post');
await waitFor(() => text('[data-count="scheduled"]') === 'scheduled: 1', 'the count');
const scheduled = (await probe.invoke('social_posts_list', {}))[0];
const postOnScreen = text('#sh-posts > li .body');
const savedSays = text('#sh-new-outcome');
await probe.shot('social-hub-scheduled');
$('#sh-tabs [data-tab="connections"]').click();
await waitFor(() => $('#sh-connections [data-network="x"]'), 'the connections');
const xConnection = text('#sh-connections [data-network="x"]');

await open('community-manager');
await waitFor(() => $('#cm-connections .chip'), 'the connections');
const community = $$('#cm-connections .chip').map((n) => n.textContent);
await probe.shot('community-manager');

// The services' keys, stored as the Security Vault stores them.
await probe.invoke('save_skill_cred', { key: 'HEYGEN_API_KEY', value: 'hg-key' });
await probe.invoke('save_skill_cred', { key: 'RUNWAY_API_KEY', value: 'wrong-key' });

await open('reel-studio');
setValue('#rs-add-url', 'https://video.example/reel-1');
setValue('#rs-add-title', 'Garden reel');
submit('#rs-add');
await waitFor(() => $$('#rs-references > li').length === 1, 'the reference');
press('#rs-references > li', 'Study');
await waitFor(() => /Open with the hook/.test(text('#rs-references > li .plan') || ''), 'the plan');
$('#rs-references input[type=checkbox]').click();
setValue('#rs-session-title', 'Spring reels');
$('#rs-start').click();
await waitFor(() => $('#rs-session-title').value === '', 'the session started');
$('#rs-tabs [data-tab="sessions"]').click();
await waitFor(() => $$('#rs-sessions > li').length === 1, 'the session');
press('#rs-sessions > li', 'Run');
await waitFor(() => /done/.test(text('#rs-sessions > li .badge') || ''), 'the session run');
$('#rs-tabs [data-tab="drafts"]').click();
await waitFor(() => $$('#rs-drafts > li').length === 1, 'the draft');
press('#rs-drafts > li', 'Open');
await waitFor(() => $$('#rs-scripts > li').length === 1, 'the script');
const script = text('#rs-scripts > li .body');
await probe.shot('reel-studio');

await open('talking-heads');
await waitFor(() => $$('#th-presenters .avatar').length === 2, 'the avatars');
const avatars = $$('#th-presenters .avatar strong').map((n) => n.textContent);
setValue('#th-voice', 'vo_deep');
$('#th-assign').click();
await waitFor(() => /presented by/.test(text('#th-outcome')), 'the presenter');
const presenter = text('#th-outcome');
$('#th-key-test').click();
await waitFor(() => text('#th-key-test-verdict'), 'the key test');
const heygen = text('#th-key-test-verdict');
await probe.shot('talking-heads');

await open('cinematic-clips');
$('#cc-key-test').click();
await waitFor(() => text('#cc-key-test-verdict'), 'the key test');
const runway = text('#cc-key-test-verdict');
await probe.shot('cinematic-clips');

await open('image-studio');
await waitFor(() => text('#is-key-xai-state') === '(none stored)', 'the key states');
setValue('#is-provider', 'xai');
setValue('#is-key-xai', 'xai-secret-123');
submit('#is-form');
await waitFor(() => text('#is-key-xai-state') === '(stored)', 'the stored key');
const imageSays = text('#is-outcome');
const leaked = document.documentElement.outerHTML.includes('xai-secret-123') || $$('input').some((i) => i.value.includes('xai-secret-123'));
const settings = await probe.invoke('get_image_provider_settings', {});
const config = await probe.invoke('get_config', {});
await probe.shot('image-studio');
probe.print({ scheduled: { status: scheduled.status, at: scheduled.scheduledAt, network: scheduled.network }, postOnScreen, savedSays,
  xConnection, community, script, avatars, presenter, heygen, runway, imageSays, leaked,
  keyStored: settings.imagegenXaiKey === 'xai-secret-123', provider: settings.imagegenProvider, llm: config.llmProvider });
)JS",
                        options);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    auto seen = run.last_with("scheduled");
    ASSERT_TRUE(seen.is_object()) << run.out << run.err;
    // This is the core's record, not the page's text. The time typed without seconds or zone comes
    // back as a full UTC instant with milliseconds.
    EXPECT_EQ(seen["scheduled"],
              nlohmann::json(
                  {{"status", "scheduled"}, {"at", "2030-05-01T09:00:00.000Z"}, {"network", "x"}}));
    EXPECT_EQ(seen["postOnScreen"], "Seed kits ship on Monday.");
    // rfind with position 0 tests for a prefix: it gives 0 only when the text starts with these
    // words. The date that follows is left open.
    EXPECT_EQ(seen["savedSays"].get<std::string>().rfind("Scheduled for ", 0), 0u)
        << seen["savedSays"];
    // No credentials for x are stored in this test, so the connection has to name all four that
    // are missing.
    EXPECT_NE(seen["xConnection"].get<std::string>().find("needs its API key, API secret, access token, access token secret"),
              std::string::npos)
        << seen["xConnection"];
    EXPECT_EQ(seen["community"], nlohmann::json::array({"Discord not connected · 0 channels",
                                                        "Telegram not connected · 0 chats"}));
    EXPECT_EQ(seen["script"], "Open with the hook, then the offer.");
    EXPECT_EQ(seen["avatars"], nlohmann::json::array({"Anna", "Ben"}));
    // The script picks a voice but no avatar, so the presenter is Anna, the first in the list. The
    // voice is set by its id, vo_deep, and reported by its name.
    EXPECT_EQ(seen["presenter"], "Garden reel is presented by Anna with the voice Deep.");
    EXPECT_EQ(seen["heygen"], "The HeyGen key works (3600 quota left).");
    // The key stored for this service is a wrong one, so this takes the refusal path, in contrast
    // to the accepted key above. Only the start is fixed; the detail after the colon may vary.
    EXPECT_EQ(seen["runway"].get<std::string>().rfind("Runway refused the key (HTTP 401): ", 0), 0u)
        << seen["runway"];
    EXPECT_EQ(seen["imageSays"], "Config saved successfully");
    // The search covers the document's markup and, separately, the live value of each input,
    // because typed text does not appear in outerHTML. It runs after the state has turned to
    // "(stored)", when the field must have been emptied.
    EXPECT_EQ(seen["leaked"], false) << "the page never holds a stored key";
    // Complements the check above, which would also pass if the key had simply been lost. The
    // comparison is made inside the script, so only a boolean is printed.
    EXPECT_EQ(seen["keyStored"], true);
    EXPECT_EQ(seen["provider"], "xai");
    // The configuration is read after the image settings were saved. A save that replaced the
    // record instead of merging into it would lose this value from kModelConfig.
    EXPECT_EQ(seen["llm"], "ollama") << "the rest of the record is kept";
}

}  // namespace
}  // namespace qv::gui_test
