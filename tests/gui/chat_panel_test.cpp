// The chat panel of the main page, driven in the real window against the
// real bundle and the fake model server: a reply streams into the panel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "backend/backend_fixtures.hpp"
#include "gui/page_probe.hpp"
#include "gui/private_display.hpp"
#include "gui/shell_harness.hpp"
#include "tools/support/fake_model_server.hpp"
#include "tools/support/test_env.hpp"

namespace qv::gui_test {
namespace {

// Drives the chat panel with JavaScript run inside the page and judges it in C++ by the JSON the
// script prints. A test starts the fake model server, hands its address to the page run as the
// provider, checks the exit code, then picks a printed object by one of its keys and compares the
// fields. Scripts are joined as plain text, so order counts: the helper pieces that declare names
// such as `demoTopic`, `say` or `win` must come before the piece that uses them. Scripts that
// restart the program are run again from the top and branch on `probe.run`. Most waits are on page
// state, since replies and decisions arrive asynchronously.
constexpr const char* kPageScript = R"JS(
const seen = [];
// What the answer bubble shows at each token: the panel's own listener,
// registered first, has run by then.
const shown = [];
probe.listen('agent-stream-token', ({ payload }) => {
  seen.push(payload);
  const bubble = $('.msg.assistant.streaming .text');
  shown.push(bubble ? bubble.textContent : null);
});
await waitFor(() => $('#chat-agent') && $('#chat-agent').textContent !== '', 'the panel to start');

const create = async (button, name, select) => {
  $('#chat-new-name').value = name;
  $(button).click();
  await waitFor(() => $(select).selectedOptions[0] && $(select).selectedOptions[0].textContent === name, name);
};
await create('#chat-new-project', 'Demo', '#chat-project');
await create('#chat-new-topic', 'General', '#chat-topic');
await waitFor(() => !$('#chat-send').disabled, 'the panel to be ready');

$('#chat-input').value = 'hello from the chat panel';
$('#chat-send').click();
await waitFor(() => !$('.msg.assistant.streaming') && $('.msg.assistant'), 'the answer');
probe.print({
  agent: $('#chat-agent').textContent,
  user: [...document.querySelectorAll('.msg.user .text')].map((e) => e.textContent),
  answer: [...document.querySelectorAll('.msg.assistant .text')].map((e) => e.textContent),
  tokens: seen,
  shown,
  error: $('#chat-error').textContent,
  history: await probe.invoke('get_history', { projectId: $('#chat-project').value, topicId: $('#chat-topic').value }),
});
)JS";

// Runs a page script in the real window against the real bundle, the fake
// model server at `model_url` being the provider.
PageRun run_chat_page(const std::string& page_script, const std::string& model_url) {
    // The provider and model are fixed in the config, while the address comes in through the
    // environment, so each run can point the same config at whichever server it started.
    PageOptions options;
    options.config_json = R"({"llmProvider":"ollama","llmModel":"fake-model"})";
    // The idle limit of 20000 ms is 20 seconds, well inside the 90 seconds given to the page run,
    // so a model that falls silent can be given up on before the run itself times out.
    options.env = {{"QV_OLLAMA_BASE_URL", model_url}, {"QV_LLM_IDLE_TIMEOUT_MS", "20000"}};
    options.timeout_seconds = 90;
    return run_page(page_script, options);
}

// The same with the model server answering `model_script` (its JSON list of
// turns), written to a folder of its own for the run.
PageRun run_scripted_chat(const std::string& model_script, const std::string& page_script) {
    // The folder is made per call, so runs do not share a script file. It is removed below on both
    // paths, whether the server started or not.
    const auto home = testing::make_temp_dir("qv-chat-script-");
    testing::write_file(home / "script.json", model_script);
    // The script file has to be written before this, since its path is handed over here. The
    // server is a local of this function and so stays up for the whole page run, including a
    // restart of the program in the middle of it.
    testing::FakeModelServer server({"--script", (home / "script.json").string()});
    PageRun r;
    if (!server.error().empty()) {
        // A gtest ASSERT cannot be used in a function that returns a value, so a failed start is
        // turned into a result: -1 fails the caller's check that the code is 0, and `err` is the
        // text printed with that failure.
        r.code = -1;
        r.err = "the fake model server did not start: " + server.error();
    } else {
        r = run_chat_page(page_script, server.base_url());
    }
    // The overload taking an error code reports a failed removal through `ec`, which is ignored,
    // so leftovers on disk do not turn a good run into a failure.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return r;
}

// Three recordings are compared: the events the page received, what the bubble showed at each of
// them, and the history the core returns afterwards. Together they tie the stream, the drawing and
// the stored conversation to the same reply.
TEST(ChatPanel, ShowsAReplyStreamedFromTheModelServer) {
    QV_NEED_DISPLAY();
    // A build whose command table lacks one of these is skipped rather than failed. The check
    // comes before the server and the window are started, so a skip costs nothing.
    for (const char* name : {"send_agent_message_stream", "startup_init", "get_history"}) {
        if (!router::command_table().find(name)) GTEST_SKIP() << name << " is not registered yet";
    }
    // No script is given here, so the server answers by echoing: the message "hello from the chat
    // panel" comes back as "Echo: hello from the chat panel", which is what the checks below
    // expect.
    testing::FakeModelServer server({"--delay-ms", "60"});
    // Asserted before the address is used, so a server that did not start shows its own error
    // instead of a confusing failure in the page.
    ASSERT_EQ(server.error(), "");
    auto r = run_chat_page(kPageScript, server.base_url());
    ASSERT_EQ(r.code, 0) << r.err;

    // The result is picked by a key the script prints. It must be an object before it is indexed:
    // `seen` is const, and reading a missing key of a const json value is undefined rather than
    // null.
    const json seen = r.last_with("answer");
    ASSERT_TRUE(seen.is_object()) << r.out << r.err;
    // Whatever the panel put in its error line is printed by this check, which makes it a useful
    // first look when the later comparisons fail too.
    EXPECT_EQ(seen["error"], "");
    // The provider as Settings names it.
    EXPECT_EQ(seen["agent"], "Answers come from Local model server (127.0.0.1:11434) · fake-model");
    EXPECT_EQ(seen["user"], json::array({"hello from the chat panel"}));
    // Used twice: as the text of the one finished answer bubble, and as what the token contents
    // must add up to.
    const std::string reply = "Echo: hello from the chat panel";
    EXPECT_EQ(seen["answer"], json::array({reply}));

    // Token events of this topic, in order, spell the reply.
    std::string joined;
    // The contents are joined exactly as received, with nothing put between them, so a lost,
    // repeated or swapped token changes the result. Spaces have to travel inside the tokens.
    for (const auto& t : seen["tokens"]) {
        EXPECT_TRUE(t.contains("topicId"));
        joined += t["content"].get<std::string>();
    }
    EXPECT_EQ(joined, reply);
    // A reply sent in one piece would also join to the right text. The reply has six words, so
    // asking for at least five events shows that it really came in parts.
    EXPECT_GE(seen["tokens"].size(), 5u);
    // The bubble grew token by token before the final answer replaced it.
    ASSERT_EQ(seen["shown"].size(), seen["tokens"].size()) << seen["shown"];
    // Each entry of `shown` must equal all tokens up to and including its own. With tokens "Echo:"
    // and " hello", the bubble must read "Echo:" and then "Echo: hello". A null, recorded when
    // there was no streaming bubble, fails as well. The equal sizes asserted above keep the index
    // valid in both lists.
    std::string so_far;
    for (size_t i = 0; i < seen["tokens"].size(); ++i) {
        so_far += seen["tokens"][i]["content"].get<std::string>();
        EXPECT_EQ(seen["shown"][i], so_far) << i;
    }
    EXPECT_EQ(seen["history"],
              json::parse(R"([{"role":"user","content":"hello from the chat panel"},
                              {"role":"assistant","content":"Echo: hello from the chat panel"}])"));
}

// `demoTopic()`: a project "Demo" with its topic "General", chosen and
// ready to send.
constexpr const char* kDemoTopic = R"JS(
const demoTopic = async () => {
  $('#chat-new-name').value = 'Demo';
  $('#chat-new-project').click();
  await waitFor(() => !$('#chat-new-topic').disabled && $('#chat-project').value, 'the project');
  $('#chat-new-name').value = 'General';
  $('#chat-new-topic').click();
  await waitFor(() => !$('#chat-send').disabled, 'the panel to be ready');
};
)JS";

