// Choices the page offers instead of names to invent or JSON to type, in the
// real window against the real core and bundle, driven by pointer and key
// events: a trading wallet created by its name and picked for its limits,
// and an MCP server typed into its form that the reload then connects.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gui/page_probe.hpp"
#include "gui/shell_harness.hpp"

namespace qv::gui_test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A JavaScript string literal of `s`.
std::string js(const std::string& s) { return Json(s).dump(); }

// Clicks and typing helpers on top of the page helpers.
constexpr const char* kTyping = R"JS(
const focusBy = async (s) => {
  await clickAt(s);
  await waitFor(() => document.activeElement === $(s), 'focus on ' + s);
};
const typeInto = async (s, words) => {
  await focusBy(s);
  await probe.type(words);
  await waitFor(() => $(s).value === words, 'the typed ' + s);
};
)JS";

// Works in two stages: the form makes two wallets, then the first is picked again and one of its
// limits changed. `chosen` is read between the stages; the options, the wallets and both wallets'
// limits are collected at the end, so the checks cover both the page and the core.
TEST(PagePickers, AWalletIsCreatedByItsNameAndPickedForItsLimits) {
    QV_NEED_DISPLAY();
    PageOptions options;
    options.timeout_seconds = 180;
    // The typing helpers go in front of the body because run_page adds just kPageHelpers, whose
    // clickAt, waitFor and $ they call.
    auto run = run_page(std::string(kTyping) + R"JS(
await open('accounting');
await clickAt('[data-tab="trading"]');
await waitFor(() => $('#acc-wallet-form-name') && text('#acc-wallets + .hint') === 'No wallets yet.', 'the trading tab');
const fields = $$('#acc-wallet-form input').map((i) => i.id);
await typeInto('#acc-wallet-form-name', 'Main exchange');
await clickAt('#acc-wallet-form-submit');
await waitFor(() => text('#acc-wallet-form-outcome') === 'Main exchange created and chosen under Wallet.', 'the first wallet');
await typeInto('#acc-wallet-form-name', 'Savings');
await clickAt('#acc-wallet-form-submit');
await waitFor(() => text('#acc-wallet-form-outcome') === 'Savings created and chosen under Wallet.', 'the second wallet');
const chosen = $('#acc-wallet').selectedOptions[0].textContent;
// Back to the first: the label puts the focus on the list, the arrow key moves the choice.
const label = $('#acc-wallet').closest('label');
const box = label.getBoundingClientRect();
await probe.click(box.left + 4, box.top + 8);
await waitFor(() => document.activeElement === $('#acc-wallet'), 'the wallet list focused');
await probe.key('Up');
await waitFor(() => $('#acc-wallet').value === 'main-exchange' && $('#acc-limits-form-submit'), 'the first wallet picked');
await waitFor(() => $('#acc-limits-form-maxTradeSizeUsd').value === '100', 'its limits');
await focusBy('#acc-limits-form-maxTradeSizeUsd');
await probe.key('End');
for (let i = 0; i < 3; i++) await probe.key('BackSpace');
await probe.type('40');
await waitFor(() => $('#acc-limits-form-maxTradeSizeUsd').value === '40', 'the typed limit');
await clickAt('#acc-limits-form-submit');
await waitFor(() => text('#acc-limits-form-outcome') === 'Saved.', 'the limits saved');
await probe.shot('accounting-wallet-pick');
probe.print({
  fields, chosen, options: $$('#acc-wallet option').map((o) => o.textContent),
  wallets: await probe.invoke('load_wallets', {}),
  limits: await probe.invoke('get_trading_limits', { walletId: 'main-exchange' }),
  others: await probe.invoke('get_trading_limits', { walletId: 'savings' }),
});
)JS",
                        options);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const Json r = run.last_with("wallets");
    // A null here means the closing print was not reached. Stopping matters, since indexing a
    // const Json with a missing key is undefined.
    ASSERT_TRUE(r.is_object()) << run.out << run.err;
    // Holds the id of each input in the form, so a second one would fail the comparison.
    EXPECT_EQ(r["fields"], Json::array({"acc-wallet-form-name"})) << "no wallet id to invent";
    EXPECT_EQ(r["chosen"], "Savings");
    // Savings is second in the list, so one Up from it lands on Main exchange.
    EXPECT_EQ(r["options"], Json::array({"Main exchange", "Savings"}));
    // Each id follows from the typed name, as in 'Main exchange' to main-exchange. Equality
    // ignores key order within an object but not the order of the wallets.
    EXPECT_EQ(r["wallets"], Json::parse(R"([{"id":"main-exchange","name":"Main exchange","type":"trade"},
                                             {"id":"savings","name":"Savings","type":"trade"}])"));
    // The field starts at 100, so End and three BackSpace presses empty it before 40 is typed;
    // with two presses it would read 140. The number checked comes from get_trading_limits, not
    // from the field.
    EXPECT_EQ(r["limits"]["maxTradeSizeUsd"], 40);
    EXPECT_EQ(r["others"]["maxTradeSizeUsd"], 100.0) << "the other wallet keeps the defaults";
}

