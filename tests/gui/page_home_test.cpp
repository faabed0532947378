// Home, the top bar's assistant, settings and the bot team in the real
// window against the real core and bundle: every place the core's two
// navigation tables name lands on its view, sections expand, settings tabs
// save and read back, an agent answers through the fake model server, and a
// spoken "open accounting" ends on the accounting view.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "gui/page_probe.hpp"
#include "gui/shell_harness.hpp"
#include "home/home_navigation.hpp"
#include "platform/process.hpp"
#include "tools/support/fake_model_server.hpp"
#include "tools/support/speech_model.hpp"
#include "voice/spoken_router.hpp"

namespace qv::gui_test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The ids as the core itself knows them, never the page's registry.
struct CoreIds {
    // A null tab means that the event names no settings tab; the test then skips the tab check for
    // that entry.
    json views = json::array();     // {id, tab}
    // The script visits these in order and prints one result for each, so the two sizes can be
    // compared.
    json sections = json::array();  // ids
};

// Gathers the ids from both core tables into the two lists that the page script walks. Nothing
// removes duplicates: an id named by both tables is visited twice, which works because the script
// moves to another view before each event.
CoreIds core_ids() {
    CoreIds out;
    for (const auto& id : voice::navigation_view_ids())
        out.views.push_back({{"id", id}, {"tab", nullptr}});
    for (const auto& id : voice::navigation_section_ids()) out.sections.push_back(id);
    // This table mixes kinds. A section target joins the section list, and a target of another
    // kind is taken as a view.
    for (const auto& t : home::navigation_target_ids()) {
        if (t.kind == home::NavigationKind::section) {
            out.sections.push_back(t.id);
            continue;
        }
        // The resolver sends its settings target with the profile tab.
        out.views.push_back(
            {{"id", t.id}, {"tab", t.id == "core-settings" ? json("profile") : json(nullptr)}});
    }
    // The spoken router's other name for home.
    out.views.push_back({{"id", "command-center"}, {"tab", nullptr}});
    return out;
}