// Expects `demoTopic` to be declared ahead of it. After the approval it waits for a note to
// appear; after the decline a note is already there from the first round, so it waits for the
// pending box to hide and sending to be enabled instead. Hiding between the rounds also matters to
// `ask`, which would otherwise take the old action for the new one.
constexpr const char* kApproveScript = R"JS(
await waitFor(() => $('#chat-agent') && $('#chat-agent').textContent !== '', 'the panel to start');
await demoTopic();
const ask = async (text) => {
  $('#chat-input').value = text;
  $('#chat-send').click();
  await waitFor(() => !$('#chat-pending').hidden && $('.chat-approve'), 'the waiting action');
  return { who: $('#chat-pending .chat-pending-summary').textContent, params: JSON.parse($('.chat-pending-params').textContent) };
};
const first = await ask('Add a task: Buy milk');
$('.chat-approve').click();
await waitFor(() => $('#chat-pending').hidden && document.querySelector('.msg.note'), 'the approved result');
const second = await ask('Add a task: Sell the car');
$('.chat-decline').click();
await waitFor(() => $('#chat-pending').hidden && !$('#chat-send').disabled, 'the decline');
probe.print({
  first, second,
  tools: [...document.querySelectorAll('.msg.note')].map((e) => e.textContent),
  tasks: (await probe.invoke('tool_call_proxy', { name: 'tasks_list', params: '{}' })).map((t) => t.title),
  error: $('#chat-error').textContent,
});
)JS";

