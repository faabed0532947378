// The page's frame in the real window against the real core and bundle:
// the core's navigation events land on views, unknown ids are named.
#include <gtest/gtest.h>

#include "gui/page_probe.hpp"
#include "gui/shell_harness.hpp"

namespace qv::gui_test {
namespace {

// The script prints two JSON objects, and the checks pick them apart by a key found in just one of
// them, "accounting" or "expanded". The unknown id is sent while the accounting view is open, so
// ending on home shows a real fallback and not a page that ignored the event.
TEST(PageFrame, NavigationEventsOpenViewsAndUnknownIdsAreNamed) {
    QV_NEED_DISPLAY();
    auto run = run_page(R"JS(
await waitFor(() => $('#main[data-view-ready]'), 'home');
await probe.shot('frame-home');
await open('accounting');
const accounting = text('#view-title');
await probe.emit('qv-navigate', { view: 'no-such-place' });
await waitFor(() => !$('#view-notice').hidden, 'the notice');
probe.print({ accounting, unknown: text('#view-notice'), view: $('#main').dataset.view });
await probe.emit('qv-expand-section', { section: 'system' });
await waitFor(() => $('#home-sections [data-section="system"]') && $('#home-sections [data-section="system"]').open, 'system');
probe.print({ expanded: $$('#home-sections details[open]').map((d) => d.dataset.section), address: location.hash });
)JS");
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    auto first = run.last_with("accounting");
    EXPECT_EQ(first["accounting"], "Accounting");
    EXPECT_EQ(first["view"], "command-center-radial");
    EXPECT_EQ(first["unknown"], "There is no view named \"no-such-place\"; here is home instead.");
    auto second = run.last_with("expanded");
    // The script collects the open sections of home, so equality with a one-element array also
    // proves that no other section stands open. The section is part of the address too.
    EXPECT_EQ(second["expanded"], nlohmann::json::array({"system"}));
    EXPECT_EQ(second["address"], "#/view/command-center-radial?section=system");
}

}  // namespace
}  // namespace qv::gui_test