// The core's lists are pasted into the script as constants, so an id added to a core table is
// tested with no change here. For each view the script first opens another one, sends the core's
// event and waits until the wanted view reports ready; for each section it starts from crm and
// expects home with that section open.
TEST(PageHome, EveryIdOfTheCoresTablesLandsOnItsViewAndSectionsExpand) {
    QV_NEED_DISPLAY();
    const CoreIds ids = core_ids();
    // With an empty or badly shortened table the loops below would have little to check and still
    // pass, so a floor on the count comes first.
    ASSERT_GE(ids.views.size(), 40u);
    // Dumped JSON is also a valid JavaScript literal, so the lists need no further quoting and a
    // missing tab arrives as null.
    auto run = run_page("const VIEWS = " + ids.views.dump() +
                        ";\nconst SECTIONS = " + ids.sections.dump() + ";\n" +
                        R"JS(
const aliases = { 'command-center': 'command-center-radial' };
await waitFor(() => $('#main[data-view-ready]'), 'home');
const landed = [];
for (const { id, tab } of VIEWS) {
  const want = aliases[id] || id;
  // Away first, so every event is a real change of view.
  if (want !== 'diagnostics') await open('diagnostics');
  else await open('crm');
  await probe.emit('qv-navigate', { view: id, settingsTab: tab });
  await waitFor(() => $(`#main[data-view="${want}"][data-view-ready]`), 'view ' + id);
  landed.push({ id, view: $('#main').dataset.view, title: text('#view-title'), notice: !$('#view-notice').hidden,
                tab: tab ? ($('[role="tab"][aria-selected="true"]') || {}).dataset.tab : null });
}
probe.print({ landed });
const expanded = [];
for (const section of SECTIONS) {
  await open('crm');
  await probe.emit('qv-expand-section', { section });
  await waitFor(() => $(`#main[data-view="command-center-radial"][data-view-ready] #home-sections [data-section="${section}"]`), 'section ' + section);
  const box = $(`#home-sections [data-section="${section}"]`);
  expanded.push({ section, open: box.open, others: $$('#home-sections details[open]').length,
                  links: box.querySelectorAll('a[data-view-link]').length });
}
probe.print({ expanded });

// Push to talk needs the recogniser; this profile has no speech model, so
// the bar says why and stays off instead of claiming to listen.
await open('command-center-radial');
const before = text('#voice-state');
$('#voice-ptt').click();
await waitFor(() => text('#voice-error') !== '', 'the push-to-talk answer');
await probe.sleep(300);
probe.print({ ptt: { before, after: text('#voice-state'), pressed: $('#voice-ptt').getAttribute('aria-pressed'),
                     orb: $('#orb').getAttribute('src'), error: text('#voice-error') } });
await waitFor(() => !$$('.home-card .card-value').some((n) => n.textContent === '…'), 'the home cards');
await probe.shot('command-center-radial-home');
// The sentence goes with the next view.
await open('crm');
probe.print({ errorOnNextView: text('#voice-error') });
)JS");
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const auto landed = run.last_with("landed")["landed"];
    // The script adds one entry per view in the order given, and the loop below pairs landed[i]
    // with ids.views[i]. That pairing holds only when the sizes agree.
    ASSERT_EQ(landed.size(), ids.views.size()) << run.out;
    for (std::size_t i = 0; i < landed.size(); ++i) {
        const auto& l = landed[i];
        const std::string id = l["id"];
        // "command-center" is the one id that lands under another name; the script's aliases table
        // holds the same pair, and the two must be changed together.
        EXPECT_EQ(l["view"], id == "command-center" ? "command-center-radial" : id);
        // An unknown id also ends on home, with a notice. For ids that mean home the view alone
        // therefore cannot tell success from the fallback, and the hidden notice settles it.
        EXPECT_EQ(l["notice"], false) << id << " is not known to the page";
        EXPECT_NE(l["title"], "") << id;
        // The script reads the selected tab only where one was sent. For "core-settings" the event
        // carries "profile", and the tab marked as selected must then be "profile".
        if (!ids.views[i]["tab"].is_null()) {
            EXPECT_EQ(l["tab"], ids.views[i]["tab"]) << id;
        }
    }
    const auto expanded = run.last_with("expanded")["expanded"];
    ASSERT_EQ(expanded.size(), ids.sections.size()) << run.out;
    for (const auto& e : expanded) {
        EXPECT_EQ(e["open"], true) << e;
        // The count takes in the section just asked for, so 1 means that it is open and the rest
        // are closed.
        EXPECT_EQ(e["others"], 1) << e;
        // A section that opens with no link to a view in it would be an empty box.
        EXPECT_GT(e["links"], 0) << e;
    }
    const auto ptt = run.last_with("ptt")["ptt"];
    EXPECT_EQ(ptt["before"], "Voice off");
    // The script waits for the error, then another 300 ms, before it reads the state again, so a
    // late switch to listening would show here and in the button's pressed state.
    EXPECT_EQ(ptt["after"], "Voice off");
    EXPECT_EQ(ptt["pressed"], "false");
    EXPECT_EQ(ptt["orb"], "orb/AI_Orb3.png");
    // rfind with position 0 looks for the text at the very start and gives 0 on a match. What
    // follows the opening bracket is left out of the comparison and printed if the check fails.
    EXPECT_EQ(ptt["error"].get<std::string>().rfind(
                  "Failed to start voice: No Whisper model available — download failed and no "
                  "fallback on disk (",
                  0),
              0u)
        << ptt["error"];
    // Opening crm must clear the sentence that the push-to-talk click left in the bar.
    EXPECT_EQ(run.last_with("errorOnNextView")["errorOnNextView"], "");
}