// Both decisions are made in one conversation, so the second change has to replace the first in
// the pending box, and the task list at the end shows the effect of the two together.
TEST(ChatPanel, ShowsAWaitingActionToApproveOrDecline) {
    QV_NEED_DISPLAY();
    // One turn for each message sent: the first message gets the "Buy milk" call, the second "Sell
    // the car". The decisions have no turn of their own here, so adding a message means adding a
    // turn in the same position. The `arguments` value is JSON held in a string, hence the escaped
    // quotes.
    auto r = run_scripted_chat(R"([
        {"toolCalls": [{"name": "task_create", "arguments": "{\"title\":\"Buy milk\"}"}]},
        {"toolCalls": [{"name": "task_create", "arguments": "{\"title\":\"Sell the car\"}"}]}
    ])", std::string(kDemoTopic) + kApproveScript);
    // Covers both a page run that failed and a model server that did not start, which the helper
    // reports as -1.
    ASSERT_EQ(r.code, 0) << r.err;

    // The script prints one object, after both decisions, so `first` and `second` are values saved
    // earlier while each change was still waiting.
    const json seen = r.last_with("tasks");
    ASSERT_TRUE(seen.is_object()) << r.out << r.err;
    EXPECT_EQ(seen["error"], "");
    // This is the sentence a person reads, while the next check takes the parameters shown with
    // it. Those are parsed before comparing, so spacing and key order in the panel do not matter.
    EXPECT_EQ(seen["first"]["who"], "Create the task “Buy milk”");
    EXPECT_EQ(seen["first"]["params"], json({{"title", "Buy milk"}}));
    EXPECT_EQ(seen["second"]["params"], json({{"title", "Sell the car"}}));
    // Approved once, declined once: one task, and both outcomes in the conversation.
    EXPECT_EQ(seen["tasks"], json::array({"Buy milk"}));
    // Each outcome is a line in words, never the tool's name or its JSON.
    EXPECT_EQ(seen["tools"], json::array({"Created the task “Buy milk”.", "Declined: Create the task “Sell the car”. Nothing was changed."}));
}

// Real input through the X server: `x` runs xdotool, `click` puts the
// pointer on an element and clicks, `say` types a message and presses Enter.
constexpr const char* kRealInput = R"JS(
await waitFor(() => $('#chat-agent') && $('#chat-agent').textContent !== '', 'the panel to start');
const x = (...args) => probe.xdotool(args.map(String));
// The main window: the largest of the probe's windows.
let win = '';
let area = 0;
for (const id of (await x('search', '--onlyvisible', '--pid', probe.pid)).split(/\s+/).filter(Boolean)) {
  const g = /Geometry: (\d+)x(\d+)/.exec(await x('getwindowgeometry', id));
  if (g && g[1] * g[2] > area) { area = g[1] * g[2]; win = id; }
}
if (!win) throw new Error('no window of the probe');
await x('windowfocus', '--sync', win);
// Where the page sits in the window: one pointer move, seen by the page.
let seen = null;
document.addEventListener('mousemove', (e) => { seen = [e.clientX, e.clientY]; });
await x('mousemove', '--window', win, 300, 300);
await waitFor(() => seen, 'the pointer over the page');
const [dx, dy] = [300 - seen[0], 300 - seen[1]];
const click = async (el) => {
  el.scrollIntoView({ block: 'center' });
  await probe.sleep(100);
  const r = el.getBoundingClientRect();
  await x('mousemove', '--window', win, Math.round(r.left + r.width / 2 + dx), Math.round(r.top + r.height / 2 + dy));
  await x('click', 1);
};
const say = async (words) => {
  await click($('#chat-input'));
  await waitFor(() => document.activeElement === $('#chat-input'), 'the message box to take the keys');
  await x('type', '--delay', 15, words);
  await x('key', 'Return');
};
)JS";

