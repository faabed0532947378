// The settings form of the main page (the providers tab of the Settings
// view), in the real window against the real bundle: provider, model, name
// and personality saved through save_config, a provider key stored in the
// credential store, a chat on home answered with it by the fake model
// server, and the key never sent back to the page.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "app/command.hpp"
#include "backend/backend_fixtures.hpp"
#include "gui/shell_harness.hpp"
#include "tools/support/fake_model_server.hpp"
#include "tools/support/test_env.hpp"

namespace qv::gui_test {
namespace {
namespace fs = std::filesystem;

// Helpers of both page scripts.
constexpr const char* kPagePrelude = R"JS(
const $ = (s) => document.querySelector(s);
const text = (s) => ($(s) ? $(s).textContent : '');
const waitFor = async (test, what) => {
  for (let i = 0; i < 1200; i++) {
    if (test()) return;
    await probe.sleep(50);
  }
  throw new Error('timed out waiting for ' + what + '; settings: ' + text('#settings-outcome') +
                  ' / ' + text('#settings-key-outcome') + '; chat: ' + text('#chat-error'));
};
const setValue = (s, v) => {
  $(s).value = v;
  $(s).dispatchEvent(new Event('change', { bubbles: true }));
};
const formReady = () => $('#settings-save') && (!$('#settings-save').disabled || text('#settings-outcome') !== '');
// Settings is a link in the top bar; home holds the chat.
const go = async (link, view) => {
  $(link).click();
  await waitFor(() => $(`#main[data-view="${view}"][data-view-ready]`), 'the view ' + view);
};
const toSettings = async () => { await go('#settings-link', 'core-settings'); await waitFor(formReady, 'the form to load'); };
const toHome = () => go('#nav a.nav-home', 'command-center-radial');
await waitFor(() => $('#chat-agent') && text('#chat-agent') !== '', 'the page to start');
)JS";

// The key comes from the test as KEY_TEXT, typed into the form only.
constexpr const char* kFullRoundScript = R"JS(
const out = {};
out.hiddenAtStart = !$('#settings-form');
await toSettings();
out.open = { view: $('#main').dataset.view, tab: $('[role="tab"][aria-selected="true"]').dataset.tab,
             current: $('#nav a[data-view-link="core-settings"]').getAttribute('aria-current') };
out.loaded = { provider: $('#settings-provider').value, outcome: text('#settings-outcome') };

setValue('#settings-provider', 'openai');
setValue('#settings-model', 'fake-model');
setValue('#settings-ai-name', 'Pim');
setValue('#settings-ai-personality', 'Answer briefly.');
$('#settings-form').requestSubmit();
await waitFor(() => text('#settings-outcome') !== '', 'the save');
out.saved = text('#settings-outcome');
out.keyBefore = text('#settings-key-state');
await toHome();
out.agentLine = text('#chat-agent');

// A chat before any key is stored is refused with a sentence naming the form.
const create = async (button, name, select) => {
  $('#chat-new-name').value = name;
  $(button).click();
  await waitFor(() => $(select).selectedOptions[0] && $(select).selectedOptions[0].textContent === name, name);
};
await create('#chat-new-project', 'Demo', '#chat-project');
await create('#chat-new-topic', 'General', '#chat-topic');
await waitFor(() => !$('#chat-send').disabled, 'the chat to be ready');
$('#chat-input').value = 'hello with a key';
$('#chat-send').click();
await waitFor(() => text('#chat-error') !== '', 'the missing-key error');
out.withoutKey = { error: text('#chat-error'), input: $('#chat-input').value };

await toSettings();
// An empty key is refused by the form itself.
$('#settings-key-form').requestSubmit();
out.emptyKey = text('#settings-key-outcome');

setValue('#settings-key', KEY_TEXT);
$('#settings-key-form').requestSubmit();
await waitFor(() => text('#settings-key-state').startsWith('A key'), 'the key to be stored');
out.stored = { outcome: text('#settings-key-outcome'), state: text('#settings-key-state'),
               field: $('#settings-key').value, button: text('#settings-key-store'),
               option: $('#settings-provider').selectedOptions[0].textContent,
               removable: !$('#settings-key-remove').disabled };

await toHome();
$('#chat-send').click();
await waitFor(() => !$('.msg.assistant.streaming') && $('.msg.assistant'), 'the answer');
out.answer = [...document.querySelectorAll('.msg.assistant .text')].map((e) => e.textContent);
out.chatError = text('#chat-error');

await toSettings();
$('#settings-key-remove').click();
await waitFor(() => text('#settings-key-state').startsWith('No key'), 'the key to be removed');
out.removed = { outcome: text('#settings-key-outcome'), button: text('#settings-key-store'),
                removable: !$('#settings-key-remove').disabled,
                keys: await probe.invoke('list_provider_keys', {}) };

setValue('#settings-provider', 'ollama');
out.local = { state: text('#settings-key-state'), keyHidden: $('#settings-key').closest('.key-fields').hidden };

await toHome();
out.closed = { view: $('#main').dataset.view, shown: Boolean($('#settings-form')) };
probe.print({ result: out });
)JS";

