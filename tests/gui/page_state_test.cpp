// The top bar tells what the core holds now, in the real window against the
// real core and bundle: the business switch follows a business typed and
// created in Business Builder (real key and pointer events, on an X server
// of the test's own), a fresh profile's business is the one the core uses
// for social keys, and the bridge chip turns on when the core starts the
// bridge a moment after the window opened.
#include <gtest/gtest.h>

#include "gui/page_probe.hpp"
#include "gui/private_display.hpp"
#include "gui/shell_harness.hpp"

namespace qv::gui_test {
namespace {

// The script does the work in the page and prints one JSON object; the C++ side then only compares
// its fields. Each click waits until its target is on screen, and each result is awaited rather
// than read at once, because the core answers later than the click. The switch is read three
// times: with the first business alone, after the new one is created, and after the first is made
// active again.
TEST(PageState, TheTopBarFollowsABusinessTypedInBusinessBuilderWithoutARestart) {
    QV_NEED_DISPLAY();
    // Declared before the run, so the display stays up until the test body ends and the window
    // under test has it for its whole life.
    PrivateDisplay display;
    ASSERT_TRUE(display.ready()) << "Xvfb did not start";
    auto run = run_page(R"JS(
await waitFor(() => $$('#business-select option').length > 0, 'the business switch');
const before = { options: $$('#business-select option').map((o) => o.textContent), value: $('#business-select').value };
// A fresh profile: the business shown is the one the core holds, so a
// social key is stored for it.
await waitFor(async () => /"activeBusinessId": "default"/.test(await probe.invoke('fs_read_text_file', {
  path: (await probe.invoke('get_home_dir', {})) + '/.dravik/config.json' })), 'the active business stored');
let social;
try { social = await probe.invoke('save_skill_cred', { key: 'DISCORD_BOT_TOKEN', value: 'fake-token-for-the-page-test' }); social = 'stored'; }
catch (e) { social = e; }
// The keyring is the whole test run's: other suites must not find this key.
await probe.invoke('delete_skill_cred', { key: 'DISCORD_BOT_TOKEN', businessId: 'default' }).catch(() => {});
await probe.invoke('delete_skill_cred', { key: 'DISCORD_BOT_TOKEN' }).catch(() => {});

await open('build-a-business');
await waitFor(() => $$('#bb-businesses .biz').length > 0, 'the business list');
await probe.clickOn('#bb-new-name');
await waitFor(() => document.activeElement === $('#bb-new-name'), 'the name field focused by the click');
await probe.type('Corner Bakery');
await waitFor(() => $('#bb-new-name').value === 'Corner Bakery', 'the typed name');
await probe.clickOn('#bb-new-submit');
await waitFor(() => text('#bb-businesses .biz.active .business-name') === 'Corner Bakery', 'the new business, active');
await waitFor(() => $('#business-select').selectedOptions[0] && $('#business-select').selectedOptions[0].textContent === 'Corner Bakery', 'the top bar on the new business');
await probe.shot('top-bar-follows-new-business');
const after = { options: $$('#business-select option').map((o) => o.textContent), value: $('#business-select').selectedOptions[0].textContent };

// Back to the first one from the list: the top bar follows again.
$$('#bb-businesses [data-business="default"] button').find((b) => b.textContent === 'Make active').dataset.probe = 'back';
await probe.clickOn('[data-probe="back"]');
await waitFor(() => text('#bb-businesses .biz.active .business-name') === 'My Business', 'made active in the list');
await waitFor(() => $('#business-select').value === 'default', 'the top bar on My Business again');
probe.print({ before, social, after, back: $('#business-select').selectedOptions[0].textContent });
)JS");
    // The exit code is checked before any output is read, since a script that stopped half way has
    // no result to compare. Both streams go in the message, as either may tell which wait ran out.
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    // The result is looked up by its key "after". The script prints it as its last step, so an
    // object here means the waits before it were met.
    auto r = run.last_with("after");
    ASSERT_TRUE(r.is_object()) << run.out << run.err;
    EXPECT_EQ(r["before"]["options"], nlohmann::json::array({"My Business"}));
    // Here "value" is the option's own value, the business id, while in "after" the same key holds
    // the shown text. That is why one is compared with "default" and the other with a name.
    EXPECT_EQ(r["before"]["value"], "default");
    // On failure the script puts the caught error in this field, so the comparison prints the
    // reason the core gave.
    EXPECT_EQ(r["social"], "stored") << "the core has an active business for the social key";
    // An exact array also fixes the order: the new business comes after the first one, and neither
    // is listed twice.
    EXPECT_EQ(r["after"]["options"], nlohmann::json::array({"My Business", "Corner Bakery"}));
    EXPECT_EQ(r["after"]["value"], "Corner Bakery");
    EXPECT_EQ(r["back"], "My Business");
}

// Needs no keys or clicks, so it runs without a display of its own. The script polls the bridge
// status up to 600 times with 100 ms between, about a minute, and goes on with null if the bridge
// never runs.
TEST(PageState, TheBridgeChipTurnsOnWhileTheBridgeRuns) {
    QV_NEED_DISPLAY();
    auto run = run_page(R"JS(
await waitFor(() => !$('#chip-bridge').classList.contains('pending'), 'the first answer');
const first = text('#chip-bridge');
const status = await (async () => {
  for (let i = 0; i < 600; i++) {
    const s = await probe.invoke('bridge_status', {});
    if (s && s.running) return s;
    await probe.sleep(100);
  }
  return null;
})();
await waitFor(() => /^Bridge: on :\d+$/.test(text('#chip-bridge')), 'the chip on', 30000);
await probe.shot('bridge-chip-on');
probe.print({ first, chip: text('#chip-bridge'), cls: $('#chip-bridge').className, port: status && status.port });
)JS");
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    auto r = run.last_with("chip");
    ASSERT_TRUE(r.is_object()) << run.out << run.err;
    // Must come before the port is read as an int: a bridge that never ran leaves null here, which
    // cannot be converted.
    ASSERT_TRUE(r["port"].is_number()) << "the bridge never ran: " << run.err;
    // Ties the chip to the port the core reports, not just to any number: a status port of 5000
    // demands "Bridge: on :5000".
    EXPECT_EQ(r["chip"], "Bridge: on :" + std::to_string(r["port"].get<int>()));
    EXPECT_NE(r["cls"].get<std::string>().find("good"), std::string::npos);
}

}  // namespace
}  // namespace qv::gui_test