// Real key and pointer input on a display of the test's own: the person
// types the message, sees the change in words and clicks Approve; a second
// change is left waiting, the program restarts, and no Approve is left.
constexpr const char* kInputScript = R"JS(
if (probe.run === 0) {
  await demoTopic();

  await say('Add a task: Buy milk');
  await waitFor(() => $('.chat-approve'), 'the waiting change');
  const prompt = $('.chat-pending-summary').textContent;
  await probe.shot('chat-approval-in-words');
  await click($('.chat-approve'));
  await waitFor(() => $('#chat-pending').hidden && document.querySelector('.msg.note'), 'the approved result');
  await open('todo');
  await waitFor(() => $('#main').textContent.includes('Buy milk'), 'the task in the To-Do view');
  const listed = true;
  await open('command-center-radial');
  await waitFor(() => $('#chat-input') && !$('#chat-send').disabled, 'the chat again');

  await say('Add a task: Sell the car');
  await waitFor(() => $('.chat-approve'), 'the second waiting change');
  const left = $('.pending-item').dataset.nonce;
  localStorage.setItem('qv.test.leftNonce', left);
  probe.print({ prompt, listed, typed: $$('.msg.user .text').map((e) => e.textContent), second: $('.chat-pending-summary').textContent });
  await probe.invoke('plugin:process|restart', {});
  await probe.sleep(60000);
} else {
  await waitFor(() => $('#chat-topic').value && !$('#chat-send').disabled, 'the panel after the restart');
  await probe.sleep(500);
  const left = localStorage.getItem('qv.test.leftNonce');
  let refused = null;
  try {
    await probe.invoke('tool_call_proxy', { name: 'task_create', params: JSON.stringify({ title: 'Sell the car', _nonce: left }) });
  } catch (e) { refused = String(e); }
  probe.print({
    restarted: probe.run,
    approveButtons: $$('.chat-approve').length,
    pendingHidden: $('#chat-pending').hidden,
    listed: await probe.invoke('tool_call_proxy', { name: 'pending_confirmations', params: JSON.stringify({ projectId: $('#chat-project').value, topicId: $('#chat-topic').value }) }),
    left: Boolean(left),
    refused,
    tasks: (await probe.invoke('tool_call_proxy', { name: 'tasks_list', params: '{}' })).map((t) => t.title),
  });
}
)JS";