// A config.json that cannot be read: the form says so and will not save.
constexpr const char* kUnreadableScript = R"JS(
await toSettings();
$('#settings-form').requestSubmit();
await probe.sleep(200);
probe.print({ result: { outcome: text('#settings-outcome'), saveDisabled: $('#settings-save').disabled } });
)JS";

// What one probe run leaves behind, copied into memory so that the tests can delete the home
// directory before they assert on it.
struct PageRun {
    int exit_code = -1;
    // Standard output followed by standard error, so a failed assertion shows whatever the page
    // script printed as well as the probe's own messages.
    std::string err;
    // Stays null when the script threw before its final print; is_object() on it tells a finished
    // run from one that stopped halfway.
    json result;
    std::vector<json> wire;  // what the core sent to the page
};

using Env = std::map<std::string, std::optional<std::string>>;

// Runs body in the window probe with home as the user's home directory. The prelude is put in
// front, so body can use its helpers and starts after the page has filled in #chat-agent. The
// script and the wire log are written inside home, which must therefore exist before the call and
// be removed only after it returns.
PageRun run_page(const fs::path& home, const std::string& body, const Env& extra_env) {
    const auto script = home / "page.js";
    testing::write_file(script, std::string(kPagePrelude) + body);
    const auto wire_log = home / "wire.jsonl";
    // HOME and the XDG directories point into the temporary directory, which keeps the run away
    // from the real user's settings; the tests look for .dravik/config.json under this same HOME.
    Env env{
        {"HOME", home.string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"NO_AT_BRIDGE", "1"},
        {"DRAVIK_STARTUP_DIAGNOSTICS", std::nullopt},
        {"QV_LLM_IDLE_TIMEOUT_MS", "20000"},
        {"LSAN_OPTIONS", (std::string("suppressions=") + QV_LSAN_SUPPRESSIONS)}};
    // Applied last, so a caller can replace a default above as well as add a variable.
    for (const auto& [name, value] : extra_env) env[name] = value;
    auto r = testing::run_program({QV_WINDOW_PROBE, "--timeout", "120", "--wire-log",
                                   wire_log.string(), "--script", script.string()},
                                  env);
    PageRun run{r.exit_code, r.out + r.err, json(), {}};
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // With exceptions off, a line that is not JSON comes back as a discarded value, for which
        // is_object() is false. Ordinary log lines on standard output are skipped this way, and if
        // several results are printed the last one wins.
        auto v = json::parse(line, nullptr, false);
        if (v.is_object() && v.contains("result")) run.result = v["result"];
    }
    std::ifstream wire(wire_log);
    // Unlike the output above, a malformed line here throws and fails the test. A log that cannot
    // be opened gives an empty list instead, which is why the first test also checks that the
    // expected replies were seen.
    for (std::string line; std::getline(wire, line);) run.wire.push_back(json::parse(line));
    return run;
}

// Looks up the commands the two scripts depend on, stopping at the first one missing; both tests
// skip on false instead of waiting for page states that could not come.
bool commands_registered() {
    for (const char* name : {"send_agent_message_stream", "startup_init", "save_config",
                             "get_config", "save_provider_key", "delete_provider_key",
                             "list_provider_keys"})
        if (!router::command_table().find(name)) return false;
    return true;
}

