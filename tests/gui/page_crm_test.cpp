// The CRM in the real window against the real core and bundle, driven by
// real key and pointer events on an X server of the test's own: contacts
// typed under the active business are still there after a restart, a deal
// made for a contact shows on the contact and opens it, and an invoice's
// customer is picked from the CRM's contacts.
#include <gtest/gtest.h>

#include "gui/page_probe.hpp"
#include "gui/private_display.hpp"
#include "gui/shell_harness.hpp"

namespace qv::gui_test {
namespace {

using Json = nlohmann::json;

// Runs from the top in each start of the app, and `probe.run` picks the half: 0 builds the data
// and prints what the pages showed, then asks for a restart; the later start only reads and
// prints. Each step waits for its effect before the next key or click, since input goes to
// whatever holds the focus. The selects are driven by Tab and Down: a wait for two options means
// one entry besides Ada, so a single Down reaches her. The long sleep after the restart call keeps
// the first half from ending while the app is being replaced.
constexpr const char* kScript = R"JS(
// Clicks a field, waits until it has the keys, and types into it.
const typeInto = async (s, words) => {
  await probe.clickOn(s);
  await waitFor(() => document.activeElement === $(s), 'the keys in ' + s);
  await probe.type(words);
  await waitFor(() => $(s).value === words, 'the typed ' + s);
};
// Picks an option of a closed select by the keyboard: focus from the field
// before it, then Down until the option with `label` is chosen.
const pickWithKeys = async (before, s, label) => {
  await probe.clickOn(before);
  await waitFor(() => document.activeElement === $(before), 'the keys in ' + before);
  await probe.key('Tab');
  await waitFor(() => document.activeElement === $(s), 'the keys in ' + s);
  for (let i = 0; i < 10 && !($(s).selectedOptions[0] && $(s).selectedOptions[0].textContent === label); i++) await probe.key('Down');
  await waitFor(() => $(s).selectedOptions[0].textContent === label, label + ' chosen in ' + s);
};
const button = (scope, label) => {
  const b = [...$(scope).querySelectorAll('button')].find((x) => x.textContent === label);
  if (!b) throw new Error('no button ' + label + ' in ' + scope);
  b.dataset.probe = label;
  return `${scope} [data-probe="${label}"]`;
};

if (probe.run === 0) {
  await open('build-a-business');
  await waitFor(() => $$('#bb-businesses .biz').length > 0, 'the business list');
  await typeInto('#bb-new-name', 'Corner Bakery');
  await probe.clickOn('#bb-new-submit');
  await waitFor(() => text('#bb-businesses .biz.active .business-name') === 'Corner Bakery', 'the new business, active');

  await open('crm');
  await waitFor(() => $('#crm-contact-form-name'), 'the contacts');
  const opened = $('#crm-business').selectedOptions[0].textContent;
  await typeInto('#crm-contact-form-name', 'Ada Baker');
  await typeInto('#crm-contact-form-email', 'ada@bakery.example');
  await probe.clickOn('#crm-contact-form-submit');
  await waitFor(() => $$('#crm-contacts .contact').length === 1, 'the new contact');

  await probe.clickOn('#crm-tabs-tab-deals');
  await waitFor(() => $$('#crm-deal-form-contactId option').length === 2, 'the contacts in the deal form');
  await typeInto('#crm-deal-form-title', 'Bread for a year');
  await typeInto('#crm-deal-form-value', '1200');
  await pickWithKeys('#crm-deal-form-value', '#crm-deal-form-stage', 'Proposal');
  await probe.key('Tab');
  await waitFor(() => document.activeElement === $('#crm-deal-form-contactId'), 'the contact field');
  await probe.key('Down');
  await waitFor(() => $('#crm-deal-form-contactId').selectedOptions[0].textContent === 'Ada Baker', 'Ada chosen');
  await probe.clickOn('#crm-deal-form-submit');
  await waitFor(() => $('#crm-board [data-stage="proposal"] .deal .deal-contact'), 'the deal with its contact');
  const card = text('#crm-board [data-stage="proposal"] .deal .deal-contact');
  await probe.shot('crm-deal-for-a-contact');
  await probe.clickOn('#crm-board [data-stage="proposal"] .deal .deal-contact');
  await waitFor(() => $('#crm-contact-detail [data-contact]') && $$('#crm-contact-deals li').length === 1, 'the contact with its deal');
  const contactPage = { title: text('#crm-detail-title'), deals: $$('#crm-contact-deals li').map((n) => n.textContent) };
  await probe.shot('crm-contact-with-its-deal');

  await open('accounting', null);
  await probe.clickOn('#acc-tabs-tab-invoices');
  await waitFor(() => $$('#acc-invoice-contact option').length === 2, 'the CRM contacts for the invoice');
  await probe.clickOn('#acc-invoice-form-customerName');
  await waitFor(() => document.activeElement === $('#acc-invoice-form-customerName'), 'the keys in the customer field');
  await probe.key('shift+Tab');
  await waitFor(() => document.activeElement === $('#acc-invoice-contact'), 'the keys in the CRM customer field');
  await probe.key('Down');
  await waitFor(() => $('#acc-invoice-form-customerName').value === 'Ada Baker', 'the customer from the CRM');
  await typeInto('#acc-invoice-form-description', 'Bread, January');
  await typeInto('#acc-invoice-form-unitPrice', '100');
  await probe.clickOn('#acc-invoice-form-submit');
  await waitFor(() => $$('#acc-invoices li.invoice').length === 1, 'the invoice');
  const invoice = text('#acc-invoices li.invoice .row');
  window.scrollTo(0, 0); $('#main').scrollTop = 0;
  $('#acc-invoices').scrollIntoView({ block: 'start' });
  await probe.sleep(200);
  await probe.shot('accounting-invoice-for-a-crm-contact');
  probe.print({ opened, card, contactPage, invoice });
  await probe.invoke('plugin:process|restart', {});
  await probe.sleep(60000);
} else {
  await open('crm');
  await waitFor(() => $$('#crm-contacts .contact').length > 0, 'the contacts after the restart');
  await probe.shot('crm-after-restart');
  probe.print({ restarted: probe.run, business: $('#crm-business').selectedOptions[0].textContent,
    topBar: $('#business-select').selectedOptions[0].textContent,
    contacts: $$('#crm-contacts .contact [data-field="name"]').map((n) => n.textContent) });
}
)JS";

// One `run_page` call spans both starts of the app, so the checks come afterwards, on the two
// objects the script printed. They are told apart by a key that only one of them has: "opened"
// before the restart, "restarted" after it.
TEST(PageCrm, ContactsDealsAndInvoicesOfTheActiveBusinessByRealInputOutliveARestart) {
    QV_NEED_DISPLAY();
    // Held in a local so that the display lasts until the test ends, through the restart as well.
    PrivateDisplay display;
    ASSERT_TRUE(display.ready()) << "Xvfb did not start";
    PageOptions options;
    // Has to cover both starts and every wait in the script, because the restart happens inside
    // the same call.
    options.timeout_seconds = 240;
    auto run = run_page(kScript, options);
    // A wait that runs out in the script should be reported here with its output, before any
    // missing value is looked up.
    ASSERT_EQ(run.code, 0) << run.out << run.err;

    // All four values are printed in one call, so an object with "opened" also carries the card,
    // the contact page and the invoice.
    const Json first = run.last_with("opened");
    ASSERT_TRUE(first.is_object()) << run.out << run.err;
    // Read before anything is typed into the CRM, and the script never touches its business
    // select, so the name can only follow from the business made active before.
    EXPECT_EQ(first["opened"], "Corner Bakery") << "the CRM opens on the active business";
    EXPECT_EQ(first["card"], "Ada Baker");
    EXPECT_EQ(first["contactPage"]["title"], "Ada Baker");
    // Stops the test on an empty list, because indexing a const array past its end is undefined.
    ASSERT_EQ(first["contactPage"]["deals"].size(), 1u);
    // `textContent` joins title, stage and value with nothing between them. The stage appears as
    // its lower-case key, not the label "Proposal" that was picked, and the typed 1200 comes back
    // formatted as money.
    EXPECT_EQ(first["contactPage"]["deals"][0], "Bread for a yearproposal$1,200.00");
    // The address was typed only into the CRM form, never in accounting, so finding it in the row
    // shows that the picked contact, and not just a name, reached the invoice. A search is enough
    // because the row holds other text too.
    EXPECT_NE(first["invoice"].get<std::string>().find("Ada Baker <ada@bakery.example>"),
              std::string::npos)
        << first["invoice"];

    // Missing if the app never came back, or came back without contacts, since the second half
    // waits for at least one before it prints.
    const Json after = run.last_with("restarted");
    ASSERT_TRUE(after.is_object()) << run.out << run.err;
    // The count starts at 0, so 1 means the app was started again exactly once.
    EXPECT_EQ(after["restarted"], 1);
    // Nothing is selected after the restart, so both the CRM's own select and the one in the top
    // bar must come up on the business by themselves.
    EXPECT_EQ(after["business"], "Corner Bakery");
    EXPECT_EQ(after["topBar"], "Corner Bakery");
    // Compares the whole list, so a lost, doubled or foreign contact fails; the script itself
    // waited only for more than none.
    EXPECT_EQ(after["contacts"], Json::array({"Ada Baker"}));
}

}  // namespace
}  // namespace qv::gui_test