// Page coordinates must be turned into window coordinates before a real click. The script moves
// the pointer to 300,300 in the window and notes where the page saw it: if that was 300,260, then
// `dx` is 0 and `dy` is 40, and an element centred at 100,50 is clicked at 100,90. A display of
// its own keeps other windows and pointers out of this, and it must be ready before the program
// starts.
TEST(ChatPanel, AChangeIsApprovedByRealInputAndNoApproveOutlivesARestart) {
    QV_NEED_DISPLAY();
    PrivateDisplay display;
    ASSERT_TRUE(display.ready()) << "Xvfb did not start";
    // Only the first call carries a due date, so the two summaries cover both wordings: "Buy milk"
    // must end in ", due 2025-06-01" and "Sell the car" must have no such ending. The joined order
    // is needed: `kInputScript` calls `demoTopic` from the first piece and `say` and `click` from
    // the second.
    auto r = run_scripted_chat(R"([
        {"toolCalls": [{"name": "task_create", "arguments": "{\"title\":\"Buy milk\",\"dueDate\":\"2025-06-01\"}"}]},
        {"toolCalls": [{"name": "task_create", "arguments": "{\"title\":\"Sell the car\"}"}]}
    ])", std::string(kDemoTopic) + kRealInput + kInputScript);
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // Two objects are printed, one on each side of the restart. `prompt` appears only in the
    // earlier and `restarted` only in the later; `listed` is in both and would not tell them
    // apart.
    const json first = r.last_with("prompt");
    ASSERT_TRUE(first.is_object()) << r.out << r.err;
    EXPECT_EQ(first["prompt"], "Create the task “Buy milk”, due 2025-06-01");
    // Read from the page before the restart. It shows that the typed keys arrived whole and in
    // order, and that Enter sent each message once.
    EXPECT_EQ(first["typed"], json::array({"Add a task: Buy milk", "Add a task: Sell the car"}));
    EXPECT_EQ(first["second"], "Create the task “Sell the car”");
    const json after = r.last_with("restarted");
    ASSERT_TRUE(after.is_object()) << r.out << r.err;
    // `probe.run` is 0 in the first start, so 1 means the program came back exactly once before
    // this object was printed.
    EXPECT_EQ(after["restarted"], 1);
    // The waiting change must be gone from the buttons, from the pending box and from the core's
    // own list for this topic. An empty page alone would not show that the core had dropped it.
    EXPECT_EQ(after["approveButtons"], 0);
    EXPECT_EQ(after["pendingHidden"], true);
    EXPECT_EQ(after["listed"], json::array());
    // The page kept the nonce it was offered before the restart: the core refuses it.
    ASSERT_EQ(after["left"], true);
    // `refused` stays null when the core accepts the old nonce. Reading null as a string throws,
    // so an accepted call fails the test here too, though by an exception rather than by this
    // comparison.
    EXPECT_NE(after["refused"].get<std::string>().find("the program was restarted"),
              std::string::npos)
        << after["refused"];
    // "Sell the car" was asked for before the restart and tried again with the old nonce after it;
    // its absence shows that neither attempt created the task.
    EXPECT_EQ(after["tasks"], json::array({"Buy milk"}));
}

// The conversation keeps its newest message in view, by real input: it opens
// there after a restart, stays there after a message and a decision, keeps
// the place of a person who scrolled up to read, and the message box says
// that sending cancels what waits before it does.
constexpr const char* kFollowScript = R"JS(
const place = () => {
  const l = $('#chat-log');
  return { end: l.scrollHeight - l.scrollTop - l.clientHeight, top: l.scrollTop, overflows: l.scrollHeight > l.clientHeight + 50 };
};
const shownWhole = (n, within = $('#chat-log')) => {
  const l = within.getBoundingClientRect();
  const r = n.getBoundingClientRect();
  return r.top >= l.top - 1 && r.bottom <= l.bottom + 1;
};
const notes = () => $$('#chat-log .msg.note').map((e) => e.textContent);
const cancels = () => { const c = $('#chat-cancels'); return c && !c.hidden ? c.textContent : null; };
const ready = () => $('#chat-pending').hidden && !$('#chat-send').disabled;
const wheel = async (button, times) => {
  const r = $('#chat-log').getBoundingClientRect();
  await x('mousemove', '--window', win, Math.round(r.left + r.width / 2 + dx), Math.round(r.top + r.height / 2 + dy));
  await x('click', '--repeat', times, '--delay', 40, button);
};

