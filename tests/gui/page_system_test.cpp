// The system views in the real window against the real core and bundle, the
// model server and the MCP server faked on loopback: each view does its main
// job through its own controls and keeps a screenshot.
#include <gtest/gtest.h>

#include "gui/page_probe.hpp"
#include "gui/shell_harness.hpp"
#include "tools/support/fake_model_server.hpp"

namespace qv::gui_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Page helpers of these tests, before each script: `tab(view, key)` opens a
// tab of a view and waits until that tab shows (the view may be open already).
constexpr const char* kTabHelper = R"JS(
const tab = async (view, key) => {
  await open(view, key);
  await waitFor(() => $(`#main[data-view="${view}"] [role=tab][data-tab="${key}"][aria-selected="true"]`), view + ' ' + key);
};
)JS";

// A JavaScript string literal of `s`.
std::string js(const std::string& s) {
    // Dumping a JSON string adds the quotes and escapes what is inside, so a path such as /tmp/a"b
    // becomes "/tmp/a\"b". Callers therefore put the result into a script without quotes of their
    // own. The text must be valid UTF-8, or the dump throws.
    return json(s).dump();
}

// The stand-in for the local model server, holding a download back after its
// first line until `gate` exists.
testing::FakeModelServer fake_engine(const fs::path& gate, const std::string& tags = "") {
    // The server gets the path of the gate whether or not the test uses it; a test that downloads
    // nothing can leave the file unmade.
    std::vector<std::pair<std::string, std::string>> env = {
        {"FAKE_OLLAMA_PULL_GATE", gate.string()}};
    // An empty `tags` leaves the variable unset instead of setting it to an empty body, so the
    // list of models is replaced only when a test gives one.
    if (!tags.empty()) env.emplace_back("FAKE_OLLAMA_TAGS_BODY", tags);
    return testing::FakeModelServer({}, {(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_ollama_server.js"), env});
}

// Puts the settings of one run into a PageOptions. The arguments are taken by value and moved in,
// so a caller can pass temporaries. A test whose own waits may add up to more than the default 120
// seconds has to pass a longer limit.
PageOptions options(std::map<std::string, std::optional<std::string>> env,
                    int timeout_seconds = 120, std::function<void(const fs::path&)> prepare = {},
                    std::string config_json = "") {
    PageOptions o;
    o.config_json = std::move(config_json);
    o.env = std::move(env);
    o.timeout_seconds = timeout_seconds;
    o.prepare = std::move(prepare);
    return o;
}

// Shows that the bar moves during a download, which a fast fake would finish before anyone could
// look. The server stops after its first line, the script reads and photographs that state, and
// then makes the gate file through the core to let the rest come. The observer is attached before
// the click, so the earliest change is recorded too.
TEST(PageSystem, DiagnosticsPullsAModelWithItsProgressBarMoving) {
    QV_NEED_DISPLAY();
    const auto work = testing::make_temp_dir("qv-page-diag-");
    // Just a path at this point. The file must not exist before the script writes it, or the
    // download would not be held; the new temporary folder sees to that.
    const auto gate = work / "gate";
    auto engine = fake_engine(gate);
    ASSERT_EQ(engine.error(), "");
    // The helper goes in front so that `tab` is defined in the same script that uses it. It is
    // made a std::string first because two plain literals held as pointers cannot be joined with
    // +.
    auto run = run_page(std::string(kTabHelper) + R"JS(
await waitFor(() => $('#main[data-view-ready]'), 'home');
await open('diagnostics');
await waitFor(() => $$('#command-list option').length > 0, 'the console');
await probe.shot('diagnostics-console');
await tab('diagnostics', 'hardware');
await waitFor(() => $('#diag-recommendation') && $('#diag-metrics .meter'), 'the survey and metrics');
await probe.shot('diagnostics-hardware');
await tab('diagnostics', 'models');
await waitFor(() => $('[data-model="qwen2.5"]'), 'the model list');
const installed = text('#diag-ollama-installed');
// Every value the bar takes, as it takes it.
const seen = [];
const bar = $('#diag-pull-progress progress');
new MutationObserver(() => seen.push(bar.hasAttribute('value') ? bar.value : null))
  .observe($('#diag-pull-progress'), { subtree: true, childList: true, characterData: true, attributes: true });
setValue('#diag-pull-model', 'qwen2.5');
$('#diag-pull').click();
await waitFor(() => /pulling manifest/.test(text('#diag-pull-progress')), 'the first progress line');
const first = { text: text('#diag-pull-progress'), hidden: $('#diag-pull-progress').hidden };
await probe.shot('diagnostics-pull-started');
await probe.invoke('fs_write_text_file', { path: )JS" +
                            js(gate.string()) + R"JS(, content: 'open' });
// The button is free again once the model list that follows has come.
await waitFor(() => text('#diag-pull-outcome') === 'Downloaded.' && !$('#diag-pull').disabled, 'the end of the download');
await probe.shot('diagnostics-pull-done');
const pulled = { last: text('#diag-pull-progress'), value: bar.value, busy: $('#diag-pull').disabled };
await tab('diagnostics', 'logs');
await waitFor(() => /app-ready/.test(text('#diag-log')), 'the program log');
await probe.shot('diagnostics-logs');
probe.print({ crash: text('#diag-crash'), installed, first, seen, ...pulled });
)JS",
                        options({{"QV_TEST_OLLAMA_PORT", std::to_string(engine.port())}}));
    // Cleaned up before the checks, because a failing ASSERT returns from the test at once. The
    // run is over by now, so the gate is no longer needed, and the error code keeps a failed
    // removal from throwing.
    std::error_code ec;
    fs::remove_all(work, ec);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    auto r = run.last_with("seen");
    ASSERT_TRUE(r.is_object()) << run.out << run.err;
    // The fake engine answers: the server runs.
    EXPECT_EQ(r["installed"], "Running");
    // Read while the server is still held at the gate, so this is the state in the middle of a
    // download and not a leftover of its end.
    EXPECT_EQ(r["first"]["hidden"], false);
    EXPECT_EQ(r["first"]["text"], "qwen2.5: pulling manifest");
    // Indeterminate first, then half way, then full: the bar moved.
    const auto seen = r["seen"];
    // Gives the position of the first entry equal to `v`, or the length of the list when there is
    // none. With seen = [null, null, 50, 100, 100] the answers are 0 for null, 2 for 50 and 3 for
    // 100. The observer may record a value several times; that does no harm, as only first
    // positions are compared.
    auto at = [&](const json& v) { return std::find(seen.begin(), seen.end(), v) - seen.begin(); };
    // The half-way value has to be present before positions are compared: an absent 50 would count
    // as the length of the list, and the next check would then accept it as coming after null. The
    // cast matches the signed type that subtracting iterators gives.
    ASSERT_LT(at(json(50)), static_cast<long>(seen.size())) << seen.dump();
    EXPECT_LT(at(json(nullptr)), at(json(50))) << seen.dump();
    EXPECT_LT(at(json(50)), at(json(100))) << seen.dump();
    // The comparisons above are about order; this one fixes where the bar ended, read from the
    // element itself after the outcome said the download was over.
    EXPECT_EQ(r["value"], 100);
    EXPECT_EQ(r["last"], "qwen2.5: done");
    // The script waited for the button to be free, and this reads it once more from the printed
    // state, taken after the screenshot.
    EXPECT_EQ(r["busy"], false);
    EXPECT_EQ(r["crash"], "No crash has been recorded.");
}

// Two skills are saved and a message is matched against them. The message "book me flights to
// Lisbon" shares "book" and "flights" with the travel skill and no word with the invoices one, so
// travel has to come first. The same run then saves and reloads an MCP server and visits the
// catalogue and the memory tab.
TEST(PageSystem, SkillsASavedSkillIsFoundByRetrievalAndAnMcpServerConnects) {
    QV_NEED_DISPLAY();
    const auto work = testing::make_temp_dir("qv-page-skills-");
    // Nothing is downloaded here, so the gate is never opened. What matters is the list of models:
    // it offers "words:latest", the name the script sets as the embedding model, there written
    // without its tag.
    auto engine = fake_engine(work / "gate", R"({"models":[{"name":"words:latest","size":1}]})");
    ASSERT_EQ(engine.error(), "");
    // A real MCP server from the bundle's node_modules, started with node and spoken to over its
    // standard input and output, so the connection in this test is a genuine one.
    const std::string everything =
        (std::string(QV_SOURCE_DIR) + "/bundle/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
    // The nested braces build an array with one object,
    // [{"args":[path,"stdio"],"command":"node","id":"everything"}]. It is dumped to text here and
    // passed through js() below, so it is encoded twice on purpose: the form field takes the JSON
    // as a string.
    const std::string servers =
        json::array({{{"id", "everything"}, {"command", "node"}, {"args", {everything, "stdio"}}}})
            .dump();
    // The reload of the servers alone may take up to 90 seconds, so this run is given 180 instead
    // of the default 120. Waits that could end in an error also watch the error text beside the
    // button, which ends them early and puts the reason in the result.
    auto run = run_page(std::string(kTabHelper) + R"JS(
await waitFor(() => $('#main[data-view-ready]'), 'home');
// The embedding model is a setting of the memory engine, set beforehand.
await probe.invoke('settings_kv_set', { key: 'skillEmbeddingModel', value: 'words' });
await open('plugins');
const save = async (name, content) => {
  setValue('#skill-form-name', name);
  setValue('#skill-form-content', content);
  $('#skill-form-submit').click();
  await waitFor(() => $(`[data-skill="${name}"]`), 'the skill ' + name);
};
await save('travel', '---\ndescription: Plan trips\n---\nBook flights and hotels.\n');
await save('invoices', '---\ndescription: Invoices\n---\nRead invoice totals.\n');
setValue('#skill-rag-message', 'book me flights to Lisbon');
$('#skill-rag-query').click();
await waitFor(() => $$('#skill-rag-hits [data-hit]').length > 0 || $('#skill-rag-query').parentNode.querySelector('.action-error').textContent, 'the retrieval');
const hits = $$('#skill-rag-hits .name').map((n) => n.textContent);
const ragError = $('#skill-rag-query').parentNode.querySelector('.action-error').textContent;
await probe.shot('plugins-skill-retrieval');
$('#plugins-tabs-tab-mcp').click();
await waitFor(() => $('#mcp-status p'), 'the MCP tab');
setValue('#mcp-servers', )JS" +
                            js(servers) + R"JS();
$('#mcp-save').click();
await waitFor(() => text('#mcp-outcome') === 'MCP servers saved', 'the saved servers');
$('#mcp-reload').click();
await waitFor(() => !$('#mcp-reload').disabled && /connected|failed/.test(text('[data-server="everything"]')), 'the reloaded servers', 90000);
await probe.shot('plugins-mcp');
$('#plugins-tabs-tab-catalogue').click();
await waitFor(() => $$('#plugins-catalog [data-plugin]').length > 0 || !/^(|Loading…)$/.test(text('#plugins-catalog + .hint')), 'the catalogue');
const catalogue = $$('#plugins-catalog [data-plugin]').length || text('#plugins-catalog + .hint');
await probe.shot('plugins-catalogue');
$('#plugins-tabs-tab-memory').click();
$('#memory-refresh').click();
await waitFor(() => /ealthy/.test(text('#memory-health')) && !$('#memory-refresh').disabled, 'the memory health');
const memory = text('#memory-health');
await probe.shot('plugins-memory-health');
probe.print({ catalogue, memory, skills: $$('#skills-list .name').map((n) => n.textContent), hits, ragError, mcp: text('[data-server="everything"]') });
)JS",
                        options({{"QV_TEST_OLLAMA_PORT", std::to_string(engine.port())}}, 180));
    std::error_code ec;
    fs::remove_all(work, ec);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    auto r = run.last_with("hits");
    ASSERT_TRUE(r.is_object()) << run.out << run.err;
    // The list is not in the order of saving: travel was saved first, yet invoices is expected
    // before it.
    EXPECT_EQ(r["skills"], json::array({"invoices", "travel"}));
    // The wait for the retrieval ends on a hit or on an error text. Checking the text first makes
    // a failure show the error and not merely an empty list of hits.
    EXPECT_EQ(r["ragError"], "");
    // An ASSERT, because the next line reads the first hit and there must be one.
    ASSERT_FALSE(r["hits"].empty());
    EXPECT_EQ(r["hits"][0], "travel");
    // The script stops waiting on either "connected" or "failed"; here only the first is accepted,
    // and the whole line of the server is printed otherwise.
    EXPECT_NE(r["mcp"].get<std::string>().find("connected"), std::string::npos) << r["mcp"];
    // The probe runs beside no catalogue folder: its entries, or the core's sentence.
    EXPECT_TRUE(r["catalogue"].is_number()
                    ? r["catalogue"].get<int>() > 0
                    : r["catalogue"] == "The bundled plugin catalog could not be found.")
        << r["catalogue"];
    // rfind with position 0 tests whether the text starts with "Healthy". A plain search would
    // also accept the word further on in some other sentence.
    EXPECT_EQ(r["memory"].get<std::string>().rfind("Healthy", 0), 0u) << r["memory"];
}

// Follows a job from its form to the audit log, then a heartbeat pass and a piece of work that
// needs approval. The script reads next_run_ms from the core and waits half a second past it
// before it asks for a pass, so the job is due by then. That minute, plus waits of up to 100 and
// 90 seconds, is why the limit is 240.
TEST(PageSystem, SchedulesAJobFiresAHeartbeatPassShowsAndTheAuditLogHasThem) {
    QV_NEED_DISPLAY();
    // The reply has the two-line form of a check that passed. The config given below names this
    // provider and a model, and the base URL points at this server, so the pass needs no real
    // model.
    testing::FakeModelServer model({"--reply", "STATUS: ok\nMESSAGE: all good"});
    ASSERT_EQ(model.error(), "");
    auto run = run_page(
        std::string(kTabHelper) + R"JS(
await waitFor(() => $('#main[data-view-ready]'), 'home');
await open('calendar');
setValue('#job-form-name', 'Minute note');
setValue('#job-form-schedule', 'every 1 minute');
setValue('#job-form-content', 'Say hello');
$('#job-form-submit').click();
await waitFor(() => $('[data-name="Minute note"]'), 'the new job');
const listed = text('[data-name="Minute note"]');
await probe.shot('calendar-job-created');
// Due in a minute: then the page asks for a pass (the scheduler's own may come first).
const [job] = await probe.invoke('get_scheduled_jobs', {});
while (Date.now() < job.next_run_ms + 500) await probe.sleep(500);
$('#jobs-tick').click();
await waitFor(() => $('#jobs-fired li'), 'the job firing', 100000);
await waitFor(() => /last: ok/.test(text('[data-name="Minute note"] .last-status')), 'the job status');
const fired = text('#jobs-fired');
await probe.shot('calendar-job-fired');
await tab('calendar', 'heartbeat');
await waitFor(() => $$('#heartbeat-checks li').length > 0, 'the checklist');
const checks = $$('#heartbeat-checks li').map((n) => n.textContent);
$('#heartbeat-init').click();
await waitFor(() => text('#heartbeat-outcome') === 'Heartbeat initialized', 'the bound folder');
$('#heartbeat-trigger').click();
await waitFor(() => text('#heartbeat-outcome') === 'Pass finished.' || $('#heartbeat-trigger').parentNode.querySelector('.action-error').textContent, 'the pass', 90000);
const pass = text('#heartbeat-last');
await probe.shot('calendar-heartbeat-pass');
await tab('calendar', 'operations');
await waitFor(() => $('[data-group="waitingForYou"]'), 'the operations');
setValue('#objective-form-title', 'Keep the books tidy');
$('#objective-form-submit').click();
await waitFor(() => $$('#ops-objectives [data-objective]').length === 1, 'the objective');
setValue('#work-form-title', 'Send the monthly summary');
$('#work-form-needsApproval').checked = true;
$('#work-form-submit').click();
await waitFor(() => $('[data-group="waitingForYou"] [data-work]'), 'the work waiting for approval');
await probe.shot('calendar-operations-waiting');
[...$$('[data-group="waitingForYou"] [data-work] button')].find((b) => b.textContent === 'Approve').click();
await waitFor(() => !$('[data-group="waitingForYou"] [data-work]'), 'the approval');
const approved = text('#ops-outcome');
await open('mission-logs');
await waitFor(() => $$('#audit-list .name').length > 0, 'the audit log');
await probe.shot('mission-logs-changes');
probe.print({ approved, listed, fired, checks, pass, audit: $$('#audit-list .name').map((n) => n.textContent) });
)JS",
        options(
            {{"QV_OLLAMA_BASE_URL", model.base_url()}, {"QV_LLM_IDLE_TIMEOUT_MS", "20000"}}, 240,
            [](const fs::path& home) {
                // The checklist for the heartbeat tab, with one item that is not ticked. The page
                // lists it as "on The disk has room", which is compared below.
                testing::write_file(home / "HEARTBEAT.md", "- [ ] The disk has room\n");
            },
            R"({"llmProvider":"ollama","llmModel":"fake-model"})"));
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    auto r = run.last_with("audit");
    ASSERT_TRUE(r.is_object()) << run.out << run.err;
    EXPECT_NE(r["listed"].get<std::string>().find("every 1 minute"), std::string::npos)
        << r["listed"];
    // It does not matter whether the button or the scheduler's own pass ran the job: the list of
    // fired jobs has to show its name with "ok" in both cases.
    EXPECT_NE(r["fired"].get<std::string>().find("Minute note ok"), std::string::npos)
        << r["fired"];
    EXPECT_EQ(r["checks"], json::array({"on The disk has room"}));
    EXPECT_NE(r["pass"].get<std::string>().find("All checks ok"), std::string::npos) << r["pass"];
    // The log may hold other entries, and their order is not part of this test, so the expected
    // titles are searched for one by one and the whole list is printed when one is missing.
    const auto audit = r["audit"];
    EXPECT_NE(std::find(audit.begin(), audit.end(), "Schedules: job added"), audit.end())
        << audit.dump();
    EXPECT_NE(std::find(audit.begin(), audit.end(), "Schedules: checked for due jobs"), audit.end())
        << audit.dump();
    // An approval given on the operations tab is logged under the longer title that names both the
    // section and the tab.
    EXPECT_NE(std::find(audit.begin(), audit.end(),
                        "Schedules → Continuous operations: work approved"),
              audit.end())
        << audit.dump();
    // The outcome line is the label of the button followed by the title of the work, which shows
    // that the right item was approved.
    EXPECT_EQ(r["approved"], "Approve: Send the monthly summary");
}

// One long session through the project tabs, the terminal and the browser pane. The parts follow
// each other in one window, so a wait that fails early keeps the later parts from running. The
// results of the parts are gathered in variables and printed together at the end.
TEST(PageSystem, ProjectFilesCopyRenameBackupRestoreTerminalAndTheBrowserPane) {
    QV_NEED_DISPLAY();
    const auto work = testing::make_temp_dir("qv-page-files-");
    // Only a path until the backup creates it. The dialog answer given to the run is this same
    // path, so saving and restoring both work on this file and no dialog has to be operated.
    const auto archive = work / "backup.zip";
    // Used as a plain web site for the browser pane; its /v1/models address gives the pane
    // something to load on loopback.
    testing::FakeModelServer site;
    ASSERT_EQ(site.error(), "");
    auto run = run_page(
        std::string(kTabHelper) + R"JS(
await waitFor(() => $('#main[data-view-ready]'), 'home');
const home = await probe.invoke('get_home_dir', {});
await open('projects');
await waitFor(() => $('[data-name="docs"]'), 'the home folder');
$('[data-name="docs"] .name').click();
await waitFor(() => $('[data-name="note.txt"]'), 'the docs folder');
const button = (row, label) => [...$$(`[data-name="${row}"] button`)].find((b) => b.textContent === label);
button('note.txt', 'Copy').click();
$('#files-op-go').click();
await waitFor(() => $('[data-name="note (1).txt"]'), 'the copy');
button('note (1).txt', 'Rename').click();
setValue('#files-op-target', 'kept.txt');
$('#files-op-go').click();
await waitFor(() => $('[data-name="kept.txt"]'), 'the renamed copy');
$('[data-name="kept.txt"] .name').click();
await waitFor(() => $('#files-preview pre'), 'the preview');
const files = { names: $$('#files-list .name').map((n) => n.textContent), outcome: text('#files-outcome'), preview: text('#files-preview pre') };
await probe.shot('projects-files');

await tab('projects', 'chats');
setValue('#project-form-name', 'Launch');
$('#project-form-submit').click();
await waitFor(() => $$('#chat-projects [data-project]').length === 1, 'the project');
$('#chat-projects [data-project] .name').click();
await waitFor(() => $('#chat-topic-add'), 'the topics');
setValue('#chat-topic-name', 'Ideas');
$('#chat-topic-add').click();
await waitFor(() => $$('#chat-topics [data-topic]').some((n) => /Ideas/.test(n.textContent)), 'the topic');
const topics = $$('#chat-topics [data-topic] .name').map((n) => n.textContent);
await probe.shot('projects-chat-topics');
await tab('projects', 'backups');
await waitFor(() => $$('#backup-replaced li').length > 0, 'the data folder');
$('#backup-create').click();
await waitFor(() => /^Saved/.test(text('#backup-result')), 'the backup', 90000);
const made = text('#backup-result');
// Something made after the backup, which the restore takes away again.
await probe.invoke('fs_write_text_file', { path: home + '/.dravik/made-later.txt', content: 'later' });
$('#backup-restore').click();
await waitFor(() => $('dialog [data-confirm="yes"]'), 'the confirmation');
const asked = $('dialog').textContent;
$('dialog [data-confirm="yes"]').click();
await waitFor(() => /^Restored/.test(text('#backup-result')) || $('#backup-restore').parentNode.querySelector('.action-error').textContent, 'the restore', 90000);
const restored = text('#backup-result');
await waitFor(() => !$$('#backup-replaced li').some((n) => n.textContent === 'made-later.txt'), 'the restored folder');
await probe.shot('projects-backup-restored');

await tab('projects', 'terminal');
await waitFor(() => $('#terminal[data-ready]'), 'the terminal');
const screen = () => $$('#terminal .xterm-rows > div').map((n) => n.textContent.replace(/\u00a0/g, ' ').trimEnd());
const lines = () => screen().filter((l) => l);
// Typed key by key, as a person does: a slip mended with Backspace, a letter
// put in with the cursor keys, a line brought back with Up, and a paste.
await clickAt('#terminal');
await waitFor(() => /[$#]$/.test(lines().slice(-1)[0] || ''), 'the prompt', 30000);
await probe.type('echo hellp');
await probe.key('BackSpace');
await probe.type('o');
await probe.key('Return');
await waitFor(() => lines().includes('hello'), 'the output of echo', 30000);
await waitFor(() => /[$#]$/.test(lines().slice(-1)[0]), 'the next prompt', 30000);
await probe.type('echo wrld');
for (let i = 0; i < 3; i++) await probe.key('Left');
await probe.type('o');
await probe.key('Return');
await waitFor(() => lines().includes('world'), 'the mended line', 30000);
await waitFor(() => /[$#]$/.test(lines().slice(-1)[0]), 'the next prompt', 30000);
await probe.key('Up');
await probe.key('Up');
await waitFor(() => /echo hello$/.test(lines().slice(-1)[0]), 'the line from the history', 30000);
await probe.shot('projects-terminal-history');
await probe.key('Return');
await waitFor(() => lines().filter((l) => l === 'hello').length === 2, 'the line run again', 30000);
await waitFor(() => /[$#]$/.test(lines().slice(-1)[0]), 'the next prompt', 30000);
await probe.clipboard('echo pas""ted');
await probe.key('ctrl+v');
await probe.key('Return');
await waitFor(() => lines().includes('pasted'), 'the pasted line', 30000);
await waitFor(() => /[$#]$/.test(lines().slice(-1)[0]), 'the next prompt', 30000);
await probe.shot('projects-terminal');
const terminal = lines();

await open('browser');
setValue('#browser-url', )JS" +
            js(site.origin() + "/v1/models") + R"JS();
$('#browser-open').click();
await waitFor(() => /^Showing/.test(text('#browser-location')) || $('#browser-open').parentNode.querySelector('.action-error').textContent, 'the page in the pane', 30000);
const location = text('#browser-location');
// The pane is a view of its own: give it a moment to paint before the picture.
await probe.sleep(1000);
await probe.shot('browser-pane');
$('#browser-close').click();
await waitFor(() => !$('#browser-area').dataset.open, 'the closed pane');
probe.print({ topics, files, made, asked, restored, terminal, location });
)JS",
        options({{"QV_TEST_DIALOG_ANSWER", archive.string()}}, 180, [](const fs::path& home) {
            // The file that is copied, renamed and previewed. The copy becomes "note (1).txt" and
            // then "kept.txt", so two names are left in the folder at the end.
            testing::write_file(home / "docs" / "note.txt", "hello from the file browser\n");
        }));
    // Has to be asked before the next lines, since the archive lies inside the folder they remove.
    const bool archived = fs::exists(archive);
    std::error_code ec;
    fs::remove_all(work, ec);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    auto r = run.last_with("files");
    ASSERT_TRUE(r.is_object()) << run.out << run.err;
    // Exactly these two: the intermediate name "note (1).txt" must be gone, and the original must
    // still be there after its copy was renamed.
    EXPECT_EQ(r["files"]["names"], json::array({"kept.txt", "note.txt"}));
    EXPECT_NE(r["files"]["outcome"].get<std::string>().find("Renamed to "), std::string::npos);
    // The preview is that of kept.txt, so it shows that the content came through both the copy and
    // the rename.
    EXPECT_EQ(r["files"]["preview"], "hello from the file browser\n");
    const auto topics = r["topics"];
    EXPECT_NE(std::find(topics.begin(), topics.end(), "Ideas"), topics.end()) << topics.dump();
    EXPECT_TRUE(archived);
    EXPECT_NE(r["made"].get<std::string>().find(archive.string()), std::string::npos) << r["made"];
    // Taken from the dialog before it is confirmed: the user has to be told what a restore
    // replaces while there is still a choice.
    EXPECT_NE(r["asked"].get<std::string>().find("replaces the whole data folder"),
              std::string::npos)
        << r["asked"];
    // The wait before this also ends on an error beside the button, so the text is checked here to
    // tell a restore from a refusal.
    EXPECT_NE(r["restored"].get<std::string>().find("Restored"), std::string::npos)
        << r["restored"];
    // Each line ran once, as typed: the shell's echo of it, its output, and
    // one prompt after it.
    const auto lines = r["terminal"];
    // The first line is read next to find the prompt, so the list must not be empty.
    ASSERT_TRUE(lines.is_array() && !lines.empty()) << lines.dump();
    const std::string first = lines[0].get<std::string>();
    // "echo hello" has 10 characters. A longer line means there is a prompt before it, and it
    // keeps the subtraction in the next statement from going below zero.
    ASSERT_GT(first.size(), 10u) << lines.dump();
    // The prompt depends on the machine, so it is cut from the first line and not written down
    // here. For "$ echo hello", 12 characters long, 12 - 10 leaves the first two, "$ ".
    const std::string prompt = first.substr(0, first.size() - std::string("echo hello").size());
    // The whole screen is compared, so a key sent twice, a line run twice or an extra prompt shows
    // up. The script trims the end of each row, so the last prompt, with nothing typed after it,
    // loses its trailing blank: "$ " is cut to "$". The pasted command carries a pair of quotes so
    // that its echo, pas""ted, differs from its output, pasted, and the wait cannot take one for
    // the other.
    EXPECT_EQ(lines, json::array({prompt + "echo hello", "hello", prompt + "echo world", "world",
                                  prompt + "echo hello", "hello", prompt + "echo pas\"\"ted", "pasted",
                                  prompt.substr(0, prompt.find_last_not_of(' ') + 1)}));
    // Compared as a whole, so a wait that ended on an error text and not on a loaded page fails
    // here.
    EXPECT_EQ(r["location"], "Showing " + site.origin() + "/v1/models");
}

}  // namespace
}  // namespace qv::gui_test
