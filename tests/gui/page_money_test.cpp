// The money views in the real window against the real core and bundle:
// the books (a ledger of 10,000 paged, a transaction seen in its period's
// P&L to the cent, an invoice's checkout link from the fake payment
// service), the CRM board, the home budget and the products view.
#include <gtest/gtest.h>

#include <string>

#include "gui/page_probe.hpp"
#include "gui/shell_harness.hpp"
#include "tools/support/node_fake.hpp"

namespace qv::gui_test {
namespace {

using Json = nlohmann::json;

// The seeded ledger lies wholly in 2025 and the typed transaction in March 2026. That gap is what
// the later checks rest on: the new row sorts to the top, and the March period holds nothing but
// that one posting, so its totals can be stated to the cent.
TEST(PageMoney, LedgerPagesPostingShowsInThePeriodAndInvoiceGetsItsCheckoutLink) {
    QV_NEED_DISPLAY();
    // The fake also records the requests it receives. It has to outlive the page run, because the
    // test reads that record back after the window is done.
    testing::NodeFake payments({(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_payments_server.js")},
                               "fake payment service");
    ASSERT_EQ(payments.error(), "");
    const std::string base = payments.base_url();

    PageOptions options;
    options.env = {{"QV_PAYMENTS_BASE_URL", base}, {"QV_SMTP_URL", std::nullopt}};
    // Single waits in the script run up to 120 seconds on the large ledger, so the limit for the
    // whole run has to lie well above that.
    options.timeout_seconds = 240;
    // Ten thousand transactions of 2025 through the bundle's own operation.
    options.prepare = [](const std::filesystem::path& home) {
        // HOME is set to the directory handed to this callback, so that the seeded books land in
        // the home the page will be run with.
        auto seeded =
            testing::run_program({"node", (std::string(QV_SOURCE_DIR) + "/bench/seed_ledger.js"), "10000", "2025"},
                                 {{"HOME", home.string()}});
        // A fatal assertion expands to a plain return, so this lambda must return void. It leaves
        // only the lambda, not the test around it.
        ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
    };
    // Each page is noted as its first row joined to the pager's range, and the next click waits
    // until that string changes. Where an action can fail, the wait accepts either the result or
    // the page's error text, as with the period and the checkout link; the failure then reaches
    // the checks below with its reason instead of ending as a timeout.
    auto run = run_page(R"JS(
const pagerOf = (list) => $(list).parentNode.querySelector('.pager');
const rows = () => $$('#acc-tx-list > li');
await open('accounting');
await waitFor(() => rows().length === 50, 'the first page of the ledger', 120000);
const pages = [text('#acc-tx-list > li .grow') + ' | ' + pagerOf('#acc-tx-list').querySelector('.hint').textContent];
const next = pagerOf('#acc-tx-list').querySelectorAll('button')[1];
for (let i = 0; i < 3; i++) {
  // Each page is the core's answer to its own ask.
  const shown = pages[pages.length - 1];
  next.click();
  await waitFor(() => text('#acc-tx-list > li .grow') + ' | ' + pagerOf('#acc-tx-list').querySelector('.hint').textContent !== shown, 'the next page', 60000);
  pages.push(text('#acc-tx-list > li .grow') + ' | ' + pagerOf('#acc-tx-list').querySelector('.hint').textContent);
}
await probe.shot('accounting-ledger');

// A transaction typed on the page, dated in March 2026.
const office = [...$('#acc-tx-form-categoryAccountId').options].find((o) => o.textContent === '5100 Office expense');
setValue('#acc-tx-form-date', '2026-03-14');
setValue('#acc-tx-form-description', 'Toner and paper');
setValue('#acc-tx-form-amount', '-1,234.57');
setValue('#acc-tx-form-categoryAccountId', office.value);
$('#acc-tx-form-submit').click();
await waitFor(() => text('#acc-tx-form-outcome') !== 'Saving…' && text('#acc-tx-form-outcome') !== '', 'the posting');
const posted = text('#acc-tx-form-outcome');
await waitFor(() => /Toner and paper/.test(text('#acc-tx-list > li')), 'the new row on top', 120000);
const row = text('#acc-tx-list > li');
const total = pagerOf('#acc-tx-list').querySelector('.hint').textContent;

$('[data-tab="pl"]').click();
await waitFor(() => $('#acc-pl-period') && !$('#acc-pl-show').disabled, 'the P&L of the year');
const year = { period: text('#acc-pl-period'), expenses: text('#acc-pl-expenses') };
setValue('#acc-pl-from', '2026-03-01');
setValue('#acc-pl-to', '2026-03-31');
$('#acc-pl-show').click();
await waitFor(() => text('#acc-pl-period') === '2026-03-01 to 2026-03-31' || text('#acc-pl-show + .action-error'), 'the period');
const pl = { year, income: text('#acc-pl-income'), expenses: text('#acc-pl-expenses'), net: text('#acc-pl-net'), lines: $$('.pl-lines tr').map((r) => r.textContent), error: text('#acc-pl-show + .action-error') };
await waitFor(() => $('#acc-pl .chart canvas'), 'the chart');
await probe.shot('accounting-pl');

// An invoice, and its checkout session from the payment service with the
// key saved as a skill credential.
probe.print({ saved: await probe.invoke('save_skill_cred', { key: 'PAYMENTS_API_KEY', value: 'pk_test_page_1' }) });
$('[data-tab="invoices"]').click();
await waitFor(() => $('#acc-invoice-form'), 'the invoice form');
setValue('#acc-invoice-form-customerName', 'Acme');
setValue('#acc-invoice-form-customerEmail', 'ap@acme.example');
setValue('#acc-invoice-form-description', 'Consulting');
setValue('#acc-invoice-form-quantity', '3');
setValue('#acc-invoice-form-unitPrice', '150.05');
$('#acc-invoice-form-submit').click();
await waitFor(() => $$('#acc-invoices li').some((li) => /Acme/.test(li.textContent)), 'the invoice', 120000);
const invoice = $$('#acc-invoices li').find((li) => /Acme/.test(li.textContent));
const shown = invoice.querySelector('.row').textContent;
[...invoice.querySelectorAll('button')].find((b) => b.textContent === 'Checkout link').click();
await waitFor(() => invoice.querySelector('.checkout-link') || invoice.querySelector('.action-error').textContent, 'the checkout link', 60000);
const link = invoice.querySelector('.checkout-link');
await probe.shot('accounting-invoices');
probe.print({ pages, posted, row, total, pl, shown, checkout: link ? link.getAttribute('href') : invoice.querySelector('.action-error').textContent });
)JS",
                        options);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    // The save answers with JSON null, which compares equal to nullptr. It is printed in an object
    // of its own, ahead of the main results, and so needs its own lookup.
    EXPECT_EQ(run.last_with("saved")["saved"], nullptr);
    const Json out = run.last_with("pages");
    ASSERT_TRUE(out.is_object()) << run.out << run.err;
    // The first page plus three clicks on the next button.
    ASSERT_EQ(out["pages"].size(), 4u);
    // The bar is the script's own separator between the first row and the pager's text, so the
    // match ties the range to the start of the pager's text.
    EXPECT_NE(out["pages"][0].get<std::string>().find("| 1–50 of 10000"), std::string::npos)
        << out["pages"];
    EXPECT_NE(out["pages"][1].get<std::string>().find("| 51–100 of 10000"), std::string::npos)
        << out["pages"];
    // With 50 rows a page, the entry at index 3 is the fourth page: it starts at 3 × 50 + 1 = 151
    // and ends at 200.
    EXPECT_NE(out["pages"][3].get<std::string>().find("| 151–200 of 10000"), std::string::npos)
        << out["pages"];
    EXPECT_EQ(out["posted"], "Saved.");
    // textContent joins the cells without spaces, hence the run-together text. The amount was
    // typed as -1,234.57, with its thousands comma, and is shown with the minus before the dollar
    // sign.
    EXPECT_NE(out["row"].get<std::string>().find(
                  "2026-03-14Toner and paper5100 Office expense-$1,234.57"),
              std::string::npos)
        << out["row"];
    // The ledger stood at 151–200 when the transaction was posted. The range shows that the list
    // went back to its first page, and the total has grown by exactly one.
    EXPECT_EQ(out["total"], "1–50 of 10001");
    EXPECT_EQ(out["pl"]["error"], "");
    // Only the first of January is fixed, so the check does not depend on which year the view
    // opens with.
    EXPECT_NE(out["pl"]["year"]["period"].get<std::string>().find("-01-01 to "), std::string::npos)
        << out["pl"];
    // With no income in March 2026, the net is 0.00 - 1,234.57 = -1,234.57. The posting is
    // negative in the ledger but counts as a positive expense.
    EXPECT_EQ(out["pl"]["income"], "$0.00");
    EXPECT_EQ(out["pl"]["expenses"], "$1,234.57");
    EXPECT_EQ(out["pl"]["net"], "-$1,234.57");
    // A single line is expected: account number, account name, type and amount, again joined
    // without spaces. A seeded transaction leaking into the period would add to it or change the
    // amount.
    EXPECT_EQ(out["pl"]["lines"], Json::array({"5100Office expenseexpense$1,234.57"}));
    // Three units at 150.05 make 450.15.
    EXPECT_NE(out["shown"].get<std::string>().find("$450.15"), std::string::npos) << out["shown"];
    // On failure this value holds the page's error text instead of a link, so the mismatch itself
    // tells what went wrong.
    EXPECT_EQ(out["checkout"], base + "/pay/cs_1");

    auto seen = testing::fetch_text(base + "/admin/requests");
    ASSERT_EQ(seen.exit_code, 0) << seen.err;
    const Json requests = Json::parse(seen.out);
    // Exactly one request: creating the invoice must not contact the service, and one click on the
    // link button must not ask twice.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/checkout-sessions");
    // The amount travels as a decimal string in dollars, not as a number of cents, and equals the
    // total shown on the invoice.
    EXPECT_EQ(requests[0]["body"]["amount"], "450.15");
    // Shows that the key saved as a skill credential is the one the request is signed in with.
    EXPECT_EQ(requests[0]["authorization"], "Bearer pk_test_page_1");
    // The key must not turn up in anything the run prints. Script prints added later have to keep
    // to this as well, which is why only the save's answer is printed above.
    EXPECT_EQ(run.out.find("pk_test_page_1"), std::string::npos);
}

// The three views share one window but not their records, and each part prints its own object.
// Demo data is reseeded first, so the board starts from known deals and its totals can be followed
// through both moves.
TEST(PageMoney, DealMovesAcrossTheBoardBudgetAndProductRecordsShow) {
    QV_NEED_DISPLAY();
    PageOptions options;
    options.timeout_seconds = 240;
    // One DataTransfer is passed through the five drag events, so what the page writes at
    // dragstart is still there at drop. Deals are followed by id: after each move the card is
    // looked up again in its new column, as the board may have drawn a new element. The sync state
    // is set by assigning the select's value, which fires no change event, so the page has to read
    // it when the button is clicked.
    auto run = run_page(R"JS(
await open('crm');
await waitFor(() => $('[data-tab="demo"]'), 'the CRM');
$('[data-tab="demo"]').click();
$$('.tab-panel button').find((b) => b.textContent === 'Reseed demo data').click();
await waitFor(() => $('[data-confirm="yes"]'), 'the confirmation');
$('[data-confirm="yes"]').click();
await waitFor(() => text('#crm-demo-said') === 'Demo data reseeded.', 'the demo records', 60000);
$('[data-tab="deals"]').click();
await waitFor(() => $('#crm-board [data-stage="lead"] .deal'), 'the board');
const before = text('#crm-pipeline-total');
// A real drag: the browser's own DataTransfer carries the deal's id.
const pilot = $('#crm-board [data-stage="lead"] .deal');
const pilotId = pilot.dataset.id;
const carry = new DataTransfer();
const fire = (type, node) => node.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: carry }));
fire('dragstart', pilot);
fire('dragenter', $('#crm-board [data-stage="qualified"]'));
fire('dragover', $('#crm-board [data-stage="qualified"]'));
fire('drop', $('#crm-board [data-stage="qualified"]'));
fire('dragend', pilot);
await waitFor(() => $(`#crm-board [data-stage="qualified"] [data-id="${pilotId}"]`), 'the dragged deal in its new stage');
const dragged = { said: text('#crm-board-said'), qualified: text('#crm-board [data-stage="qualified"] .stage-total') };
// The keyboard moves the proposal on twice: to negotiation, then won, which closes it.
const plan = $('#crm-board [data-stage="proposal"] .deal');
const planId = plan.dataset.id;
plan.focus();
plan.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
await waitFor(() => $(`#crm-board [data-stage="negotiation"] [data-id="${planId}"]`), 'negotiation');
$(`#crm-board [data-id="${planId}"]`).dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
await waitFor(() => $(`#crm-board [data-stage="won"] [data-id="${planId}"]`), 'won');
await waitFor(() => text('#crm-pipeline-total') !== before, 'the totals');
const after = text('#crm-pipeline-total');
await probe.shot('crm-board');
const stored = (await probe.invoke('crm_deals_list', { businessId: 'default' })).map((d) => d.title + ':' + d.stage).sort();
probe.print({ before, dragged, after, stored, focused: document.activeElement && document.activeElement.dataset.id === planId });

await open('home-budget');
await waitFor(() => $('#pf-budget-form'), 'the home budget');
setValue('#pf-budget-form-category', 'FOOD_AND_DRINK');
setValue('#pf-budget-form-monthlyLimit', '1,250.5');
$('#pf-budget-form-submit').click();
await waitFor(() => $$('#pf-budgets li').length === 1 && $$('#pf-snapshot-budgets li').length === 1, 'the budget', 60000);
const budget = { list: text('#pf-budgets li .row'), month: text('#pf-snapshot-budgets li') };
await probe.shot('home-budget');
probe.print({ budget });

await open('products');
await waitFor(() => $('#pl-event-form'), 'the products view');
setValue('#pl-event-form-event', 'launch');
setValue('#pl-event-form-product', 'Starter');
$('#pl-event-form-submit').click();
await waitFor(() => $$('#pl-events li').length === 1, 'the event', 60000);
const ev = $('#pl-events li');
ev.querySelector('select').value = 'synced';
[...ev.querySelectorAll('button')].find((b) => b.textContent === 'Set sync state').click();
await waitFor(() => /synced/.test(text('#pl-events .chip')), 'the sync state', 60000);
setValue('#pl-goal-form-metric', 'monthly_revenue');
setValue('#pl-goal-form-target', '5000');
$('#pl-goal-form-submit').click();
await waitFor(() => $$('#pl-goals li').length === 1, 'the goal', 60000);
await probe.shot('products');
probe.print({ products: { event: text('#pl-events li .row'), chip: text('#pl-events .chip'), goal: text('#pl-goals li') } });
)JS",
                        options);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const Json crm = run.last_with("before");
    ASSERT_TRUE(crm.is_object()) << run.out << run.err;
    // The demonstration deals: 12,000 in proposal and 2,500 in lead are open, 800 is won.
    EXPECT_EQ(crm["before"], "Open pipeline $14,500.00 in 2 deals; all deals $15,300.00.");
    EXPECT_EQ(crm["dragged"]["said"], "Sample & Co pilot moved to Qualified.");
    // The column held nothing before, so its total is the dragged deal alone.
    EXPECT_EQ(crm["dragged"]["qualified"], "1 · $2,500.00");
    // Winning the proposal takes its 12,000 out of the open pipeline: 14,500 - 12,000 = 2,500. The
    // dragged deal is still open in its new stage, and the total of all deals stays the same
    // because no amount changed.
    EXPECT_EQ(crm["after"], "Open pipeline $2,500.00 in 1 deal; all deals $15,300.00.");
    // The script sorts these strings, so the expected order is alphabetical whatever order the
    // core returns. Partner referral was already won in the demo data and is not touched.
    EXPECT_EQ(crm["stored"], Json::array({"Example Ltd yearly plan:won", "Partner referral:won",
                                          "Sample & Co pilot:qualified"}));
    // Focus is compared by the deal's id, not by element. After two moves by keyboard it must
    // still rest on the same deal, or a further arrow key would not reach it.
    EXPECT_EQ(crm["focused"], true);
    const Json budget = run.last_with("budget")["budget"];
    // The limit typed as 1,250.5 is read with its comma and shown with two decimals. The trailing
    // words are the labels of the row's two buttons.
    EXPECT_EQ(budget["list"], "Food and drink$1,250.50 a monthEditDelete");
    // The same limit seen from the month's snapshot; nothing was spent in this home, so the figure
    // starts at zero.
    EXPECT_NE(budget["month"].get<std::string>().find("$0.00 of $1,250.50"), std::string::npos)
        << budget;
    const Json products = run.last_with("products")["products"];
    EXPECT_NE(products["event"].get<std::string>().find("launchproduct: Starter"),
              std::string::npos)
        << products;
    EXPECT_EQ(products["chip"], "synced");
    // The target is shown as a plain number, without currency or separators, even though the
    // metric is named for revenue.
    EXPECT_NE(products["goal"].get<std::string>().find("monthly_revenuetarget 5000"),
              std::string::npos)
        << products;
}

}  // namespace
}  // namespace qv::gui_test