if (probe.run === 0) {
  await demoTopic();
  // A conversation longer than the log shows.
  const lines = (n) => Array.from({ length: 14 }, (_, i) => `Line ${i + 1} of note ${n}`).join('\n');
  for (let n = 1; n <= 4; n++) {
    await probe.invoke('send_agent_message_stream', { projectId: $('#chat-project').value, topicId: $('#chat-topic').value, message: lines(n) });
  }
  await probe.invoke('plugin:process|restart', {});
  await probe.sleep(60000);
} else {
  await waitFor(() => !$('#chat-send').disabled && $$('#chat-log .msg').length >= 8, 'the conversation after the restart');
  await probe.sleep(500);
  const opened = { ...place(), lastShown: shownWhole($$('#chat-log > li').at(-1)) };

  await say('Add a task: Buy milk');
  await waitFor(() => $('.chat-approve') && !$('#chat-send').disabled, 'the waiting change');
  await probe.sleep(300);
  const asked = { ...place(), cancels: cancels(), buttonsShown: shownWhole($('.chat-approve'), $('#chat-pending')) && shownWhole($('.chat-decline'), $('#chat-pending')) };
  await probe.shot('chat-sending-cancels-what-waits');
  await click($('.chat-approve'));
  await waitFor(() => ready() && notes().length === 1, 'the approved result');
  await probe.sleep(300);
  const approved = { ...place(), lastShown: shownWhole($$('#chat-log > li').at(-1)), cancelsHidden: cancels() === null };
  await probe.shot('chat-after-a-decision');
  // Away to another place and back, by the navigation: the chat opens at its newest message again.
  await click($('a[data-view-link="todo"]'));
  await waitFor(() => $('#main[data-view="todo"][data-view-ready]'), 'the To-Do view');
  await click($('a[data-view-link="command-center-radial"]'));
  await waitFor(() => $('#main[data-view="command-center-radial"][data-view-ready]') && $('#chat-log'), 'home again');
  await probe.sleep(500);
  const back = place();

  // Scrolled up to read, a decision leaves the person where they are.
  await say('Add a task: Sell the car');
  await waitFor(() => $('.chat-decline') && !$('#chat-send').disabled, 'the second waiting change');
  await probe.sleep(300);
  await wheel(4, 3);
  await waitFor(() => place().end > 100, 'the log scrolled up');
  await probe.sleep(300);
  const readingAt = place().top;
  await click($('.chat-decline'));
  await waitFor(() => ready() && notes().length === 2, 'the decline');
  await probe.sleep(300);
  const declined = { ...place(), readingAt };

  // Back at the end, a message sent while a change waits cancels it, and says so.
  await wheel(5, 40);
  await waitFor(() => place().end < 24, 'the log back at its end');
  await say('Add a task: Pay rent');
  await waitFor(() => $('.chat-approve') && !$('#chat-send').disabled, 'the third waiting change');
  const warned = cancels();
  await say('Never mind');
  await waitFor(() => ready() && $$('.msg.user .text').at(-1).textContent === 'Never mind' && !$('.msg.streaming'), 'the answer');
  await probe.sleep(300);
  await probe.shot('chat-cancelled-by-a-new-message');
  // An answer with steps: its name, its folded steps and its text one under another.
  const bubble = $$('#chat-log .msg.assistant').find((m) => m.querySelector('details.steps'));
  const box = (s) => bubble.querySelector(s).getBoundingClientRect();
  const [who, steps, said] = [box('.who'), box('details.steps > summary'), box('.text')];
  const summary = bubble.querySelector('details.steps > summary');
  probe.print({
    bubble: { stacked: steps.top >= who.bottom - 1 && said.top >= steps.bottom - 1, stepsOneLine: steps.height < 24, stepsWhole: summary.scrollWidth <= summary.clientWidth + 1, steps: summary.textContent },
    opened, asked, approved, back, declined, warned,
    cancelsHidden: cancels() === null,
    notes: notes(),
    last: { ...place(), lastShown: shownWhole($$('#chat-log > li').at(-1)) },
    tasks: (await probe.invoke('tool_call_proxy', { name: 'tasks_list', params: '{}' })).map((t) => t.title),
    error: $('#chat-error').textContent,
  });
}
)JS";