// Each tab: a value saved through the page, the view left and opened again
// by the core's event, the value read back from the core.
TEST(PageHome, SettingsTabsSaveAndReadBack) {
    // One script walks through the tabs and gathers what it reads back in a single object. Its
    // helper "again" goes by way of crm, so the tab is built anew and a value seen there is not
    // just what was typed. Its helper "settled" waits for an outcome text other than "Saving…",
    // which a refusal also satisfies; the values compared below decide whether the save worked.
    QV_NEED_DISPLAY();
    // An update source: a Git folder with one change.
    const auto updates = testing::make_temp_dir("qv-updates-");
    // Git must succeed here, or the updates tab would have nothing to scan and fail for a reason
    // outside the page.
    ASSERT_EQ(testing::run_program({"git", "-C", updates.string(), "init", "-q"}).exit_code, 0);
    // The name and address are passed on the command line because a commit needs them and the
    // machine may have none set. --allow-empty makes a commit without a file, and its subject
    // "Faster start" is the text the scan must find.
    ASSERT_EQ(testing::run_program({"git", "-C", updates.string(), "-c",
                                    "user.email=t@example.test", "-c", "user.name=T", "commit",
                                    "-q", "--allow-empty", "-m", "Faster start"})
                  .exit_code,
              0);
    // Going through json puts quotes round the path and escapes what needs it, so the folder name
    // is a valid string in the script.
    auto run = run_page("const UPDATES = " + json(updates.string()).dump() + ";\n" + R"JS(
const out = {};
const submit = (s) => $(s).requestSubmit();
const again = async (tab) => { await open('crm'); await open('core-settings', tab); };
const settled = (s) => () => text(s) !== '' && text(s) !== 'Saving…';

await again('profile');
await waitFor(() => $('#profile-identity-submit') && !$('#profile-identity-submit').disabled, 'the profile form');
setValue('#profile-identity-aiName', 'Pim');
submit('#profile-identity');
await waitFor(settled('#profile-identity-outcome'), 'the profile save');
setValue('#profile-about', 'I run a tea shop.');
$('#profile-about-save').click();
await waitFor(settled('#profile-about-outcome'), 'the about save');
setValue('#profile-personality', 'Warm and brief.');
$('#profile-personality-save').click();
await waitFor(settled('#profile-personality-outcome'), 'the personality save');
await probe.shot('core-settings-profile');
await again('profile');
await waitFor(() => $('#profile-identity-aiName').value !== '' && $('#profile-about').value !== '', 'profile read back');
out.profile = { name: $('#profile-identity-aiName').value, about: $('#profile-about').value,
                personality: $('#profile-personality').value, address: location.hash };

await again('providers');
await waitFor(() => !$('#settings-save').disabled, 'the provider form');
setValue('#settings-provider', 'ollama');
setValue('#settings-model', 'llama-tiny');
$('#settings-form').requestSubmit();
await waitFor(() => text('#settings-outcome') !== '', 'the provider save');
await probe.shot('core-settings-providers');
await again('providers');
await waitFor(() => $('#settings-model').value !== '', 'providers read back');
out.providers = { provider: $('#settings-provider').value, model: $('#settings-model').value };

await again('voice');
await waitFor(() => !$('#voice-settings-submit').disabled && $('#voice-settings-voiceId').value !== '', 'the voice form');
setValue('#voice-settings-voiceSpeed', '1.5');
setValue('#voice-settings-wakeWord', 'Hey Pim');
submit('#voice-settings');
await waitFor(settled('#voice-settings-outcome'), 'the voice save');
out.voiceSaved = text('#voice-settings-outcome');
await probe.shot('core-settings-voice');
await again('voice');
await waitFor(() => $('#voice-settings-wakeWord').value !== '', 'voice read back');
out.voice = { speed: $('#voice-settings-voiceSpeed').value, wake: $('#voice-settings-wakeWord').value };

await again('memory');
setValue('#memory-model-skillEmbeddingModel', 'nomic-embed-text');
submit('#memory-model');
await waitFor(settled('#memory-model-outcome'), 'the memory save');
await waitFor(() => $$('#memory-health dt').length > 0, 'the memory health');
await probe.shot('core-settings-memory');
await again('memory');
await waitFor(() => $('#memory-model-skillEmbeddingModel').value !== '', 'memory read back');
out.memory = $('#memory-model-skillEmbeddingModel').value;

await again('skills');
setValue('#skills-cred-key', 'MAPS_KEY');
setValue('#skills-cred-value', 'maps-secret-value');
submit('#skills-cred');
await waitFor(settled('#skills-cred-outcome'), 'the credential save');
out.skillsSaved = text('#skills-cred-outcome');
await probe.shot('core-settings-skills');
await again('skills');
await waitFor(() => $$('#skills-cred-list code').length > 0 || text('#skills-cred-list + .hint') !== 'Loading…', 'credentials read back');
out.skills = { names: $$('#skills-cred-list code').map((n) => n.textContent), shown: document.body.innerHTML.includes('maps-secret-value') };

await again('security');
await waitFor(() => text('#security-pin-state') !== '', 'the PIN state');
out.pinBefore = text('#security-pin-state');
setValue('#security-pin-pin', '4711');
setValue('#security-pin-again', '4711');
submit('#security-pin');
await waitFor(settled('#security-pin-outcome'), 'the PIN save');
await probe.shot('core-settings-security');
await again('security');
await waitFor(() => text('#security-pin-state') !== '', 'PIN read back');
out.pinAfter = text('#security-pin-state');

await again('team');
await waitFor(() => text('#team-session') !== '' && text('#team-list + .hint') !== 'Loading…', 'the team tab');
out.team = { session: text('#team-session'), teams: text('#team-list + .hint') };
await probe.shot('core-settings-team');

await again('updates');
setValue('#updates-path', UPDATES);
$('#updates-scan').click();
await waitFor(() => $$('#updates-found li').length > 0 || text('#updates-scan + .action-error') !== '', 'the scan');
out.updates = { found: $$('#updates-found li').map((n) => n.textContent), error: text('#updates-scan + .action-error') };
await probe.shot('core-settings-updates');

await again('data');
// Backup and restore ask for a file in the desktop's own dialog, which a
// test cannot answer; the buttons are there.
out.backup = [text('#data-backup'), text('#data-restore')];
$('#data-reset').click();
await waitFor(() => $('dialog.confirm'), 'the reset question');
out.resetAsks = text('dialog.confirm h3');
await probe.shot('core-settings-data');
$('[data-confirm="no"]').click();
out.pinStill = await probe.invoke('has_pin', {});
probe.print({ result: out });
)JS");
    std::error_code ec;
    // Removed before the assertions, since a failing ASSERT returns from the test at once and
    // would leave the folder behind. The error_code form reports a failure without throwing.
    fs::remove_all(updates, ec);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const json out = run.last_with("result")["result"];
    // Stops with the run's output when no result object was printed; the lookups by name below
    // need an object.
    ASSERT_TRUE(out.is_object()) << run.out << run.err;
    // Compared as one object, so a failure prints the four values together. The address shows that
    // the open tab is part of the page's location.
    EXPECT_EQ(out["profile"], (json{{"name", "Pim"},
                                    {"about", "I run a tea shop."},
                                    {"personality", "Warm and brief."},
                                    {"address", "#/view/core-settings?tab=profile"}}));
    EXPECT_EQ(out["providers"], (json{{"provider", "ollama"}, {"model", "llama-tiny"}}));
    EXPECT_EQ(out["voiceSaved"], "Config saved successfully");
    // Form fields give their values as text, hence "1.5" in quotes and not the number 1.5.
    EXPECT_EQ(out["voice"], (json{{"speed", "1.5"}, {"wake", "Hey Pim"}}));
    EXPECT_EQ(out["memory"], "nomic-embed-text");
    // The list holds names of credentials. The outcome of the save is printed on a mismatch,
    // because the script accepts a refused save as settled and goes on.
    EXPECT_EQ(out["skills"]["names"], json::array({"MAPS_KEY"})) << out["skillsSaved"];
    EXPECT_EQ(out["skills"]["shown"], false) << "a stored value never reaches the page";
    // This run starts without a PIN, and the script reads the state before it sets one. Without
    // that first reading the later "A PIN is set." could not be credited to the save.
    EXPECT_EQ(out["pinBefore"], "No PIN is set.");
    EXPECT_EQ(out["pinAfter"], "A PIN is set.");
    EXPECT_NE(out["team"]["session"], "");
    // This sentence comes from the hint beside the team list, which the script reads once it has
    // stopped saying "Loading…".
    EXPECT_EQ(out["team"]["teams"], "This computer has joined no team yet.");
    // The one commit made above, by its subject. The error text of the scan is printed with it on
    // a mismatch.
    EXPECT_EQ(out["updates"]["found"], json::array({"Faster start"})) << out["updates"];
    // Just the labels are compared; the script does not press these two buttons.
    EXPECT_EQ(out["backup"], json::array({"Make a backup…", "Restore a backup…"}));
    EXPECT_EQ(out["resetAsks"], "Erase everything?");
    // The PIN saved earlier in the same script is the evidence: after the reset question is
    // answered with no, the core is asked directly whether it still has one.
    EXPECT_EQ(out["pinStill"], true) << "declining the reset keeps everything";
}