// Returns the server's request record as raw text. The caller parses it, and the server must still
// be running at that point.
std::string fake_requests(const testing::FakeModelServer& server) {
    auto r = testing::fetch_text(server.origin() + "/admin/requests");
    return r.out;
}

TEST(SettingsForm, StoresAKeyThatAnswersAChatAndNeverReachesThePage) {
    QV_NEED_DISPLAY();
    if (!commands_registered()) GTEST_SKIP() << "the settings or chat commands are not registered";
    // Started before the page because its address goes into the probe's environment, and kept in
    // the test's scope because its request record is fetched after the page has closed.
    testing::FakeModelServer server({"--delay-ms", "5"});
    ASSERT_EQ(server.error(), "");
    testing::BackendTree tree(testing::real_bundle_dir());

    // A fresh key each run: the session keyring outlives the test.
    std::mt19937_64 rng(std::random_device{}());
    // A fixed prefix and decimal digits: nothing in it needs escaping, so it fits inside the
    // quoted script literal below and a plain text search finds it in dumped JSON.
    const std::string key = "sk-form-" + std::to_string(rng());
    const auto home = testing::make_temp_dir("qv-settings-home-");
    auto run = run_page(home, "const KEY_TEXT = '" + key + "';\n" + kFullRoundScript,
                        {{"QV_OPENAI_BASE_URL", server.base_url()},
                         {"XDG_DATA_HOME", (home / ".local/share").string()}});
    // Read before the directory is removed. A file that was never written gives an empty string,
    // which the is_object() check further down turns into a failure.
    const std::string config_text = [&] {
        std::ifstream in(home / ".dravik" / "config.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    std::error_code ec;
    // Done ahead of the assertions, since a failing ASSERT returns from the test at once and would
    // leave the directory behind. The error code overload reports a failed removal without
    // throwing.
    fs::remove_all(home, ec);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_TRUE(run.result.is_object()) << run.err;
    // The script prints its result once, at its very end, so a non-null result has passed through
    // all the steps. Reading a missing name through this const reference is not allowed, so a
    // field compared here must also be set in the script.
    const json& out = run.result;

    EXPECT_EQ(out["hiddenAtStart"], true);
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    EXPECT_EQ(out["open"], (json{{"view", "core-settings"}, {"tab", "providers"}, {"current", "page"}}));
    // No config.json yet: the form starts from the defaults without an error.
    EXPECT_EQ(out["loaded"], (json{{"provider", "anthropic"}, {"outcome", ""}}));
    EXPECT_EQ(out["saved"], "Config saved successfully");
    // The provider as the form names it.
    EXPECT_EQ(out["agentLine"], "Answers come from OpenAI · fake-model");
    EXPECT_EQ(out["keyBefore"], "No key is stored for OpenAI.");
    EXPECT_EQ(out["withoutKey"]["error"],
              "No API key is stored for OpenAI: add one in Settings (the Settings button at the "
              "top of the main window)");
    EXPECT_EQ(out["withoutKey"]["input"], "hello with a key") << "the message is given back";
    // The script reads this straight after submitting, with no wait, so the form has to refuse an
    // empty key synchronously.
    EXPECT_EQ(out["emptyKey"], "Type the key first");

    EXPECT_EQ(out["stored"], (json{{"outcome", "The key for OpenAI is stored"},
                                   {"state", "A key is stored for OpenAI."},
                                   {"field", ""},
                                   {"button", "Replace key"},
                                   {"option", "OpenAI (key stored)"},
                                   {"removable", true}}));
    // The script does not type the message a second time: after storing the key it goes home and
    // presses send. The echo therefore also shows that the refused text survived the visit to
    // Settings, and the single element that one answer was shown.
    EXPECT_EQ(out["answer"], json::array({"Echo: hello with a key"}));
    EXPECT_EQ(out["chatError"], "");
    // The whole key list must be empty, not just lack OpenAI.
    EXPECT_EQ(out["removed"], (json{{"outcome", "The key for OpenAI is removed"},
                                    {"button", "Store key"},
                                    {"removable", false},
                                    {"keys", json::array()}}));
    EXPECT_EQ(out["local"], (json{{"state", "The local model server needs no key."}, {"keyHidden", true}}));
    EXPECT_EQ(out["closed"], (json{{"view", "command-center-radial"}, {"shown", false}}));

    // What was saved, and what the model server was sent.
    auto config = json::parse(config_text, nullptr, false);
    ASSERT_TRUE(config.is_object()) << config_text;
    // The script later selects ollama to look at its key fields but does not submit the form
    // again, so the file must still name the provider saved first.
    EXPECT_EQ(config["llmProvider"], "openai");
    EXPECT_EQ(config["llmModel"], "fake-model");
    EXPECT_EQ(config["aiName"], "Pim");
    EXPECT_EQ(config["aiPersonality"], "Answer briefly.");
    EXPECT_EQ(config_text.find(key), std::string::npos) << "the key is not in config.json";
    auto requests = json::parse(fake_requests(server), nullptr, false);
    // Exactly one request, although send was pressed twice: the attempt without a key must be
    // refused before it reaches the model server.
    ASSERT_TRUE(requests.is_array() && requests.size() == 1) << requests;
    EXPECT_EQ(requests[0]["authorization"], "Bearer " + key);
    // Searches the dumped message list, so the test shows that the saved personality reaches the
    // model without fixing which message carries it.
    EXPECT_NE(requests[0]["messages"].dump().find("Answer briefly."), std::string::npos)
        << requests[0]["messages"];

    // Nothing the core sent to the page held the key: not a reply, not an event.
    std::set<std::string> replies, events;
    for (const auto& line : run.wire) {
        EXPECT_EQ(line.dump().find(key), std::string::npos) << line;
        if (line.contains("reply")) replies.insert(line["reply"].get<std::string>());
        if (line.contains("event")) events.insert(line["event"].get<std::string>());
    }
    // The search above would pass on an empty log. Requiring these replies proves that the
    // commands handling the key, the settings and the chat were really recorded.
    for (const char* name : {"get_config", "save_config", "save_provider_key", "list_provider_keys",
                             "delete_provider_key", "send_agent_message_stream"})
        EXPECT_TRUE(replies.count(name)) << name << " was not seen on the wire";
    // Shows that the answer arrived as streamed events, so the search for the key covered those as
    // well.
    EXPECT_TRUE(events.count("agent-stream-token"));
}

TEST(SettingsForm, ShowsASettingsFileItCannotReadAndDoesNotOverwriteIt) {
    QV_NEED_DISPLAY();
    if (!commands_registered()) GTEST_SKIP() << "the settings or chat commands are not registered";
    testing::BackendTree tree(testing::real_bundle_dir());
    const auto home = testing::make_temp_dir("qv-settings-home-");
    // Cut off after the first member: the provider can still be made out by eye, but the text as a
    // whole is not valid JSON.
    const std::string broken = "{\"llmProvider\": \"openai\",";
    testing::write_file(home / ".dravik" / "config.json", broken);
    // No model server is needed, as this script sends no chat. It gets past the wait for the form
    // because formReady accepts a disabled save button once an outcome text is shown.
    auto run = run_page(home, kUnreadableScript,
                        {{"XDG_DATA_HOME", (home / ".local/share").string()}});
    std::ifstream in(home / ".dravik" / "config.json");
    const std::string after(std::istreambuf_iterator<char>(in), {});
    std::error_code ec;
    fs::remove_all(home, ec);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string outcome = run.result.value("outcome", "");
    // rfind with position 0 can match only at the start, so this is a prefix test; the parser's
    // own message after it is left open.
    EXPECT_EQ(outcome.rfind("Settings could not be read: Failed to parse config: ", 0), 0u)
        << outcome;
    EXPECT_EQ(run.result["saveDisabled"], true);
    // The script calls requestSubmit(), which fires the submit event even while the save button is
    // disabled, then pauses before printing. The unchanged text thus shows that the submit path
    // itself writes nothing, not merely that the button is greyed out.
    EXPECT_EQ(after, broken);
}

}  // namespace
}  // namespace qv::gui_test