// The first start only fills the conversation, with four messages of 14 lines each, and restarts;
// everything measured comes from the second start. Positions are taken after short sleeps, so that
// scrolling which follows a change has settled before it is read.
TEST(ChatPanel, TheConversationFollowsItsNewestMessageUnlessThePersonReadsBack) {
    QV_NEED_DISPLAY();
    PrivateDisplay display;
    ASSERT_TRUE(display.ready()) << "Xvfb did not start";
    // Eight turns for eight messages, in sending order: four fillers before the restart, three
    // changes that are approved, declined and cancelled, and the answer to "Never mind". The
    // server keeps its place across the program's restart, so the turns after it carry on from the
    // fifth.
    auto r = run_scripted_chat(R"([
        {"reply": "Noted."}, {"reply": "Noted."}, {"reply": "Noted."}, {"reply": "Noted."},
        {"toolCalls": [{"name": "task_create", "arguments": "{\"title\":\"Buy milk\"}"}]},
        {"toolCalls": [{"name": "task_create", "arguments": "{\"title\":\"Sell the car\"}"}]},
        {"toolCalls": [{"name": "task_create", "arguments": "{\"title\":\"Pay rent\"}"}]},
        {"reply": "All right."}
    ])", std::string(kDemoTopic) + kRealInput + kFollowScript);
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // Printed once, at the very end of the second start, so a wait that fails anywhere in the
    // script leaves no object to find.
    const json seen = r.last_with("opened");
    ASSERT_TRUE(seen.is_object()) << r.out << r.err;
    EXPECT_EQ(seen["error"], "");
    // After the restart the conversation opens at its newest message.
    EXPECT_EQ(seen["opened"]["overflows"], true) << seen["opened"];
    // `end` is the distance in pixels from the bottom of the view to the bottom of the content: a
    // content height of 900, scrolled by 490 in a view of 400, gives 10 and passes. The overflow
    // check before it matters, because a log that fits its box has a distance of 0 without any
    // scrolling.
    EXPECT_LT(seen["opened"]["end"].get<double>(), 24) << seen["opened"];
    // Compares the rectangles of the last item and the log, allowing one pixel for rounding. It
    // catches an item that is cut off although the distance to the end is small.
    EXPECT_EQ(seen["opened"]["lastShown"], true);
    // A new message and a decision keep the newest line in view.
    EXPECT_LT(seen["asked"]["end"].get<double>(), 24) << seen["asked"];
    // However long the conversation, the waiting change shows its buttons.
    EXPECT_EQ(seen["asked"]["buttonsShown"], true) << seen["asked"];
    // The pending box closes with the decision and a note is added, so both the view and its
    // content change size here. The newest line has to stay in view through that.
    EXPECT_LT(seen["approved"]["end"].get<double>(), 24) << seen["approved"];
    // A log that had lost its older messages would also be at its end, but with nothing to scroll.
    // A position above 0 rules that out.
    EXPECT_GT(seen["approved"]["top"].get<double>(), 0) << seen["approved"];
    EXPECT_EQ(seen["approved"]["lastShown"], true);
    // Going to another view and back by the navigation opens the chat again without a restart, so
    // this covers a separate way of arriving at the log.
    EXPECT_LT(seen["back"]["end"].get<double>(), 24) << seen["back"];
    // Scrolled up to read, the person stays where they were.
    EXPECT_GT(seen["declined"]["end"].get<double>(), 100) << seen["declined"];
    // The distance to the end may grow as the note is added below, so the scroll position itself
    // is compared, within 30 pixels. With `readingAt` at 600, a position of 585 passes, while a
    // jump to the end, more than 100 pixels further down, fails.
    EXPECT_NEAR(seen["declined"]["top"].get<double>(), seen["declined"]["readingAt"].get<double>(), 30)
        << seen["declined"];
    // Before sending, the box says what sending does to the waiting change;
    // after, the conversation says what became of it.
    EXPECT_EQ(seen["asked"]["cancels"], "Sending a message now cancels the change that waits for your approval.");
    // The warning belongs to a waiting change, so it has to go once that change is decided. The
    // script records null for a warning that is hidden or absent.
    EXPECT_EQ(seen["approved"]["cancelsHidden"], true);
    // Read while the third change waits, just before "Never mind" is sent, so the warning must
    // come back for a later change after having been hidden.
    EXPECT_EQ(seen["warned"], "Sending a message now cancels the change that waits for your approval.");
    EXPECT_EQ(seen["cancelsHidden"], true);
    // The three notes stand in the order of the decisions. Comparing the whole list also catches a
    // doubled note or one dropped when the view was left and reopened.
    EXPECT_EQ(seen["notes"], json::array({"Created the task “Buy milk”.",
                                          "Declined: Create the task “Sell the car”. Nothing was changed.",
                                          "Cancelled because you sent a new message: Create the task “Pay rent”."}));
    EXPECT_LT(seen["last"]["end"].get<double>(), 24) << seen["last"];
    // Three changes were proposed and one approved, so a declined or cancelled change that still
    // ran would show up as an extra title.
    EXPECT_EQ(seen["tasks"], json::array({"Buy milk"}));
    // "Agent", its steps and its answer read one under another, the steps line whole.
    EXPECT_EQ(seen["bubble"]["stacked"], true) << seen["bubble"];
    // A summary line under 24 pixels high counts as one line. The next check compares its content
    // width with its visible width, allowing one pixel, because a line kept to one row could still
    // be cut off at the side.
    EXPECT_EQ(seen["bubble"]["stepsOneLine"], true) << seen["bubble"];
    EXPECT_EQ(seen["bubble"]["stepsWhole"], true) << seen["bubble"];
}

}  // namespace
}  // namespace qv::gui_test
