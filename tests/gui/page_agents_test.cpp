// The assistant's reach in the real window, driven by real key and pointer
// input (xdotool through the X server's test extension): a working folder
// chosen in the desktop's own folder dialog, whose file the assistant reads;
// and a roster agent's change approved where its dispatch answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "gui/page_probe.hpp"
#include "gui/private_display.hpp"
#include "gui/shell_harness.hpp"
#include "tools/support/fake_model_server.hpp"
#include "tools/support/test_env.hpp"

namespace qv::gui_test {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// The page asks for each input through the lifecycle log (a mark with its
// number and what to do) and waits for the go-ahead file of that number; the
// driver thread here does it with xdotool, then writes the go-ahead.
std::string input_helpers(const fs::path& go) {
    // dump() turns the folder path into a quoted and escaped literal that JavaScript can read.
    // Each ask takes the next number, starting at 1 like the driver's own count, logs it and waits
    // for the file of that number, so awaited inputs run one at a time. The short sleep afterwards
    // gives the page time to handle the event.
    return "const GO = " + json(go.string()).dump() + ";\n" + R"JS(
let asked = 0;
const ask = async (what) => {
  const n = ++asked;
  await probe.invoke('frontend_diagnostic_log', { message: JSON.stringify({ kind: 'ui-lifecycle', step: 'input', n, ...what }) });
  await probe.waitFile(`${GO}/${n}`);
  await probe.sleep(100);
};
// A click at the middle of the element, scrolled into sight first.
const click = async (selector) => {
  await waitFor(() => $(selector) && !$(selector).disabled, selector);
  $(selector).scrollIntoView({ block: 'center' });
  await probe.sleep(100);
  const r = $(selector).getBoundingClientRect();
  await ask({ do: 'click', x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) });
};
const type = (text) => ask({ do: 'type', text });
const key = (name) => ask({ do: 'key', key: name });
const pickFolderInDialog = (path) => ask({ do: 'folder-dialog', path });
)JS";
}

// Runs xdotool to its end, copies its standard output to `out` if one is given, and returns the
// exit code. The driver goes by the output, or by what the page does next; have_xdotool is the one
// caller that looks at the code.
int xdotool(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::run_program(argv, {});
    if (out) *out = r.out;
    return r.exit_code;
}

// Returns the ids that xdotool prints, one to a line, for visible windows whose name matches
// `name`, a regular expression. No match gives an empty list.
std::vector<std::string> visible_windows(const std::string& name) {
    std::string out;
    xdotool({"search", "--onlyvisible", "--name", name}, &out);
    std::vector<std::string> ids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) ids.push_back(line);
    return ids;
}

// A window of at least 400 x 300, from `getwindowgeometry --shell`.
bool large(const std::string& shape) {
    // Both stay 0 when the output has no such lines, so a window whose shape could not be read
    // does not count as large.
    int w = 0, h = 0;
    std::istringstream lines(shape);
    for (std::string line; std::getline(lines, line);) {
        // The offsets step over the six characters of WIDTH= and the seven of HEIGHT=, so
        // WIDTH=800 gives 800.
        if (line.rfind("WIDTH=", 0) == 0) w = std::atoi(line.c_str() + 6);
        if (line.rfind("HEIGHT=", 0) == 0) h = std::atoi(line.c_str() + 7);
    }
    return w >= 400 && h >= 300;
}

// Performs the page's input requests until `stop`; notes what went wrong.
class InputDriver {
  public:
    // The folder is made before the thread starts, because run() writes into it. The thread starts
    // in the body, when the members it uses have been initialised.
    InputDriver(fs::path home, fs::path go) : home_(std::move(home)), go_(std::move(go)) {
        fs::create_directories(go_);
        thread_ = std::thread([this] { run(); });
    }
    // The thread has to be joined before the members go: it uses them, and destroying a
    // std::thread that is still joinable ends the program.
    ~InputDriver() { stop(); }
    // May be called twice, as run_driven and the destructor do, since joinable() is false after
    // the first join. run() looks at the flag between passes over the log, so a request under way
    // is finished first and the join waits for it.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // After stop().
    const std::vector<std::string>& problems() const { return problems_; }