// The bot team's main job, then the vault with a stored key, in one run.
TEST(PageHome, AnAgentIsCreatedAndDispatchedAgainstTheFakeModelServer) {
    // The script goes from an empty roster to one agent, gives it a task and reads the answer both
    // from the result box and from the history. It then stores a provider key through the core,
    // looks at it in the vault and removes it there.
    QV_NEED_DISPLAY();
    testing::FakeModelServer server({"--delay-ms", "5"});
    // Checked before the run, because the address of the server goes into the program's
    // environment next.
    ASSERT_EQ(server.error(), "");
    PageOptions options;
    // The program learns of the fake server through its environment. The idle limit is 20000 ms,
    // that is 20 seconds.
    options.env = {{"QV_OLLAMA_BASE_URL", server.base_url()}, {"QV_LLM_IDLE_TIMEOUT_MS", "20000"}};
    // A fresh key each run: the session keyring outlives the test.
    const std::string key = "sk-vault-" + std::to_string(std::random_device{}());
    // The key is made of letters, hyphens and digits, so plain single quotes are enough to carry
    // it into the script.
    auto run = run_page("const KEY_TEXT = '" + key + "';\n" + R"JS(
await open('bot-agents');
await waitFor(() => text('#agents-list + .hint') !== 'Loading…', 'the roster');
const empty = text('#agents-list + .hint');
setValue('#agent-form-name', 'Scout');
setValue('#agent-form-title', 'Researcher');
setValue('#agent-form-provider', 'ollama');
setValue('#agent-form-model', 'fake-model');
setValue('#agent-form-persona', 'You find things out.');
$('#agent-form').requestSubmit();
await waitFor(() => $$('#agents-list li[data-agent]').length === 1, 'the new agent');
const created = { outcome: text('#agent-form-outcome'), selected: text('#agent-selected'), row: text('#agents-list li') };
setValue('#agent-task', 'hello team');
$('#agent-dispatch').click();
await waitFor(() => text('#agent-result') !== '' || text('#agent-dispatch + .action-error') !== '', 'the answer');
await waitFor(() => $$('#agent-history li .result').length > 0 || text('#agent-dispatch + .action-error') !== '', 'the history');
const dispatched = { result: text('#agent-result'), error: text('#agent-dispatch + .action-error'),
                     history: $$('#agent-history li .result').map((n) => n.textContent) };
await probe.shot('bot-agents-roster');
const stored = await probe.invoke('agent_list', {});

// The vault names a stored key and never shows it.
await probe.invoke('save_provider_key', { provider: 'openai', key: KEY_TEXT });
await open('security-vault');
await waitFor(() => $$('#vault-provider-keys li[data-key]').length === 1 && text('#vault-bridge') !== '' && text('#vault-tunnel') !== '', 'the vault');
const vault = { keys: $$('#vault-provider-keys strong').map((n) => n.textContent), pin: text('#vault-pin'),
                bridge: text('#vault-bridge'), tunnel: text('#vault-tunnel'), shown: document.body.innerHTML.includes(KEY_TEXT) };
await probe.shot('security-vault-keys');
$('#vault-provider-keys .action button').click();
await waitFor(() => $('dialog.confirm'), 'the question');
$('[data-confirm="yes"]').click();
await waitFor(() => $$('#vault-provider-keys li[data-key]').length === 0, 'the key to go');
vault.after = await probe.invoke('list_provider_keys', {});
probe.print({ result: { empty, created, dispatched, stored, vault } });
)JS",
                        options);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const json out = run.last_with("result")["result"];
    ASSERT_TRUE(out.is_object()) << run.out << run.err;
    EXPECT_EQ(out["empty"], "No agents yet: create the first one below.");
    EXPECT_EQ(out["created"]["outcome"], "Scout joined the team.");
    // The heading joins the name and the title typed into the form, so it shows that both fields
    // arrived and that the new agent is selected without a click.
    EXPECT_EQ(out["created"]["selected"], "Task for Scout, Researcher");
    EXPECT_EQ(out["dispatched"]["error"], "");
    // The fake model's reply repeats the task: "hello team" comes back as "Echo: hello team". The
    // waits in the script also end on an error text, which is why the error is checked first.
    EXPECT_EQ(out["dispatched"]["result"], "Echo: hello team");
    EXPECT_EQ(out["dispatched"]["history"], json::array({"Echo: hello team"}));
    // The core's own list is asked here and not the page. It must hold exactly one agent before
    // its first element is read.
    ASSERT_EQ(out["stored"].size(), 1u);
    EXPECT_EQ(out["stored"][0]["provider"], "ollama");
    EXPECT_EQ(out["stored"][0]["persona"], "You find things out.");
    // The key was stored under "openai" and the vault lists it by the provider's display name.
    EXPECT_EQ(out["vault"]["keys"], json::array({"OpenAI"}));
    EXPECT_EQ(out["vault"]["pin"], "No PIN is set.");
    // The program may have started its bridge (on the port the run gave it)
    // by the time the vault reads it.
    const std::string bridge = out["vault"]["bridge"].get<std::string>();
    // Either answer is right, depending on how far the bridge has come, and the port number after
    // the prefix is left open.
    EXPECT_TRUE(bridge == "Not running" || bridge.rfind("Running on port ", 0) == 0) << bridge;
    EXPECT_EQ(out["vault"]["tunnel"], "Not running");
    // The script searches the page's whole markup for the key's text while the key is listed.
    EXPECT_EQ(out["vault"]["shown"], false);
    // Read from the core after the removal was confirmed, so an entry that had merely vanished
    // from the list on screen would be noticed.
    EXPECT_EQ(out["vault"]["after"], json::array());
}

