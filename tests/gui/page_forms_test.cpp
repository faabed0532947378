// Forms in the real window, typed into and clicked as a person does: a date
// filled in only in part is refused at its field, an empty date or time is
// drawn empty, and the screenshots show it.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>

#include "gui/page_probe.hpp"
#include "gui/shell_harness.hpp"

namespace qv::gui_test {
namespace {

using json = nlohmann::json;

// `rect(selector)`: where an element stands in the window, for the pixels.
constexpr const char* kRectHelper = R"JS(
const rect = (s) => { const r = $(s).getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; };
)JS";

// `typeYear(selector, year)`: types the four keys of a year into the date
// field's year part. A loaded machine can pause between two keys longer than
// the field waits for the next digit, and the field then starts the year
// again from the later key; as a person who sees the wrong year would, it
// waits for the pause to pass and types the year again.
constexpr const char* kTypeYear = R"JS(
const typeYear = async (s, year) => {
  for (let tries = 0; tries < 3; ++tries) {
    await probe.type(year);
    if ($(s).value.startsWith(year + '-')) return;
    await probe.sleep(1500);
  }
  throw new Error('the year typed into ' + s + ' reads ' + JSON.stringify($(s).value));
};
)JS";

// How many pixels inside `r` (a few pixels in from its border) differ
// clearly from the colour at its inner corner: text drawn in a field.
int ink(const std::string& shot, const json& r) {
    const std::string file = std::string(QV_BINARY_DIR) + "/artefacts/screens/" + shot + ".png";
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (!pb) return -1;
    const int n = gdk_pixbuf_get_n_channels(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    const int x0 = static_cast<int>(r["x"].get<double>()) + 4;
    const int y0 = static_cast<int>(r["y"].get<double>()) + 4;
    const int x1 = std::min(static_cast<int>(r["x"].get<double>() + r["w"].get<double>()) - 4, gdk_pixbuf_get_width(pb));
    const int y1 = std::min(static_cast<int>(r["y"].get<double>() + r["h"].get<double>()) - 4, gdk_pixbuf_get_height(pb));
    const guchar* bg = px + y0 * stride + x0 * n;
    int count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const guchar* p = px + y * stride + x * n;
            if (std::abs(p[0] - bg[0]) > 40 || std::abs(p[1] - bg[1]) > 40 || std::abs(p[2] - bg[2]) > 40) ++count;
        }
    }
    g_object_unref(pb);
    return count;
}

TEST(PageForms, ADateWithItsYearLeftUnsetIsRefusedAtItsFieldAndAnEmptyOneShowsEmpty) {
    QV_NEED_DISPLAY();
    auto run = run_page(std::string(kRectHelper) + kTypeYear + R"JS(
await waitFor(() => $('#main[data-view-ready]'), 'home');
await open('todo');
await clickAt('[role=tab][data-tab="personal"]');
await waitFor(() => $('#todo-personal-new-dueDate'), 'the to-do form');
await probe.sleep(300);
const empty = rect('#todo-personal-new-dueDate');
await probe.shot('forms-date-empty');

// The month and the day typed, the year left out, then Add clicked.
await clickAt('#todo-personal-new-title');
await probe.type('Renew the passport');
await probe.key('Tab');
await probe.type('06');
await probe.key('Right');
// One digit that can only be a whole day: a second digit would wait on the
// field's typing pause, which a loaded machine can outlast.
await probe.type('7');
await clickAt('#todo-personal-new-submit');
await waitFor(() => text('#todo-personal-new-dueDate-error'), 'the sentence at the field');
await probe.sleep(300);
const partial = rect('#todo-personal-new-dueDate');
await probe.shot('forms-date-refused');
const refused = {
  error: text('#todo-personal-new-dueDate-error'),
  invalid: $('#todo-personal-new-dueDate').getAttribute('aria-invalid'),
  outcome: text('#todo-personal-new-outcome'),
  tasks: $$('#todo-personal-list .task').length,
};

// The year filled in (the field kept the focus, at its first part), and Add again.
await probe.key('Right');
await probe.key('Right');
await typeYear('#todo-personal-new-dueDate', '2027');
await clickAt('#todo-personal-new-submit');
await waitFor(() => $$('#todo-personal-list .task').length === 1, 'the to-do');
await clickAt('#todo-personal-list');
await probe.sleep(300);
const again = rect('#todo-personal-new-dueDate');
await probe.shot('forms-date-saved');
const saved = { task: text('#todo-personal-list .task'), error: text('#todo-personal-new-dueDate-error'), outcome: text('#todo-personal-new-outcome') };

await open('my-health');
await waitFor(() => $('#health-reminder-time'), 'the reminder');
await probe.sleep(300);
const time = rect('#health-reminder-time');
await probe.shot('forms-time-empty');
probe.print({ empty, partial, again, time, refused, saved, day: $('#health-new-date').value, today: new Date().toLocaleDateString('sv') });
)JS");
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    auto r = run.last_with("refused");
    ASSERT_TRUE(r.is_object()) << run.out << run.err;
    const std::string said = "Fill in the day, the month and the year of \"Due date\", or clear it.";
    EXPECT_EQ(r["refused"]["error"], said);
    EXPECT_EQ(r["refused"]["invalid"], "true");
    EXPECT_EQ(r["refused"]["outcome"], said);
    EXPECT_EQ(r["refused"]["tasks"], 0) << "nothing saved without its date";
    EXPECT_NE(r["saved"]["task"].get<std::string>().find("due 2027-06-07"), std::string::npos) << r["saved"];
    EXPECT_EQ(r["saved"]["error"], "");
    EXPECT_EQ(r["saved"]["outcome"], "Added.");
    // A day the entry needs starts as today.
    EXPECT_EQ(r["day"], r["today"]);
    // Empty fields are drawn empty; the one typed in part shows its parts.
    EXPECT_LT(ink("forms-date-empty", r["empty"]), 5);
    EXPECT_GT(ink("forms-date-refused", r["partial"]), 30);
    EXPECT_LT(ink("forms-date-saved", r["again"]), 5) << "the form, reset after the save, is empty again";
    EXPECT_LT(ink("forms-time-empty", r["time"]), 5);
}