  private:
    // Reads the whole log again about every 50 ms and acts on the request numbered `next`, so a
    // line seen in many passes is performed once. Requests must come in rising order; one with
    // another number is passed over.
    void run() {
        const auto log = home_ / ".dravik" / "logs" / "app-lifecycle.jsonl";
        int next = 1;
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::istringstream lines(testing::read_file(log));
            for (std::string line; std::getline(lines, line);) {
                // Parsed without exceptions: a line read while half written is discarded here and
                // found whole in a later pass. Records without details are not input requests.
                auto v = json::parse(line, nullptr, false);
                if (v.is_discarded() || !v.contains("details")) continue;
                const json& d = v["details"];
                if (d.value("step", "") != "input" || d.value("n", 0) != next) continue;
                perform(d);
                // Written after the input was sent, because the page goes on once the file is
                // there. It is also written when perform() noted a problem, so the page is not
                // held at this input and the problem is reported after the run.
                testing::write_file(go_ / std::to_string(next), "go");
                ++next;
            }
        }
    }

    // Carries out one request, finding the main window anew each time by its exact title. What
    // cannot be done is added to problems_, which the tests compare with an empty list.
    void perform(const json& d) {
        const std::string what = d.value("do", "");
        const auto main = visible_windows("^Dravik$");
        if (main.empty()) {
            problems_.push_back("no main window for " + d.dump());
            return;
        }
        if (what == "click") {
            // Without a window manager the focus follows only what we set.
            xdotool({"windowfocus", "--sync", main.front()});
            // The numbers come from getBoundingClientRect, measured from the page's own corner,
            // and are used as offsets from the window's corner. They fit only while the page fills
            // the window from its top left.
            xdotool({"mousemove", "--window", main.front(), std::to_string(d.value("x", 0)),
                     std::to_string(d.value("y", 0))});
            xdotool({"click", "1"});
        } else if (what == "type") {
            // Typed text goes to whatever has the focus, so the page's script clicks the field
            // first; the same holds for keys.
            xdotool({"type", "--delay", "20", d.value("text", "")});
        } else if (what == "key") {
            xdotool({"key", d.value("key", "")});
        } else if (what == "folder-dialog") {
            folder_dialog(main.front(), d.value("path", ""));
        } else {
            problems_.push_back("unknown input " + d.dump());
        }
    }

    // The desktop's folder dialog: the location typed after Ctrl+L, then Enter.
    void folder_dialog(const std::string& main, const std::string& path) {
        // Tries up to 200 times with 50 ms between tries, so for at least ten seconds, as the
        // dialog appears some time after the click that opens it.
        std::string dialog;
        for (int i = 0; i < 200 && dialog.empty(); ++i) {
            std::string out;
            // The pattern "." matches any name of at least one character; the choice is made by
            // the conditions below.
            xdotool({"search", "--onlyvisible", "--name", "."}, &out);
            std::istringstream ids(out);
            for (std::string id; std::getline(ids, id);) {
                std::string name, shape;
                xdotool({"getwindowname", id}, &name);
                xdotool({"getwindowgeometry", "--shell", id}, &shape);
                // Our other windows have names of their own; tooltips are small.
                if (id.empty() || id == main || name.find("Dravik") != std::string::npos ||
                    name.find("Quorvel") != std::string::npos || !large(shape))
                    continue;
                // The loop goes on after a match, so if several windows pass in one search the
                // last one listed is taken.
                dialog = id;
            }
            if (dialog.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (dialog.empty()) {
            problems_.push_back("no folder dialog came up");
            return;
        }
        // The keys below name no window and go to the focused one, so the dialog must have the
        // focus first. The pauses let it finish each step before the next key arrives.
        xdotool({"windowfocus", "--sync", dialog});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // A dialog without a start folder opens on Recent, where a typed
        // folder is not taken: Alt+Home goes to a real folder first.
        for (const char* k : {"alt+Home", "ctrl+l", "ctrl+a"}) {
            // Ctrl+L opens the location entry, and Ctrl+A selects what it already holds so that
            // the typed path replaces it.
            xdotool({"key", k});
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        xdotool({"type", "--delay", "20", path});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        xdotool({"key", "Return"});
    }

    fs::path home_, go_;
    // Set by the thread that calls stop() and read by the driver's, hence atomic.
    std::atomic<bool> stop_{false};
    // Filled by the driver thread without a lock, so it may be read only once stop() has joined
    // that thread.
    std::vector<std::string> problems_;
    std::thread thread_;
};

bool have_xdotool() {
    // An exit code other than 0 counts as not installed, and the tests then skip instead of
    // failing.
    return xdotool({"version"}) == 0;
}

// Runs `body` in the real window with the input driver beside it, the fake
// model server being the provider.
PageRun run_driven(const std::string& body, testing::FakeModelServer& server,
                   std::vector<std::string>& problems) {
    // Input goes to whatever window is there: windows of suites running
    // beside this one must not be.
    PrivateDisplay display("1920x1080x24");
    // The reason goes into `problems`, so the test's first check shows it, and the code -1 makes
    // the next one fail.
    if (!display.ready()) {
        problems.push_back("Xvfb did not start");
        PageRun none;
        none.code = -1;
        return none;
    }
    const auto go = testing::make_temp_dir("qv-input-go-");
    PageOptions options;
    options.config_json = R"({"llmProvider":"ollama","llmModel":"fake-model"})";
    // Sends the ollama provider named in the config to the fake server, whose script decides what
    // the model answers.
    options.env = {{"QV_OLLAMA_BASE_URL", server.base_url()}, {"QV_LLM_IDLE_TIMEOUT_MS", "20000"}};
    options.timeout_seconds = 150;
    // Made inside prepare, because the driver needs the run's home folder, which is handed over
    // there. It stays null if prepare is not reached, hence the check after the run.
    std::unique_ptr<InputDriver> driver;
    options.prepare = [&](const fs::path& home) {
        driver = std::make_unique<InputDriver>(home, go);
    };
    auto r = run_page(input_helpers(go) + body, options);
    if (driver) {
        // Stopping comes before copying the problems and before removing the go folder, since the
        // driver thread writes to both.
        driver->stop();
        problems = driver->problems();
    }
    // With an error code remove_all reports a failure instead of throwing, so a failed clean-up
    // does not change the test's result.
    std::error_code ec;
    fs::remove_all(go, ec);
    return r;
}

// Makes a project and a topic with real input, picks the folder, asks about a file in it and
// clears the choice again. The folder text from before the choice is kept, so that both the change
// and the return to it can be waited for. FOLDER is not declared here: the test puts it in front
// of this text.
constexpr const char* kFolderScript = R"JS(
await waitFor(() => $('#chat-agent') && $('#chat-agent').textContent !== '', 'the panel to start');
const out = {};
await click('#chat-new-name'); await type('Garden');
await click('#chat-new-project');
await waitFor(() => $('#chat-project').selectedOptions[0] && $('#chat-project').selectedOptions[0].textContent === 'Garden', 'the project');
await click('#chat-new-name'); await type('Chores');
await click('#chat-new-topic');
await waitFor(() => $('#chat-topic').selectedOptions[0] && $('#chat-topic').selectedOptions[0].textContent === 'Chores', 'the topic');
out.before = text('#chat-folder');
await click('#chat-folder-pick');
await pickFolderInDialog(FOLDER);
await waitFor(() => text('#chat-folder') !== out.before, 'the chosen folder');
out.folder = text('#chat-folder');
await probe.shot('chat-working-folder');
await click('#chat-input'); await type('What is on my list in todo.txt?'); await key('Return');
await waitFor(() => $('.msg.assistant') && !$('.msg.assistant.streaming'), 'the answer', 90000);
out.steps = $$('.msg.assistant .steps li').map((e) => e.textContent);
out.answer = $$('.msg.assistant .text').map((e) => e.textContent);
out.error = text('#chat-error');
await probe.shot('chat-working-folder-read');
await click('#chat-folder-clear');
await waitFor(() => text('#chat-folder') === out.before, 'the folder cleared');
out.cleared = text('#chat-folder');
probe.print(out);
)JS";

TEST(PageAgents, ChatWorksInAFolderPickedInTheDialog) {
    QV_NEED_DISPLAY();
    if (!have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
    const auto dir = testing::make_temp_dir("qv-folder-test-");
    const auto folder = dir / "notes";
    testing::write_file(folder / "todo.txt", "Water the ferns on Friday.\n");
    testing::write_file(dir / "script.json", R"([
        {"toolCalls": [{"name": "file_read", "arguments": "{\"path\":\"todo.txt\"}"}]},
        {"reply": "Your list says: water the ferns on Friday."}
    ])");
    testing::FakeModelServer server({"--script", (dir / "script.json").string()});
    ASSERT_EQ(server.error(), "");
    std::vector<std::string> problems;
    auto r = run_driven("const FOLDER = " + json(folder.string()).dump() + ";\n" + kFolderScript,
                        server, problems);
    // Checked before the exit code and without ending the test: an input that could not be given
    // often explains why the page's script failed later.
    EXPECT_EQ(problems, std::vector<std::string>());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const json seen = r.last_with("folder");
    ASSERT_TRUE(seen.is_object()) << r.out << r.err;
    EXPECT_EQ(seen["error"], "");
    EXPECT_EQ(seen["before"], "none chosen (the assistant cannot reach your files)");
    EXPECT_EQ(seen["folder"], folder.string());
    EXPECT_EQ(seen["cleared"], seen["before"]);
    EXPECT_EQ(seen["answer"], json::array({"Your list says: water the ferns on Friday."}));
    // The tool run shows in the answer's folded steps in words; the file's text went to the model.
    // The step names the file, relative to the working folder.
    EXPECT_NE(seen["steps"].dump().find("Reading the file todo.txt"), std::string::npos) << seen["steps"];
    // Asks the fake server what it was sent, which the page does not show in full.
    auto asked = testing::fetch_text(server.origin() + "/admin/requests");
    ASSERT_EQ(asked.exit_code, 0);
    const json requests = json::parse(asked.out);
    // One request for each scripted turn. The first must offer file_read among the tools, and the
    // second must carry the file's text back to the model.
    ASSERT_EQ(requests.size(), 2u) << requests.dump();
    EXPECT_NE(requests[0]["tools"].dump().find("file_read"), std::string::npos);
    EXPECT_NE(requests[1]["messages"].dump().find("Water the ferns on Friday."), std::string::npos)
        << requests[1]["messages"];
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Creates an agent allowed to use the tasks tools, gives it work and approves the change it asks
// for. The task list is read before and after the approval, so the two can be told apart. The card
// is read with innerText, which leaves out what is not rendered, such as the content of closed
// details; textContent would include it.
constexpr const char* kDispatchScript = R"JS(
const agent = await probe.invoke('agent_create', { request: { name: 'Clerk', model: 'fake-model', persona: 'Keeps the lists.', provider: 'ollama', allowedTools: ['tasks'] } });
await open('bot-agents');
await waitFor(() => $(`#agents-list li[data-agent="${agent.id}"] [data-action="select"]`), 'the roster');
const out = {};
await click(`#agents-list li[data-agent="${agent.id}"] [data-action="select"]`);
await waitFor(() => text('#agent-selected') === 'Task for Clerk', 'the chosen agent');
await click('#agent-task'); await type('Remind me to call the printer');
await click('#agent-dispatch');
// The change shows as soon as the agent asks; its answer follows when the run ends.
await waitFor(() => $('#agent-waiting li.pending [data-action="approve"]'), 'the waiting change', 90000);
await waitFor(() => text('#agent-result'), 'the answer');
out.result = text('#agent-result');
out.who = text('#agent-waiting li.pending [data-part="asker"]');
out.summary = text('#agent-waiting li.pending .agent-change-summary');
out.details = $$('#agent-waiting li.pending .agent-change-details li').map((l) => l.textContent);
out.paramsFolded = !$('#agent-waiting li.pending details').open;
out.buttons = $$('#agent-waiting li.pending button').map((b) => b.textContent);
out.before = (await probe.invoke('tool_call_proxy', { name: 'tasks_list', params: '{}' })).map((t) => t.title);
await probe.shot('agents-dispatch-waiting');
await click('#agent-waiting li.pending [data-action="approve"]');
await waitFor(() => $('#agent-waiting li.pending [data-part="outcome"]').textContent !== '', 'the approval');
out.outcome = text('#agent-waiting li.pending [data-part="outcome"]');
out.card = $('#agent-waiting li.pending').innerText;
out.leftButtons = $$('#agent-waiting li.pending button').length;
out.after = (await probe.invoke('tool_call_proxy', { name: 'tasks_list', params: '{}' })).map((t) => t.title);
await probe.shot('agents-dispatch-approved');
probe.print(out);
)JS";

// The model's script is a single task_create call, so the answer on the page comes from the change
// being held for approval and not from a scripted reply.
TEST(PageAgents, ADispatchedChangeIsApprovedWhereItsAnswerShows) {
    QV_NEED_DISPLAY();
    if (!have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
    const auto dir = testing::make_temp_dir("qv-dispatch-test-");
    testing::write_file(dir / "script.json", R"([
        {"toolCalls": [{"name": "task_create", "arguments": "{\"title\":\"Call the printer\",\"priority\":\"high\"}"}]}
    ])");
    testing::FakeModelServer server({"--script", (dir / "script.json").string()});
    ASSERT_EQ(server.error(), "");
    std::vector<std::string> problems;
    auto r = run_driven(kDispatchScript, server, problems);
    EXPECT_EQ(problems, std::vector<std::string>());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const json seen = r.last_with("outcome");
    ASSERT_TRUE(seen.is_object()) << r.out << r.err;
    EXPECT_NE(seen["result"].get<std::string>().find("waits for your approval"), std::string::npos)
        << seen["result"];
    EXPECT_EQ(seen["who"], "Clerk asks for your approval:");
    // The task's priority is part of the words, asked and done.
    EXPECT_EQ(seen["summary"], "Create the task “Call the printer”, priority high");
    EXPECT_EQ(seen["details"], json::array({"title: “Call the printer”", "priority: “high”"}));
    EXPECT_EQ(seen["paramsFolded"], true);
    EXPECT_EQ(seen["buttons"], json::array({"Approve", "Decline"}));
    // Still empty while the change waits: asking for the task has not created it. After the
    // approval the list holds that one task.
    EXPECT_EQ(seen["before"], json::array());
    EXPECT_EQ(seen["outcome"], "Created the task “Call the printer”, priority high.");
    // Neither the tool's name nor the record it answered is on screen.
    const std::string card = seen["card"].get<std::string>();
    EXPECT_EQ(card.find("task_create"), std::string::npos) << card;
    EXPECT_EQ(card.find("createdAt"), std::string::npos) << card;
    // No button is left after the decision, so the same change cannot be approved again from its
    // card.
    EXPECT_EQ(seen["leftButtons"], 0);
    EXPECT_EQ(seen["after"], json::array({"Call the printer"}));
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace qv::gui_test
