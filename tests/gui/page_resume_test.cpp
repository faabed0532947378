// What a person left in a view is there again, in the real window against
// the real core and bundle, with real key and pointer events on an X server
// of the test's own: a site's details typed into the website studio and its
// build outlive a restart of the program on the same profile; a scheduled
// job typed into Schedules runs at once and is changed in its row.
#include <gtest/gtest.h>

#include "gui/page_probe.hpp"
#include "gui/private_display.hpp"
#include "gui/shell_harness.hpp"
#include "tools/support/fake_model_server.hpp"

namespace qv::gui_test {
namespace {

using Json = nlohmann::json;

// Clicks into a field and types, as a person does; `replace` selects what
// the field held first.
constexpr const char* kTypeHelper = R"JS(
const typeInto = async (selector, words, replace = false) => {
  await probe.clickOn(selector);
  await waitFor(() => document.activeElement === $(selector), 'the click to focus ' + selector);
  if (replace) await probe.key('ctrl+a');
  await probe.type(words);
  await waitFor(() => $(selector).value.endsWith(words), 'the typed words in ' + selector);
};
)JS";

// The script runs twice, told apart by probe.run. Round 0 builds the site, waits until the core's
// state contains "built", prints and asks for the restart; asking sooner could lose the build. The
// long sleep after that keeps the round from ending on its own. The next round types nothing, so
// the values it prints were kept from the first.
TEST(PageResume, ASitesDetailsAndItsBuildOutliveARestart) {
    QV_NEED_DISPLAY();
    // The whole window on the screen: the build button sits at its foot.
    PrivateDisplay display("1920x1080x24");
    ASSERT_TRUE(display.ready()) << "Xvfb did not start";
    // One probe run covers both rounds, so the home outlives the restart and is deleted once the
    // probe has ended.
    auto run = run_page(std::string(kTypeHelper) + R"JS(
const home = await probe.invoke('get_home_dir', {});
if (probe.run === 0) {
  await open('website-studio');
  await waitFor(() => $('[data-template="studio"]'), 'the templates');
  await probe.clickOn('[data-template="studio"]');
  await waitFor(() => $('#ws-build-TAGLINE'), 'the build form');
  await typeInto('#ws-build-TAGLINE', 'Fresh every morning');
  await typeInto('#ws-build-outputDir', home + '/site', true);
  await probe.clickOn('#ws-build-submit');
  await waitFor(() => $('#ws-preview h3') || $('#ws-build-outcome.bad'), 'the built site');
  // The build is kept once the page has told the core.
  await waitFor(async () => /"built"/.test(await probe.invoke('get_bb_state', {})), 'the build kept');
  await probe.sleep(300);
  await probe.shot('website-studio-built-preview');
  probe.print({ first: { outcome: text('#ws-build-outcome'), built: text('#ws-built') } });
  await probe.invoke('plugin:process|restart', {});
  await probe.sleep(60000);
} else {
  await open('website-studio');
  await waitFor(() => $('#ws-build-TAGLINE') && $('#ws-preview h3'), 'the site as it was left');
  await probe.sleep(300);
  await probe.shot('website-studio-after-restart');
  probe.print({
    restarted: probe.run,
    tagline: $('#ws-build-TAGLINE').value,
    outputDir: $('#ws-build-outputDir').value === home + '/site',
    built: text('#ws-built'),
    files: $$('#ws-files li').map((n) => n.textContent),
    preview: $$('#ws-preview > *').map((n) => n.textContent),
    reveal: Boolean($('#ws-reveal')),
  });
}
)JS");
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    // Lines from both rounds arrive in one list; each round's object is found by a key the other
    // does not print.
    const Json first = run.last_with("first");
    ASSERT_TRUE(first.is_object()) << run.out << run.err;
    EXPECT_EQ(first["first"]["outcome"], "Built.");
    // rfind from position 0 tests for a prefix, leaving the rest of the sentence free. 'Last built
    // ...', expected after the restart, would not pass here.
    EXPECT_EQ(first["first"]["built"].get<std::string>().rfind("Built ", 0), 0u) << first;
    const Json after = run.last_with("restarted");
    ASSERT_TRUE(after.is_object()) << run.out << run.err;
    // The value is probe.run itself, so 1 stands for the round after a single restart.
    EXPECT_EQ(after["restarted"], 1);
    EXPECT_EQ(after["tagline"], "Fresh every morning");
    // Compared inside the page, because the home is a fresh folder whose path this test does not
    // know.
    EXPECT_EQ(after["outputDir"], true);
    EXPECT_EQ(after["built"].get<std::string>().rfind("Last built ", 0), 0u) << after;
    EXPECT_NE(std::find(after["files"].begin(), after["files"].end(), "index.html"), after["files"].end())
        << after["files"];
    // What the built first page says, read from the output folder.
    ASSERT_GE(after["preview"].size(), 3u) << after["preview"];
    // The script never typed this name, so it was filled in without it; the tagline checked next
    // is the typed one.
    EXPECT_EQ(after["preview"][1], "My Business");
    EXPECT_EQ(after["preview"][2], "Fresh every morning");
    EXPECT_EQ(after["reveal"], true);
}

// The script finds the job by name once and then goes by its id, looking the row up afresh each
// time, so a redrawn row does no harm. The run's result is gathered before the edit and the list
// of jobs after it, so the one printed object shows both states.
TEST(PageResume, AScheduledJobTypedInRunsNowAndIsChangedInItsRow) {
    QV_NEED_DISPLAY();
    PrivateDisplay display;
    ASSERT_TRUE(display.ready()) << "Xvfb did not start";
    testing::FakeModelServer model;
    ASSERT_EQ(model.error(), "");
    PageOptions options;
    options.config_json = R"({"llmProvider":"ollama","llmModel":"fake-model"})";
    options.env = {{"QV_OLLAMA_BASE_URL", model.base_url()}, {"QV_LLM_IDLE_TIMEOUT_MS", "20000"}};
    // A run counts as over when the status leaves 'not run yet' or an error appears in the row, so
    // a failure ends the wait without using up its 90 seconds.
    auto run = run_page(std::string(kTypeHelper) + R"JS(
await open('calendar');
await waitFor(() => $('#job-form'), 'the jobs');
await typeInto('#job-form-name', 'Morning note');
await typeInto('#job-form-schedule', 'every day at 07:30');
await typeInto('#job-form-content', 'Say hello');
await probe.clickOn('#job-form-submit');
await waitFor(() => $('[data-name="Morning note"]'), 'the new job');
const id = $('[data-name="Morning note"]').dataset.job;
const row = () => $(`[data-job="${id}"]`);
const nextBefore = text(`[data-job="${id}"] .next-run`);
await probe.clickOn(`[data-run="${id}"]`);
await waitFor(() => text(`[data-job="${id}"] .last-status`) !== 'not run yet' || row().querySelector('.action-error:not(:empty)'), 'the run', 90000);
const ran = { status: text(`[data-job="${id}"] .last-status`), fired: text('#jobs-fired li'), nextKept: text(`[data-job="${id}"] .next-run`) === nextBefore };
await probe.shot('calendar-job-run-now');

await probe.clickOn(`[data-edit="${id}"]`);
await waitFor(() => $(`#job-edit-${id}`), 'the job in its form');
await typeInto(`#job-edit-${id}-schedule`, 'every day at 08:15', true);
await probe.clickOn(`#job-edit-${id}-submit`);
await waitFor(() => row() && row().querySelector('.row .hint').textContent === 'every day at 08:15', 'the changed job');
await probe.shot('calendar-job-changed');
probe.print({ ran, jobs: await probe.invoke('get_scheduled_jobs', {}), note: text('#jobs-outcome') });
)JS",
                        options);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const Json seen = run.last_with("ran");
    ASSERT_TRUE(seen.is_object()) << run.out << run.err;
    EXPECT_EQ(seen["ran"]["status"], "last: ok");
    // One line joins the job's name, its outcome and the reply; the echoed words show that the
    // typed content reached the model.
    EXPECT_NE(seen["ran"]["fired"].get<std::string>().find("Morning note ok Echo: Say hello"), std::string::npos)
        << seen["ran"];
    // Both readings of .next-run were taken before the edit, which moves the job from 07:30 to
    // 08:15 and could change the text for another reason.
    EXPECT_EQ(seen["ran"]["nextKept"], true) << "an extra run leaves the next one where it was";
    // A single job means the edit changed the existing one instead of adding another, and it makes
    // index 0 valid.
    ASSERT_EQ(seen["jobs"].size(), 1u) << seen["jobs"];
    const Json& job = seen["jobs"][0];
    EXPECT_EQ(job["name"], "Morning note");
    // The edit selects the old text with ctrl+a first; without that the new time would be joined
    // to the old one.
    EXPECT_EQ(job["schedule_text"], "every day at 08:15");
    EXPECT_EQ(job["action_text"], "prompt: Say hello");
    EXPECT_EQ(job["last_status"], "ok") << "the change keeps the last outcome";
    EXPECT_EQ(seen["note"], "Saved the changes to Morning note.");
}

}  // namespace
}  // namespace qv::gui_test
