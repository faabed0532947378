// An outside service set up entirely from Settings → Connected services in
// the real window, with real pointer and key events against the real core
// and bundle: the e-mail marketing fake's address and key typed into its
// section (never a key's or a variable's name), the key shown only as
// stored, the connection tested there, then used from Marketing Production.
#include <gtest/gtest.h>

#include "gui/page_probe.hpp"
#include "gui/shell_harness.hpp"
#include "tools/support/node_fake.hpp"

namespace qv::gui_test {
namespace {

TEST(PageServices, EmailMarketingSetUpFromSettingsThenUsedFromItsView) {
    QV_NEED_DISPLAY();
    testing::NodeFake brevo(
        {std::string(QV_SOURCE_DIR) + "/tests/tools/fake_brevo_server.js", "--key", "svc-key-9f3a"},
        "fake e-mail marketing service");
    ASSERT_EQ(brevo.error(), "");
    PageOptions options;
    // Nothing of the service comes from the environment.
    options.env = {{"DRAVIK_BREVO_API_URL", std::nullopt}};
    auto run = run_page(R"JS(
const typeInto = async (s, words) => {
  await clickAt(s);
  await waitFor(() => document.activeElement === $(s), 'the focus in ' + s);
  await probe.type(words);
};
const base = )JS" + nlohmann::json(brevo.base_url() + "/v3").dump() + R"JS(;
await open('core-settings');
await clickAt('#settings-tabs [data-tab="services"]');
await waitFor(() => $('#service-email-marketing'), 'the services');
await clickAt('#service-email-marketing summary');
await waitFor(() => text('#svc-email-marketing-brevo_api_key-state') === '(not stored)', 'the key state');
const before = text('#service-email-marketing');
// Tested before it is set up: the sentence says where to set it up.
await clickAt('#svc-email-marketing-test');
await waitFor(() => /Connected services/.test(text('#service-email-marketing') || '') && $('#service-email-marketing a[href*="tab=services"]'), 'the sentence');
const untested = [...$$('#service-email-marketing .action-error, #service-email-marketing [role="alert"]')].map((n) => n.textContent).join(' ');
await typeInto('#svc-email-marketing-address', base);
await typeInto('#svc-email-marketing-brevo_api_key', 'svc-key-9f3a');
await clickAt('#svc-email-marketing-save');
await waitFor(() => text('#svc-email-marketing-brevo_api_key-state') === '(stored)', 'the key stored');
const keyField = $('#svc-email-marketing-brevo_api_key').value;
await clickAt('#svc-email-marketing-test');
await waitFor(() => /^Connected/.test(text('#svc-email-marketing-test-verdict') || ''), 'the test');
const verdict = text('#svc-email-marketing-test-verdict');
const leaked = document.documentElement.outerHTML.includes('svc-key-9f3a');
await probe.shot('settings-connected-services');

await open('marketing-production');
await clickAt('#mp-tabs [data-tab="email"]');
await waitFor(() => $('#mail-new-name'), 'the e-mail tab');
await typeInto('#mail-new-name', 'Spring letter');
await typeInto('#mail-new-subject', 'Seeds are in');
await typeInto('#mail-new-senderEmail', 'shop@example.com');
await typeInto('#mail-new-text', 'Twelve kits, two new.');
await clickAt('#mail-new-submit');
await waitFor(() => /^Made/.test(text('#mail-new-outcome') || ''), 'the campaign made');
const made = text('#mail-new-outcome');
await probe.shot('marketing-production-email-from-settings');
// The keyring is the whole run's: leave no key behind.
await probe.invoke('delete_skill_cred', { key: 'BREVO_API_KEY' });
probe.print({ before, untested, keyField, verdict, leaked, made });
)JS",
                        options);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    auto seen = run.last_with("made");
    ASSERT_TRUE(seen.is_object()) << run.out << run.err;
    const std::string before = seen["before"];
    EXPECT_EQ(before.find("BREVO"), std::string::npos) << before;
    EXPECT_NE(before.find("API key"), std::string::npos) << before;
    EXPECT_NE(seen["untested"].get<std::string>().find(
                  "E-mail marketing is not set up on this computer: it has no address for the "
                  "service; give it in Settings → Connected services → E-mail marketing"),
              std::string::npos)
        << seen["untested"];
    EXPECT_EQ(seen["keyField"], "") << "the key leaves the page once stored";
    EXPECT_EQ(seen["verdict"], "Connected: there is no list “Quorvel Users” yet.");
    EXPECT_EQ(seen["leaked"], false);
    // The fake answers only the key it was started with.
    EXPECT_EQ(seen["made"], "Made “Spring letter” (campaign 1, draft).");
}

}  // namespace
}  // namespace qv::gui_test
