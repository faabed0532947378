// Charts and layout in the real window against the real core and bundle:
// the P&L's bars on a zero axis and whole at the edges, a chart of one
// snapshot over days, the journal's columns; the top bar on one row at the
// window's own width, and text no layout was made for (a contact name with
// an unclosed right-to-left override and a long tag, a news title of
// 200,000 characters, a long audit error) kept inside its card.
#include <gtest/gtest.h>

#include <string>

#include "gui/page_probe.hpp"
#include "gui/shell_harness.hpp"

namespace qv::gui_test {

namespace {

using Json = nlohmann::json;

// Books an income of 1200.00 and an expense of 700.30, then measures the bars from the canvas
// pixels. The script scans one row 3 pixels above the plot's floor and joins neighbouring
// bar-coloured columns into bars; from the middle of each it climbs until the colour ends, which
// gives the height. The journal and the snapshot chart are measured in the same run.
TEST(PageLayout, ChartsStandOnZeroAndOneSnapshotSpansDays) {
    QV_NEED_DISPLAY();
    PageOptions options;
    options.timeout_seconds = 240;
    auto run = run_page(R"JS(
const year = new Date().getFullYear();
const chart = await probe.invoke('acc_coa_list', {});
const id = (code) => chart.find((a) => a.code === code).id;
await probe.invoke('acc_transaction_create', { data: { date: `${year}-03-02`, description: 'Consulting', amount: '1200.00', categoryAccountId: id('4000') } });
await probe.invoke('acc_transaction_create', { data: { date: `${year}-03-09`, description: 'Toner', amount: '-700.30', categoryAccountId: id('5100') } });
await open('accounting');
$('[data-tab="pl"]').click();
await waitFor(() => $('#acc-pl .chart canvas') && $('#acc-pl .chart').dataset.yRange, 'the P&L chart');
const plot = $('#acc-pl .chart');
// The bars as drawn: columns of the plot area holding either bar's colour.
const over = plot.querySelector('.u-over').getBoundingClientRect();
const canvas = plot.querySelector('canvas');
const box = canvas.getBoundingClientRect();
const scale = canvas.width / box.width;
const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
const colourAt = (x, y) => { const i = (Math.round(y * scale) * canvas.width + Math.round(x * scale)) * 4; return [pixels[i], pixels[i + 1], pixels[i + 2]]; };
const barish = ([r, g, b]) => b > 90 || g > 110; // the blue and green fills on the dark panel
const bars = [];
const rowY = over.bottom - box.top - 3;
let run = null;
for (let x = over.left - box.left; x < over.right - box.left; x++) {
  if (barish(colourAt(x, rowY))) { if (!run) run = { from: x }; run.to = x; } else if (run) { bars.push(run); run = null; }
}
if (run) bars.push(run);
const tall = bars.map((b) => { const mid = (b.from + b.to) / 2; let y = rowY; while (y > over.top - box.top && barish(colourAt(mid, y - 1))) y--; return rowY - y; });
await probe.shot('layout-pl-chart');
const pl = {
  x: plot.dataset.xRange, y: plot.dataset.yRange, legend: plot.querySelector('.u-legend').textContent,
  bars: bars.map((b) => ({ from: b.from - (over.left - box.left), to: over.right - box.left - b.to })), tall, area: over.width,
};

$('[data-tab="journal"]').click();
await waitFor(() => $$('#acc-journal table.lines').length >= 2, 'the journal');
const columns = $$('#acc-journal table.lines').map((t) => [...t.querySelectorAll('thead th')].map((th) => th.textContent + '@' + Math.round(th.getBoundingClientRect().right)).join(' '));
await probe.shot('layout-journal');

const campaign = await probe.invoke('growth_campaign_save', { rowJson: JSON.stringify({ name: 'Spring' }) });
await probe.invoke('growth_metric_snapshot_save', { rowJson: JSON.stringify({ campaignId: campaign.id, source: 'manual', metrics: { followers: 120 } }) });
await open('analytics');
await waitFor(() => $('#an-chart .chart') && $('#an-chart .chart').dataset.xRange, 'the snapshot chart');
const [from, to] = $('#an-chart .chart').dataset.xRange.split(' ').map(Number);
await probe.shot('layout-one-snapshot');
const badge = $('#an-snapshot-list .badge').getBoundingClientRect().width;
const row = $('#an-snapshot-list > li').getBoundingClientRect().width;
probe.print({ pl, columns, snapshotDays: (to - from) / 86400, badge, row });
)JS",
                        options);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    // The script prints once, so this object also holds the journal columns and the snapshot
    // figures.
    const Json out = run.last_with("pl");
    ASSERT_TRUE(out.is_object()) << run.out << run.err;
    const Json& pl = out["pl"];
    // Half a slot beyond each bar, and the value axis from zero to a round top.
    EXPECT_EQ(pl["x"], "0.5 2.5") << pl;
    // The axis counts in hundredths: 1200.00 is 120000, and the axis ends above it at 150000.
    EXPECT_EQ(pl["y"], "0 150000") << pl;
    // The legend's text is read as a whole, so the two labels follow each other without a space.
    EXPECT_EQ(pl["legend"], "IncomeExpenses");
    // Needed before the heights are compared by index. Bars that touched would be joined by the
    // scan and count as one.
    ASSERT_EQ(pl["bars"].size(), 2u) << pl;
    // The distances run from the plot's left edge to the bar and from the bar to the right edge,
    // in page pixels. A bar cut off at an edge would have a distance near 0.
    for (const auto& bar : pl["bars"]) {
        EXPECT_GT(bar["from"].get<double>(), 20) << "a bar is cut at the plot's edge: " << pl;
        EXPECT_GT(bar["to"].get<double>(), 20) << "a bar is cut at the plot's edge: " << pl;
    }
    // Bars from zero are as long as their amounts: 700.30 against 1,200.00.
    ASSERT_EQ(pl["tall"].size(), 2u);
    // The scan goes from left to right, so the income comes first. The amounts give 700.30 / 1200
    // = 0.584, and 0.03 either way leaves room for whole pixels. On an axis that did not begin at
    // zero the shorter bar would look too short and miss this range.
    EXPECT_NEAR(pl["tall"][1].get<double>() / pl["tall"][0].get<double>(), 700.30 / 1200.0, 0.03) << pl;
    // One table for each of the two transactions booked above.
    ASSERT_EQ(out["columns"].size(), 2u);
    // Each string lists the headings with the rounded position of their right edges, as in
    // "Debit@" and a number. Equal strings therefore mean the same headings in the same places in
    // both tables.
    EXPECT_EQ(out["columns"][0], out["columns"][1]) << "the journal's columns line up";
    // Two strings without these headings could also be equal, so the headings are looked for by
    // name.
    EXPECT_NE(out["columns"][0].get<std::string>().find("Debit@"), std::string::npos) << out["columns"];
    EXPECT_NE(out["columns"][0].get<std::string>().find("Credit@"), std::string::npos) << out["columns"];
    // The range is in seconds and the script divides it by 86400, the seconds in a day. A range
    // with no width would give 0 here.
    EXPECT_EQ(out["snapshotDays"], 2) << "one snapshot spans a day each side";
    EXPECT_LT(out["badge"].get<double>(), 150) << "a badge is as wide as its word, not its row";
    // The row has to be wide for the badge's limit to mean something: in a narrow row even a
    // stretched badge would stay under 150 pixels.
    EXPECT_GT(out["row"].get<double>(), 500);
}

// One run visits the top bar, contacts, news and the audit log and feeds them text that strains
// the layout. The script measures rectangles and scroll widths in the page and prints them in a
// single object; the limits are kept here, next to their reasons.
TEST(PageLayout, TopBarKeepsOneRowAndUserTextStaysInItsPlace) {
    QV_NEED_DISPLAY();
    PageOptions options;
    options.timeout_seconds = 240;
    // The active business has a long name from the start.
    options.config_json = R"({"activeBusinessId": "biz_1"})";
    // Written before the program starts, so the long name is there for the first layout. The id
    // "biz_1" must match the active business in the configuration above, or the short name would
    // be the one shown.
    options.prepare = [](const std::filesystem::path& home) {
        testing::write_file(home / ".dravik" / "businesses.json",
                            R"([{"id": "default", "name": "My Business", "createdAt": "2026-01-01T00:00:00Z"},
                                {"id": "biz_1", "name": "Northwind Trading and Consulting of the Western Isles", "createdAt": "2026-01-02T00:00:00Z"}])");
    };
    auto run = run_page(R"JS(
// ---- the top bar at the window's own width, with the bridge on
await waitFor(async () => (await probe.invoke('bridge_status', {})).running, 'the bridge', 60000);
$('#status-refresh').click();
await waitFor(() => /^Bridge: on :\d+$/.test(text('#chip-bridge')), 'the bridge chip');
const rows = () => {
  const parts = [...$('.topbar').children, ...$$('.topbar .status > *, .topbar .assistant > *, .topbar .business > *')]
    .filter((n) => n.getClientRects().length && n.getBoundingClientRect().width > 0);
  return [...new Set(parts.map((n) => Math.round(n.getBoundingClientRect().top + n.getBoundingClientRect().height / 2)))];
};
const topbar = { width: innerWidth, chip: text('#chip-bridge'), business: $('#business-select').selectedOptions[0]?.textContent };
for (const [event, payload] of [['voice-state', 'sleeping'], ['speaking-started', null]]) {
  await probe.emit(event, payload);
  await probe.sleep(200);
  // Chips cut short (with an ellipsis) are wider inside than out.
  topbar[event] = { middles: rows(), scroll: document.documentElement.scrollWidth, cut: $$('.topbar .chip').filter((c) => c.scrollWidth > c.clientWidth).map((c) => c.id) };
}
await probe.shot('layout-top-bar');
// The window's smallest width.
$('.topbar').style.width = '1200px';
await probe.sleep(200);
topbar.narrow = { middles: rows(), overflow: $('.topbar').scrollWidth > 1200 };
await probe.shot('layout-top-bar-narrow');
$('.topbar').style.width = '';

// ---- a contact whose name overrides the direction and never closes it, with a long tag
await open('crm');
await waitFor(() => $('#crm-contact-form'), 'the contact form');
const rlo = '\u202E';
setValue('#crm-contact-form-name', `${rlo}Mallory Fields`);
setValue('#crm-contact-form-email', 'mallory@example.com');
setValue('#crm-contact-form-company', 'Acme Ltd');
setValue('#crm-contact-form-tags', `vip, ${'supercalifragilistic'.repeat(12)}`);
$('#crm-contact-form-submit').click();
await waitFor(() => $('#crm-contacts > li.contact'), 'the contact', 60000);
const li = $('#crm-contacts > li.contact');
const rect = (n) => n.getBoundingClientRect();
// Where the first and last characters of a field are drawn: left to right unless reversed.
const reading = (node) => {
  const t = [...node.childNodes].find((c) => c.nodeType === 3 && c.textContent.trim()) || node.firstChild;
  const s = t.textContent.replace(/\s+$/, '');
  const at = (i) => { const r = document.createRange(); r.setStart(t, i); r.setEnd(t, i + 1); return r.getBoundingClientRect().left; };
  const first = s.search(/\S/);
  return { text: s.trim(), forwards: at(first) < at(s.length - 1), left: rect(node).left, right: rect(node).right };
};
const name = li.querySelector('strong');
const fields = [...li.querySelectorAll('[data-field]')];
const contact = {
  fields: fields.map((f) => ({ field: f.dataset.field, ...reading(f) })),
  name: { width: rect(name).width, height: rect(name).height },
  inside: rect(li).right <= rect($('#crm-contacts')).right + 0.5 && $('#main').scrollWidth <= $('#main').clientWidth,
  tag: rect(li.querySelectorAll('.tags .chip')[1]).right <= rect(li).right + 0.5,
};
await probe.shot('layout-crm-contact');

// ---- News Center with a title of 200,000 characters
const { activeBusiness } = await import('./ui/active-business.js');
const scopeKey = (await activeBusiness(probe.invoke)).id;
await probe.invoke('news_upsert', { data: { title: 'Headline'.repeat(25000), url: 'https://news.example/long', category: 'general', scopeKey } });
await probe.invoke('news_upsert', { data: { title: 'A short one', url: 'https://news.example/short', category: 'general', scopeKey } });
await open('business-pulse');
await waitFor(() => $$('#main .news').length === 2, 'the news', 60000);
const long = $$('#main .news').find((n) => n.textContent.includes('HeadlineHeadline'));
const news = {
  main: [$('#main').scrollWidth, $('#main').clientWidth], page: document.documentElement.scrollWidth,
  height: Math.round(rect(long).height), title: long.querySelector('a').textContent.length,
  chip: Math.round(rect(long.querySelector('.chip')).width), chipLines: Math.round(rect(long.querySelector('.chip')).height / rect($$('#main .news .chip')[0]).height),
};
await probe.shot('layout-news-center');

// ---- the audit log with an error that is one long word
try { await probe.invoke('acc_transaction_create', { data: { date: 'x'.repeat(3000), description: 'a', amount: '1.00' } }); } catch (e) {}
await open('mission-logs');
await waitFor(() => $$('#audit-list > li.audit-failed').length, 'a failed entry', 60000);
const card = $('#audit-list').closest('.panel, .card, section');
const audit = {
  rows: $$('#audit-list > li').filter((r) => rect(r).right > rect(card).right + 0.5 || r.scrollWidth > r.clientWidth + 1).length,
  main: [$('#main').scrollWidth, $('#main').clientWidth],
};
await probe.shot('layout-audit');
probe.print({ topbar, contact, news, audit });
)JS",
                        options);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const Json out = run.last_with("topbar");
    ASSERT_TRUE(out.is_object()) << run.out << run.err;
    const Json& bar = out["topbar"];
    // The widths checked below are meant for a window 1440 pixels wide; at another width they
    // would say nothing.
    EXPECT_EQ(bar["width"], 1440) << "the window's own width";
    EXPECT_EQ(bar["business"], "Northwind Trading and Consulting of the Western Isles");
    // Both the sleeping and the speaking state are tried, since the bar's contents may change with
    // them. The script collects the rounded vertical middle of each visible part: parts of
    // different height on one row share a middle, so one value means one row.
    for (const char* state : {"voice-state", "speaking-started"}) {
        EXPECT_EQ(bar[state]["middles"].size(), 1u) << state << ": the top bar wraps: " << bar;
        // A page wider inside than 1440 would scroll sideways.
        EXPECT_EQ(bar[state]["scroll"], 1440) << state;
        // The script lists the chips whose content is wider than their box, which is how text cut
        // with an ellipsis shows itself.
        EXPECT_EQ(bar[state]["cut"], Json::array()) << state << ": the chips read whole at this width";
    }
    // Here the bar alone is set to 1200 pixels, not the window. Chips may be cut at this width, so
    // the checks are just for one row and for nothing sticking out.
    EXPECT_EQ(bar["narrow"]["middles"].size(), 1u) << bar;
    EXPECT_EQ(bar["narrow"]["overflow"], false) << bar;

    const Json& contact = out["contact"];
    // The fields are taken by position below: name, company, email. The count is checked first,
    // and the known texts then confirm the order.
    ASSERT_EQ(contact["fields"].size(), 3u) << contact;
    const Json& name = contact["fields"][0];
    const Json& company = contact["fields"][1];
    const Json& email = contact["fields"][2];
    EXPECT_EQ(company["text"], "Acme Ltd");
    EXPECT_EQ(email["text"], "mallory@example.com");
    // The override turns the name round, and nothing after it.
    EXPECT_EQ(company["forwards"], true) << contact;
    EXPECT_EQ(email["forwards"], true) << contact;
    // The fields must also follow each other without overlap. An override leaking out of the name
    // could change their order on the line although each still read correctly.
    EXPECT_GE(company["left"].get<double>(), name["right"].get<double>()) << contact;
    EXPECT_GE(email["left"].get<double>(), company["right"].get<double>()) << contact;
    // A long tag wraps beside a name that keeps its line.
    EXPECT_GT(contact["name"]["width"].get<double>(), 80) << contact;
    // A name squeezed by the tag would be narrow and broken over several lines. More than 80
    // pixels wide and less than 40 high rules out both.
    EXPECT_LT(contact["name"]["height"].get<double>(), 40) << contact;
    // The contact ends within its list, with half a pixel allowed for rounding, and the main area
    // does not scroll sideways.
    EXPECT_EQ(contact["inside"], true);
    // The second tag is one word of 20 * 12 = 240 letters, which has to break to stay inside the
    // contact.
    EXPECT_EQ(contact["tag"], true);

    const Json& news = out["news"];
    // "Headline" has 8 letters and is repeated 25000 times, which makes 200000. The full title is
    // in the page, so it is the layout and not a shortened text that keeps the height below in
    // bounds.
    EXPECT_EQ(news["title"], 200000);
    // The first number is the width of the content and the second the width that can be seen; a
    // larger first one means sideways scrolling.
    EXPECT_LE(news["main"][0].get<int>(), news["main"][1].get<int>()) << news;
    EXPECT_EQ(news["page"], 1440);
    EXPECT_LT(news["height"].get<int>(), 200) << "a few lines of the title: " << news;
    // The chip shares the entry with the huge title and must keep a readable width instead of
    // being squeezed.
    EXPECT_GT(news["chip"].get<int>(), 40) << news;
    EXPECT_EQ(news["chipLines"], 1) << news;

    const Json& audit = out["audit"];
    // The script books a transaction whose date is 3000 letters and ignores the refusal, because
    // the failed entry in the log is what it is after. It then counts the entries that pass the
    // card's right edge or are wider inside than out, with a small allowance for rounding.
    EXPECT_EQ(audit["rows"], 0) << audit;
    EXPECT_LE(audit["main"][0].get<int>(), audit["main"][1].get<int>()) << audit;
}

}  // namespace
}  // namespace qv::gui_test