TEST(PageForms, AFilterDateWithItsYearTakenOutIsRefusedAtItsFieldAndTheListIsNotShownUnfiltered) {
    QV_NEED_DISPLAY();
    auto run = run_page(std::string(kTypeYear) + R"JS(
await waitFor(() => $('#main[data-view-ready]'), 'home');
for (const [date, description] of [['2026-01-15', 'January paper'], ['2026-03-01', 'March toner']]) {
  await probe.invoke('acc_transaction_create', { data: { date, description, amount: '-1.00', categoryAccountId: null } });
}
await open('accounting');
await clickAt('[role=tab][data-tab="transactions"]');
const rows = () => $$('#acc-tx-list > li .grow').map((n) => n.textContent);
await waitFor(() => rows().length === 2, 'both transactions');

// The field's parts are month, day and year; it is reached from the search
// box at its month, and what is typed counts once the field is left.
const intoFrom = async () => { await clickAt('#acc-tx-search'); await probe.key('Tab'); };
await intoFrom();
await probe.type('02');
await probe.key('Right');
await probe.type('01');
await probe.key('Right');
await typeYear('#acc-tx-from', '2026');
await probe.key('Tab');
await waitFor(() => rows().length === 1, 'the filtered ledger');
const whole = { rows: rows(), error: text('#acc-tx-from-error') };

// The year taken out again, the month and the day left: refused at the
// field, never read as no filter.
await intoFrom();
await probe.key('Right');
await probe.key('Right');
await probe.key('BackSpace');
await probe.key('Tab');
await waitFor(() => text('#acc-tx-from-error'), 'the sentence at the field');
await probe.sleep(300);
await probe.shot('filter-date-refused');
const refused = {
  error: text('#acc-tx-from-error'), invalid: $('#acc-tx-from').getAttribute('aria-invalid'),
  rows: rows(), status: text('#acc-tx-list + .hint'),
};

// The year typed again: the sentence goes and the filter runs with the date.
await intoFrom();
await probe.key('Right');
await probe.key('Right');
await typeYear('#acc-tx-from', '2026');
await probe.key('Tab');
await waitFor(() => rows().length === 1 && !text('#acc-tx-from-error'), 'the filter again');
const again = { rows: rows(), error: text('#acc-tx-from-error'), invalid: $('#acc-tx-from').getAttribute('aria-invalid') };
probe.print({ whole, refused, again });
)JS");
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    auto r = run.last_with("refused");
    ASSERT_TRUE(r.is_object()) << run.out << run.err;
    const std::string said = "Fill in the day, the month and the year of \"From\", or clear it.";
    EXPECT_EQ(r["whole"]["rows"], json::array({"March toner"}));
    EXPECT_EQ(r["whole"]["error"], "");
    EXPECT_EQ(r["refused"]["error"], said);
    EXPECT_EQ(r["refused"]["invalid"], "true");
    EXPECT_EQ(r["refused"]["rows"], json::array()) << "never the whole ledger as if unfiltered";
    EXPECT_EQ(r["refused"]["status"], said);
    EXPECT_EQ(r["again"]["rows"], json::array({"March toner"}));
    EXPECT_EQ(r["again"]["error"], "");
    EXPECT_TRUE(r["again"]["invalid"].is_null());
}

}  // namespace
}  // namespace qv::gui_test