// The script fills one card, saves, reloads the servers and waits until the row says connected or
// failed. Accepting failed ends the wait early and leaves the verdict to the checks below. `mark`
// tags the card's fields with data-probe so that typeInto, which takes selectors, can find them.
TEST(PagePickers, AnMcpServerTypedIntoItsFormStartsWithItsArgumentsAndEnvironment) {
    QV_NEED_DISPLAY();
    // Kept apart from the page's home, which run_window_probe deletes before run_page returns; a
    // file written there would be gone before it could be read.
    const auto work = testing::make_temp_dir("qv-page-mcp-");
    const std::string server = std::string(QV_SOURCE_DIR) + "/bundle/test/mcp-servers.js";
    const std::string seen = (work / "env.json").string();
    PageOptions options;
    // The wait for the reloaded server may take 90 seconds by itself, on top of the steps before
    // it.
    options.timeout_seconds = 180;
    // js() turns both paths into quoted literals, and the Return presses between them put each
    // argument on a line of its own: the server script, env, then the file to write.
    auto run = run_page(std::string(kTyping) + R"JS(
await open('plugins', 'mcp');
await clickAt('#plugins-tabs-tab-mcp');
await waitFor(() => text('#mcp-forms-empty') === 'No MCP servers yet.' && $('#mcp-status p'), 'the MCP tab');
await clickAt('#mcp-forms-add');
await waitFor(() => document.activeElement && document.activeElement.classList.contains('mcp-name'), 'the new card, its name focused');
const card = $('.mcp-server');
await probe.type('notes');
await waitFor(() => card.querySelector('.mcp-name').value === 'notes', 'the typed name');
const mark = (cls) => { card.querySelector(cls).dataset.probe = cls.slice(1); return `[data-probe="${cls.slice(1)}"]`; };
await typeInto(mark('.mcp-command'), 'node');
await focusBy(mark('.mcp-args'));
await probe.type()JS" + js(server) +
                            R"JS();
await probe.key('Return');
await probe.type('env');
await probe.key('Return');
await probe.type()JS" + js(seen) +
                            R"JS();
await typeInto(mark('.pair-name'), 'NOTES_DIR');
await typeInto(mark('.pair-value'), '/home/me/notes');
await probe.shot('plugins-mcp-form');
await clickAt('#mcp-form-save');
await waitFor(() => text('#mcp-outcome') === 'MCP servers saved', 'the saved servers');
await clickAt('#mcp-reload');
await waitFor(() => !$('#mcp-reload').disabled && /connected|failed/.test(text('[data-server="notes"]')), 'the reloaded server', 90000);
// The same list, folded away as JSON.
await clickAt('#mcp-json summary');
await waitFor(() => $('#mcp-json').open, 'the JSON fold open');
await probe.shot('plugins-mcp-json');
probe.print({
  legend: text('.mcp-server legend'), state: text('[data-server="notes"]'),
  stored: await probe.invoke('get_mcp_servers', {}), json: JSON.parse($('#mcp-servers').value),
});
)JS",
                        options);
    // Filled before the folder is removed and used after it. If the file was never written the
    // text stays empty, parses to a discarded value and fails the is_object check near the end.
    std::string env_text;
    {
        std::ifstream in(seen);
        std::stringstream all;
        all << in.rdbuf();
        env_text = all.str();
    }
    // Cleaning up comes before the first ASSERT, which would leave the test at once and the folder
    // behind; with an error code, a failed removal does not throw.
    std::error_code ec;
    fs::remove_all(work, ec);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const Json r = run.last_with("stored");
    ASSERT_TRUE(r.is_object()) << run.out << run.err;
    const Json want = Json::array({{{"id", "notes"},
                                    {"command", "node"},
                                    {"args", {server, "env", seen}},
                                    {"env", {{"NOTES_DIR", "/home/me/notes"}}}}});
    EXPECT_EQ(r["stored"], want);
    // Read from the text inside the JSON fold, so the form and the JSON view must describe the
    // same list.
    EXPECT_EQ(r["json"], want);
    EXPECT_EQ(r["legend"], "notes");
    EXPECT_NE(r["state"].get<std::string>().find("connected"), std::string::npos) << r["state"];
    EXPECT_NE(r["state"].get<std::string>().find("env_tool"), std::string::npos) << r["state"];
    const Json env = Json::parse(env_text, nullptr, false);
    ASSERT_TRUE(env.is_object()) << "the server wrote no environment: " << env_text;
    // A missing variable falls back to an empty string and fails as a mismatch. A match shows that
    // the pair typed in the form reached the server's process.
    EXPECT_EQ(env.value("NOTES_DIR", ""), "/home/me/notes");
}

}  // namespace
}  // namespace qv::gui_test