// A private sound server whose microphone is a FIFO this test writes into,
// as tests/voice_audio/with_pulse.sh sets one up.
class FifoMicrophone {
  public:
    // Writes the server's start script, starts the server and waits until it answers. A failed
    // start does not throw: it is left in error(), which the owner must check before
    // keep_talking().
    FifoMicrophone() : dir_(testing::make_temp_dir("qv-page-pulse-")) {
        fs::create_directories(dir_ / "run");
        fs::create_directories(dir_ / "home");
        // The server makes a socket for its clients, a sink without hardware for what is played
        // and a source that reads the FIFO. The source's format, 16-bit mono at 22050 samples a
        // second, must match what keep_talking() writes; a different rate would change the length
        // and pitch of the bursts.
        testing::write_file(
            dir_ / "server.pa",
            "load-module module-native-protocol-unix socket=" + (dir_ / "native").string() +
                " auth-anonymous=1\n"
                "load-module module-null-sink sink_name=speakers\n"
                "load-module module-pipe-source source_name=mic file=" +
                (dir_ / "mic.fifo").string() +
                " format=s16le rate=22050 channels=1\n"
                "set-default-source mic\n");
        platform::SpawnOptions o;
        o.program = "pulseaudio";
        // -n skips the default start script and -F names ours. Staying in the foreground keeps the
        // server a direct child, which the destructor can kill and wait for; an idle time of -1
        // stops it from leaving while nobody is connected.
        o.args = {"-n",
                  "-F",
                  (dir_ / "server.pa").string(),
                  "--daemonize=no",
                  "--exit-idle-time=-1",
                  "--use-pid-file=no",
                  "--log-target=file:" + (dir_ / "pulse.log").string()};
        o.env = platform::current_environment();
        // Its own home and runtime folders, and no session bus or display, keep this server apart
        // from a sound server of the desktop.
        platform::env_set(o.env, "HOME", (dir_ / "home").string());
        platform::env_set(o.env, "XDG_RUNTIME_DIR", (dir_ / "run").string());
        platform::env_unset(o.env, "DBUS_SESSION_BUS_ADDRESS");
        platform::env_unset(o.env, "DISPLAY");
        auto child = platform::spawn(o);
        if (!child) {
            error_ = child.error();
            return;
        }
        server_ = std::move(*child);
        // Up to 200 waits of 50 ms, so about 10 seconds besides the time the checks themselves
        // take. The loop ends at the first answer.
        for (int i = 0; i < 200 && !ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Asked once more, because the loop may have ended by its count. The server's log is read
        // now, since the destructor deletes it with the folder.
        if (!ready())
            error_ = "the sound server did not start: " + testing::read_file(dir_ / "pulse.log");
    }
    ~FifoMicrophone() {
        // The writer ends before its reader, so no write meets a closed pipe.
        stop_ = true;
        // The thread exists only if keep_talking() was called. Joining is needed, as destroying a
        // thread object that is still running ends the whole process.
        if (writer_.joinable()) writer_.join();
        if (server_.valid()) {
            (void)server_.kill();
            (void)server_.wait();
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Empty means that the server answered and the microphone can be used.
    const std::string& error() const { return error_; }
    std::string server() const { return "unix:" + (dir_ / "native").string(); }

    // Bursts of speech-level noise between silences, in real time, until
    // the server goes: each burst is one utterance for the recogniser.
    void keep_talking() {
        // The thread uses this object's members, so the object has to stay alive and in place
        // until the destructor joins it. Call this once: assigning over a running thread would end
        // the process.
        writer_ = std::thread([this] {
            // Writes never block: once nothing records, the server's source
            // idles and stops reading, and a full pipe would keep this thread
            // (and the test, which joins it) waiting for ever. A chunk the
            // pipe has no room for is dropped, as a live microphone's would be.
            const int mic = ::open((dir_ / "mic.fifo").c_str(), O_WRONLY | O_CLOEXEC);
            // Opening a FIFO for writing waits for a reader, which is wanted here. Non-blocking
            // mode is therefore set afterwards; asked for in the open itself, it would fail when
            // no reader was there yet.
            if (mic < 0) return;
            (void)::fcntl(mic, F_SETFL, ::fcntl(mic, F_GETFL) | O_NONBLOCK);
            // A fixed seed gives the same noise in each run.
            std::mt19937 gen(11);
            std::uniform_real_distribution<double> noise(-0.17, 0.17);  // RMS about 0.1
            // One chunk is 22050 / 50 = 441 samples, which is 20 ms of sound and matches the step
            // of the clock below.
            constexpr int kRate = 22050, kChunk = kRate / 50;
            std::vector<std::int16_t> chunk(kChunk);
            auto next = std::chrono::steady_clock::now();
            // The stop flag is looked at once per chunk, so the destructor waits for roughly one
            // 20 ms step. A full cycle is 135 chunks, or 2.7 seconds: 75 silent ones and then 60
            // loud ones.
            for (long n = 0; !stop_; ++n) {
                // 1.5 s of silence, then 1.2 s of noise.
                const bool loud = n % 135 >= 75;
                // The loudest sample is about 0.17 * 32767 = 5570, well inside 16 bits. Silence is
                // written as zeros and not skipped, so the stream keeps its pace.
                for (auto& v : chunk)
                    v = loud ? static_cast<std::int16_t>(noise(gen) * 32767.0) : 0;
                // A chunk is 441 * 2 = 882 bytes, less than the size up to which a pipe write is
                // all or nothing. A full pipe thus drops a whole chunk and cannot split a sample,
                // which would garble what follows. Errors other than a full pipe or an
                // interruption end the loop.
                if (::write(mic, chunk.data(), kChunk * 2) < 0 && errno != EAGAIN && errno != EINTR)
                    break;
                // The deadline moves on from the last deadline and not from the present time, so
                // small delays do not add up and the sound stays in real time.
                next += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(next);
            }
            ::close(mic);
        });
    }

  private:
    // pactl is pointed at this server's socket and exits with 0 only when a server answers there.
    bool ready() const {
        return testing::run_program({"pactl", "info"}, {{"PULSE_SERVER", server()}}).exit_code == 0;
    }
    fs::path dir_;
    std::string error_;
    platform::Child server_;
    std::thread writer_;
    // Atomic because the destructor sets it while the writer thread reads it.
    std::atomic<bool> stop_{false};
};

// The script itself does not open the accounting view; it switches the assistant on and waits for
// the view to appear. It starts to listen for transcripts before that click, so that the first one
// cannot slip by.
TEST(PageHome, SpokenOpenAccountingEndsOnTheAccountingView) {
    QV_NEED_DISPLAY();
    FifoMicrophone mic;
    // A failed server would leave the writer without a FIFO or a reader, so this comes before
    // keep_talking().
    ASSERT_EQ(mic.error(), "");
    mic.keep_talking();
    PageOptions options;
    // Sends the program's sound to the private server, so the test needs no microphone and leaves
    // the real one alone.
    options.env = {{"PULSE_SERVER", mic.server()}};
    // Puts a speech model into the run's home folder. The noise holds no words: the text given
    // here is what the recogniser is to make of a burst.
    options.prepare = [](const fs::path& home) {
        fs::create_directories(home / "Tovinreach" / "models");
        testing::write_speech_model(home / "Tovinreach" / "models" / "ggml-small.en.bin",
                                    {.text = " open accounting"});
    };
    auto run = run_page(R"JS(
await waitFor(() => $('#main[data-view="command-center-radial"][data-view-ready]'), 'home');
const heard = [];
probe.listen('voice-transcript', ({ payload }) => heard.push(payload));
$('#voice-toggle').click();
await waitFor(() => text('#voice-toggle') === 'Mute' || text('#voice-error') !== '', 'the assistant to start');
const started = { state: text('#voice-state'), error: text('#voice-error') };
await waitFor(() => $('#main[data-view="accounting"][data-view-ready]'), 'the accounting view');
await waitFor(() => text('#main .view').trim() !== '', 'the view to show something');
await probe.shot('accounting-by-voice');
probe.print({ result: { started, view: $('#main').dataset.view, title: text('#view-title'), heard } });
$('#voice-toggle').click();
await waitFor(() => text('#voice-state') === 'Voice off', 'the assistant to stop');
)JS",
                        options);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const json out = run.last_with("result")["result"];
    ASSERT_TRUE(out.is_object()) << run.out << run.err;
    // The script's wait ends either when the button reads "Mute" or when an error shows, so the
    // error has to be ruled out here.
    EXPECT_EQ(out["started"]["error"], "");
    EXPECT_EQ(out["view"], "accounting");
    EXPECT_EQ(out["title"], "Accounting");
    // Checked before the first element is read. The bursts go on, so there may be several
    // transcripts and just the first is compared.
    ASSERT_FALSE(out["heard"].empty());
    // The model's text begins with a space, and the transcript arrives without it.
    EXPECT_EQ(out["heard"][0], "open accounting");
}

}  // namespace
}  // namespace qv::gui_test
