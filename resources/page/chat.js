// The chat panel: pick or create a project and topic, give the conversation a
// working folder for the agent's file tools, talk to the agent and watch its
// answer stream in; interrupt or stop a running answer; approve or decline an
// action the agent asked to take.
import { connected, invoke, listen, errorText } from './core.js';
import { el } from './dom.js';
import { changeParts, sentence } from './ui/change.js';
import { providerLabel } from './settings.js';

const SAVED_PROJECT = 'qv.chat.projectId';
const SAVED_TOPIC = 'qv.chat.topicId';

function saved(key) {
  try {
    return localStorage.getItem(key) || '';
  } catch (e) {
    return '';
  }
}

function save(key, value) {
  try {
    if (value) localStorage.setItem(key, value);
    else localStorage.removeItem(key);
  } catch (e) {
    // Private mode: the choice just is not remembered.
  }
}

// What the agent does with a tool, in words: a person knows no tool names.
const TOOL_WORDS = {
  file_list: 'Looking in the working folder',
  file_read: 'Reading a file',
  file_search: 'Searching the files',
  file_write: 'Asking to write a file',
  file_move: 'Asking to move a file',
  file_delete: 'Asking to delete a file',
  news_list: 'Reading the news',
  calendar_list: 'Looking at the calendar',
  business_active: 'Checking the active business',
};

export function toolWords(name) {
  const n = String(name || '');
  if (TOOL_WORDS[n]) return TOOL_WORDS[n];
  if (/_(list|search)$/.test(n)) return 'Looking up your data';
  if (n.startsWith('mcp__')) return 'Using a connected service';
  // A change waits for the person's approval: the card below says which.
  if (/_(create|update|delete|set_status|toggle|save|record|move|send|run)$/.test(n)) return 'Asking to make a change';
  return 'Using a tool';
}

// A path as the working folder's tools take it: relative to that folder.
export function inFolder(path, folder = '') {
  let p = String(path).trim();
  const f = String(folder || '').replace(/[\\/]+$/, '');
  if (f && p.startsWith(f) && (p.length === f.length || '/\\'.includes(p[f.length]))) p = p.slice(f.length + 1);
  p = p.replace(/^(\.[\\/])+/, '');
  return p === '' || p === '.' ? '' : p;
}

// What the file tools do, named by the file when the call says which.
const FILE_WORDS = {
  file_list: (a, f) => (inFolder(a.path || '', f) ? `Looking in the folder ${inFolder(a.path, f)}` : null),
  file_read: (a, f) => (inFolder(a.path || '', f) ? `Reading the file ${inFolder(a.path, f)}` : null),
  file_search: (a, f) => (typeof a.query === 'string' && a.query
    ? `Searching the files for “${a.query}”${inFolder(a.path || '', f) ? ` in ${inFolder(a.path, f)}` : ''}` : null),
  file_write: (a, f) => (inFolder(a.path || '', f) ? `Asking to write the file ${inFolder(a.path, f)}` : null),
  file_move: (a, f) => (inFolder(a.from || '', f) && inFolder(a.to || '', f) ? `Asking to move ${inFolder(a.from, f)} to ${inFolder(a.to, f)}` : null),
  file_delete: (a, f) => (inFolder(a.path || '', f) ? `Asking to delete ${inFolder(a.path, f)}` : null),
};

// One tool call {name, arguments (JSON text)} in words; `folder` the
// conversation's working folder.
export function callWords(call, folder = '') {
  const name = call && typeof call.name === 'string' ? call.name : '';
  let args = null;
  try {
    args = JSON.parse(call && call.arguments);
  } catch (e) {
    args = null;
  }
  const words = FILE_WORDS[name] && args && typeof args === 'object' ? FILE_WORDS[name](args, folder) : null;
  return words || toolWords(name);
}

// A tool's answer, in words: its error sentence when it failed, never its JSON.
function answerWords(content) {
  try {
    const v = JSON.parse(content);
    if (v && typeof v === 'object' && typeof v.error === 'string') return `It failed: ${v.error}`;
  } catch (e) {
    // Plain text: what the tool said.
  }
  return 'Got an answer';
}

// A step of the running agent as a line for the person: what it is doing,
// never the step's internal type.
const STEP_WORDS = {
  // The provider as Settings names it, where the step says which.
  model_request: (c, step) => {
    const m = step.metadata && typeof step.metadata === 'object' ? step.metadata : {};
    return typeof m.provider === 'string' && m.provider ? `Asking ${providerLabel(m.provider)}${m.model ? ` · ${m.model}` : ''}` : `Asking ${c}`;
  },
  tool_call: (c, step, folder) => callWords({ name: c, arguments: step.metadata && step.metadata.arguments }, folder),
  tool_result: (c) => answerWords(c),
  confirmation_required: (c) => `Waiting for your approval: ${c}`,
  interrupt: (c) => `Interrupted: ${c}`,
};
const STEP_SHOWN = 300;

export function stepText(step, folder = '') {
  if (!step || typeof step !== 'object') return '';
  const content = typeof step.content === 'string' ? step.content.trim() : '';
  if (!content) return '';
  const words = STEP_WORDS[step.type];
  const text = words ? words(content, step, folder) : content;
  return [...text].length > STEP_SHOWN ? `${[...text].slice(0, STEP_SHOWN).join('')}…` : text;
}

// The steps of an answer folded into one small line a person may open.
function stepsLine(lines) {
  return el('details', { class: 'steps' },
    el('summary', {}, lines.length === 1 ? '1 step' : `${lines.length} steps`),
    el('ol', {}, ...lines.map((t) => el('li', {}, t))));
}

// What the message box says while changes wait: sending ends them.
export function cancelWarning(n) {
  if (n <= 0) return '';
  return n === 1 ? 'Sending a message now cancels the change that waits for your approval.'
    : `Sending a message now cancels the ${n} changes that wait for your approval.`;
}

// The line a change cancelled by a new message leaves in the conversation.
export function cancelledWords(summary) {
  const s = typeof summary === 'string' ? summary.trim() : '';
  return s ? `Cancelled because you sent a new message: ${sentence(s)}` : 'Cancelled because you sent a new message: the action was not run.';
}

// What an empty conversation says: the next step the person has to take.
export function emptyWords({ projectId = '', topicId = '' } = {}) {
  if (topicId) return 'No messages yet.';
  return projectId ? 'Type a name above and press New topic to start a conversation in this project.' : 'Create a project and a topic to start.';
}

// Near enough to the end to count as reading the newest message.
const AT_END_PX = 24;

// Whether the log still follows its newest message after a scroll: at its
// end it does; moved up (the person reading back) it does not; otherwise,
// as before.
export function stillFollowing({ scrollTop, scrollHeight, clientHeight }, lastTop, follow) {
  if (scrollHeight - scrollTop - clientHeight < AT_END_PX) return true;
  if (scrollTop < lastTop) return false;
  return follow;
}

// The working folder of one conversation. The core keeps none per topic, so
// it is the page's own choice, like the project and topic last open.
function folderKey(projectId, topicId) {
  return `qv.chat.folder:${JSON.stringify([projectId, topicId])}`;
}

export function mountChat(root) {
  const project = el('select', { id: 'chat-project', 'aria-label': 'Project' });
  const topic = el('select', { id: 'chat-topic', 'aria-label': 'Topic' });
  const newName = el('input', { id: 'chat-new-name', type: 'text', placeholder: 'Name for a new project or topic', 'aria-label': 'New name', spellcheck: 'false' });
  const newProject = el('button', { id: 'chat-new-project', type: 'button', class: 'small' }, 'New project');
  const newTopic = el('button', { id: 'chat-new-topic', type: 'button', class: 'small' }, 'New topic');
  const folder = el('span', { id: 'chat-folder', 'aria-live': 'polite' });
  const pickFolder = el('button', { id: 'chat-folder-pick', type: 'button', class: 'small', title: 'The agent can read and, with your approval, change files in this folder only' }, 'Choose folder…');
  const clearFolder = el('button', { id: 'chat-folder-clear', type: 'button', class: 'small', 'aria-label': 'Clear the working folder' }, 'Clear');
  const agent = el('div', { id: 'chat-agent', class: 'hint' });
  const log = el('ol', { id: 'chat-log', class: 'chat-log', 'aria-live': 'polite' });
  const error = el('div', { id: 'chat-error', class: 'hint bad', role: 'alert' });
  const pending = el('div', { id: 'chat-pending', class: 'pending', hidden: true, 'aria-live': 'polite' });
  const cancels = el('div', { id: 'chat-cancels', class: 'hint warn', role: 'status', 'aria-live': 'polite', hidden: true });
  const input = el('textarea', { id: 'chat-input', rows: 3, placeholder: 'Message the agent (Enter sends, Shift+Enter for a new line)', 'aria-label': 'Message', 'aria-describedby': 'chat-cancels' });
  const send = el('button', { id: 'chat-send', type: 'button' }, 'Send');
  const interrupt = el('button', { id: 'chat-interrupt', type: 'button', class: 'small', title: 'Stop the answer; the text in the box, if any, becomes your next word' }, 'Interrupt');
  const stop = el('button', { id: 'chat-stop', type: 'button', class: 'small', title: 'End the running agent' }, 'Stop');

  root.replaceChildren(
    el('div', { class: 'row' }, project, topic),
    el('div', { class: 'row' }, newName, newProject, newTopic),
    el('div', { class: 'row chat-folder' }, el('span', { class: 'hint' }, 'Working folder:'), folder, pickFolder, clearFolder),
    agent, log, pending, error,
    cancels, input,
    el('div', { class: 'row' }, send, interrupt, stop));

  const state = { projects: [], topics: [], projectId: '', topicId: '', busy: false };
  // Whether the conversation follows its newest message: until the person
  // scrolls up, and again once they scroll back down. Only a move up counts:
  // a card coming or a message growing leaves the log short of its end too.
  let follow = true;
  let lastTop = 0;
  function scrollToNewest() {
    if (!follow) return;
    log.scrollTop = log.scrollHeight;
    lastTop = log.scrollTop;
  }
  log.addEventListener('scroll', () => {
    follow = stillFollowing(log, lastTop, follow);
    lastTop = log.scrollTop;
  });
  // The panel moved back into a view, or the box around the log changed
  // size (a card came or went): the newest message stays in sight.
  if (typeof ResizeObserver === 'function') new ResizeObserver(scrollToNewest).observe(log);
  // The answer being streamed, if any: its topic and its list item.
  let live = null;

  function showError(text) {
    error.textContent = text || '';
  }

  function setBusy(busy) {
    state.busy = busy;
    send.disabled = busy || !state.topicId;
    interrupt.disabled = !live;
    stop.disabled = !live;
    for (const c of [project, topic, newProject, newTopic]) c.disabled = busy;
    if (!busy) newTopic.disabled = !state.projectId;
    pickFolder.disabled = busy || !state.topicId;
    clearFolder.disabled = busy || !workingFolder();
  }

  function workingFolder() {
    return state.topicId ? saved(folderKey(state.projectId, state.topicId)) : '';
  }

  function showFolder() {
    const chosen = workingFolder();
    folder.replaceChildren(chosen ? el('code', {}, chosen) : el('span', { class: 'hint' }, 'none chosen (the assistant cannot reach your files)'));
  }

  function options(select, records, chosen, empty) {
    select.replaceChildren(...(records.length
      ? records.map((r) => el('option', { value: r.id, selected: r.id === chosen }, r.name))
      : [el('option', { value: '' }, empty)]));
    select.value = chosen;
  }

  function messageItem(role, text, extra = '') {
    const body = el('div', { class: 'text' }, text);
    const item = el('li', { class: `msg ${role} ${extra}`.trim() },
      el('div', { class: 'who' }, role === 'user' ? 'You' : role === 'assistant' ? 'Agent' : role), body);
    return { item, body };
  }

  function message(role, text, extra = '') {
    const shown = messageItem(role, text, extra);
    log.append(shown.item);
    scrollToNewest();
    return shown;
  }

  const noteItem = (text) => el('li', { class: 'msg note', role: 'status' }, text);

  // What became of a change that waited, as its own plain line.
  function note(text) {
    const item = noteItem(text);
    log.append(item);
    scrollToNewest();
    return item;
  }

  function parsedContent(m) {
    try {
      const v = JSON.parse(m.content);
      return v && typeof v === 'object' ? v : {};
    } catch (e) {
      return {};
    }
  }

  // The stored history: each decided change as its line in words; the
  // agent's other tool steps folded into one small line. Built whole before
  // it replaces the log, so a reader's place is kept. `fresh`: another
  // conversation (or the first) opens at its newest message.
  function showHistory(messages, { fresh = true } = {}) {
    const out = [];
    let steps = [];
    const flush = () => {
      if (steps.length) out.push(el('li', { class: 'msg tool' }, stepsLine(steps)));
      steps = [];
    };
    for (let i = 0; i < messages.length; i += 1) {
      const m = messages[i];
      if (m.role === 'tool_call') {
        const results = [];
        while (i + 1 < messages.length && messages[i + 1].role === 'tool_result') results.push(parsedContent(messages[(i += 1)]));
        const said = results.filter((r) => typeof r.said === 'string' && r.said);
        if (said.length === results.length && said.length) {
          flush();
          for (const r of said) out.push(noteItem(r.said));
          continue;
        }
        for (const c of parsedContent(m).calls || []) steps.push(callWords(c, workingFolder()));
        for (const r of results) {
          if (r.said) steps.push(r.said);
          else steps.push(answerWords(typeof r.content === 'string' ? r.content : JSON.stringify(r.content ?? null)));
        }
      } else if (m.role === 'tool_result') {
        const r = parsedContent(m);
        if (r.said) {
          flush();
          out.push(noteItem(r.said));
        }
      } else {
        flush();
        out.push(messageItem(m.role, m.content).item);
      }
    }
    flush();
    if (!messages.length) out.push(el('li', { class: 'hint empty' }, emptyWords(state)));
    log.replaceChildren(...out);
    if (fresh) follow = true;
    scrollToNewest();
  }

  function render() {
    options(project, state.projects, state.projectId, 'No projects');
    options(topic, state.topics, state.topicId, state.projectId ? 'No topics' : '—');
    save(SAVED_PROJECT, state.projectId);
    save(SAVED_TOPIC, state.topicId);
    showFolder();
    setBusy(state.busy);
  }

  // Bumped by whatever a person starts here, so that an answer asked for
  // before it does not undo it.
  let turn = 0;

  async function guarded(work) {
    turn += 1;
    showError('');
    setBusy(true);
    try {
      await work();
    } catch (e) {
      showError(errorText(e));
    } finally {
      setBusy(false);
    }
  }

  async function loadHistory(options) {
    showHistory(state.topicId
      ? await invoke('get_history', { projectId: state.projectId, topicId: state.topicId })
      : [], options);
  }

  async function loadTopics(wanted) {
    state.topics = state.projectId ? await invoke('list_topics', { projectId: state.projectId }) : [];
    state.topicId = state.topics.some((t) => t.id === wanted) ? wanted : (state.topics[0] ? state.topics[0].id : '');
    render();
    await loadHistory();
  }

  function showAgent(who) {
    agent.textContent = who.error ? who.error
      : `Answers come from ${who.provider ? providerLabel(who.provider) : 'the configured provider'}${who.model ? ` · ${who.model}` : ''}`;
  }
  // The settings form saved another provider or model.
  window.addEventListener('qv-settings-saved', (e) => showAgent(e.detail || {}));

  // The projects, the topics of one, a topic's messages and what waits
  // there, in one answer: after a start and after a new project or topic.
  async function show(projectId, topicId) {
    const mine = turn;
    const batch = await invoke('startup_init', { projectId, topicId });
    if (mine !== turn) return;
    state.projects = batch.projects || [];
    state.projectId = batch.projectId || '';
    state.topics = batch.topics || [];
    state.topicId = batch.topicId || '';
    showAgent(batch.agent || {});
    render();
    showHistory(batch.messages || []);
    showPending(batch.pending || []);
  }

  const start = () => show(saved(SAVED_PROJECT), saved(SAVED_TOPIC));

  project.addEventListener('change', () => guarded(async () => {
    showPending([]);
    state.projectId = project.value;
    await loadTopics('');
    await loadPending();
  }));
  topic.addEventListener('change', () => guarded(async () => {
    showPending([]);
    state.topicId = topic.value;
    render();
    await loadHistory();
    await loadPending();
  }));
  newProject.addEventListener('click', () => guarded(async () => {
    const name = newName.value.trim();
    if (!name) throw 'Type a name for the new project first';
    const created = await invoke('create_project', { name });
    newName.value = '';
    await show(created.id, '');
  }));
  newTopic.addEventListener('click', () => guarded(async () => {
    const name = newName.value.trim();
    if (!name) throw 'Type a name for the new topic first';
    const created = await invoke('create_topic', { projectId: state.projectId, name });
    newName.value = '';
    // A new topic is empty: it shows at once, and the answer with the rest
    // of the project follows.
    state.topics = [...state.topics, created];
    state.topicId = created.id;
    render();
    showHistory([]);
    showPending([]);
    const mine = turn;
    show(state.projectId, created.id).catch((e) => { if (mine === turn) showError(errorText(e)); });
  }));

  pickFolder.addEventListener('click', () => guarded(async () => {
    const current = workingFolder();
    const chosen = await invoke('pick_folder_dialog', current ? { defaultPath: current } : {});
    // Cancelled: the folder stays as it was.
    if (typeof chosen !== 'string' || !chosen) return;
    save(folderKey(state.projectId, state.topicId), chosen);
    showFolder();
  }));
  clearFolder.addEventListener('click', () => {
    save(folderKey(state.projectId, state.topicId), '');
    showFolder();
    setBusy(state.busy);
  });

  listen('agent-stream-token', ({ payload }) => {
    if (!live || !payload || payload.topicId !== live.topicId) return;
    live.text += payload.content;
    live.body.textContent = live.text;
    scrollToNewest();
  });
  listen('agent-stream-reset', ({ payload }) => {
    if (!live || !payload || payload.topicId !== live.topicId) return;
    live.text = '';
    live.body.textContent = '';
  });
  listen('agent-stream-step', ({ payload }) => {
    if (!live || !payload || payload.topicId !== live.topicId) return;
    const text = stepText(payload.step, live.folder);
    if (text) live.item.insertBefore(el('div', { class: 'step', 'data-type': payload.step.type }, text), live.body);
    scrollToNewest();
  });

  // The actions the agent asked for wait here, each with its own Approve
  // and Decline: exactly those the core still takes (it ends them after a
  // newer message, a restart or their time). Approval runs one once through
  // tool_call_proxy (its nonce binds it) and its outcome joins the
  // conversation; declining leaves it undone.
  let expiry = null;

  async function loadPending() {
    showPending(state.topicId
      ? await invoke('tool_call_proxy', { name: 'pending_confirmations', params: JSON.stringify({ projectId: state.projectId, topicId: state.topicId }) })
      : []);
  }

  function pendingItem(ask, refresh) {
    const params = ask.params && typeof ask.params === 'object' ? ask.params : {};
    const approve = el('button', { type: 'button', class: 'chat-approve' }, 'Approve');
    const decline = el('button', { type: 'button', class: 'small chat-decline' }, 'Decline');
    const outcome = el('div', { class: 'hint chat-pending-outcome', role: 'status' });
    const item = el('li', { class: 'pending-item', 'data-nonce': ask.nonce, 'data-summary': ask.summary || '' },
      ...changeParts(ask, { prefix: 'chat-pending' }),
      el('div', { class: 'row' }, approve, decline),
      outcome);
    const decide = (name, body) => guarded(async () => {
      approve.disabled = true;
      decline.disabled = true;
      try {
        await invoke('tool_call_proxy', { name, params: JSON.stringify({ ...body, _nonce: ask.nonce }) });
      } catch (e) {
        // Refused (it no longer waits, say): the sentence stays, the buttons go.
        approve.remove();
        decline.remove();
        outcome.textContent = errorText(e);
        item.classList.add('ended');
        countWaiting();
        return;
      }
      item.remove();
      countWaiting();
      await loadHistory({ fresh: false });
      // The newest line in words is this decision's outcome.
      const said = [...log.querySelectorAll('.msg.note')].pop();
      if (said) window.dispatchEvent(new CustomEvent('qv-chat-outcome', { detail: { text: said.textContent } }));
      await refresh();
    });
    approve.addEventListener('click', () => decide(ask.toolName, params));
    decline.addEventListener('click', () => decide('decline_confirmation', {}));
    return item;
  }

  // The heading counts what still waits, not what was first asked; the
  // message box says that sending ends it.
  function countWaiting() {
    const n = pending.querySelectorAll('.pending-item:not(.ended)').length;
    cancels.textContent = cancelWarning(n);
    cancels.hidden = n === 0;
    const heading = pending.querySelector('.chat-pending-heading');
    if (!heading) return;
    heading.textContent = n === 0 ? 'Nothing waits for your approval now'
      : n === 1 ? 'The agent asks for your approval' : `The agent asks for your approval of ${n} changes`;
  }

  function showPending(asks) {
    clearTimeout(expiry);
    const list = (Array.isArray(asks) ? asks : []).filter((a) => a && typeof a === 'object' && a.nonce);
    if (!list.length) {
      pending.hidden = true;
      pending.replaceChildren();
      countWaiting();
      return;
    }
    const refresh = async () => {
      if (!pending.querySelector('.pending-item:not(.ended)')) await loadPending();
    };
    pending.replaceChildren(
      el('div', { class: 'who chat-pending-heading' }),
      el('ol', { class: 'pending-list' }, ...list.map((a) => pendingItem(a, refresh))));
    pending.hidden = false;
    countWaiting();
    // When the first of them runs out of time, show what still waits.
    const ends = list.map((a) => Date.parse(a.expiresAt)).filter((t) => Number.isFinite(t));
    if (ends.length) expiry = setTimeout(() => loadPending().catch((e) => showError(errorText(e))), Math.max(0, Math.min(...ends) - Date.now()) + 500);
  }

  async function sendMessage() {
    const text = input.value;
    if (!text.trim() || state.busy || !state.topicId) return;
    turn += 1;
    const workingDirectory = workingFolder();
    showError('');
    const empty = log.querySelector('.empty');
    if (empty) empty.remove();
    // A new message ends what waited for approval here (the box said so);
    // the conversation says which.
    const dropped = [...pending.querySelectorAll('.pending-item:not(.ended)')].map((i) => i.dataset.summary);
    follow = true;
    for (const t of dropped) note(cancelledWords(t));
    message('user', text);
    input.value = '';
    showPending([]);
    const shown = message('assistant', '', 'streaming');
    live = { topicId: state.topicId, text: '', folder: workingDirectory, ...shown };
    setBusy(true);
    try {
      const reply = await invoke('send_agent_message_stream', {
        projectId: state.projectId, topicId: state.topicId, message: text,
        ...(workingDirectory ? { workingDirectory } : {}),
      });
      shown.body.textContent = reply.response;
      shown.item.classList.remove('streaming');
      // The answer is there: its progress folds into one small line.
      const lines = [...shown.item.querySelectorAll('.step')];
      for (const l of lines) l.remove();
      // Asking the model alone is no step worth keeping.
      if (lines.some((l) => l.dataset.type !== 'model_request')) {
        shown.item.insertBefore(stepsLine(lines.map((l) => l.textContent)), shown.body);
      }
      scrollToNewest();
      if (!reply.finished) shown.item.classList.add('unfinished');
      if (reply.needsConfirmation) loadPending().catch((e) => showError(errorText(e)));
    } catch (e) {
      shown.item.remove();
      showError(errorText(e));
      // The message was not answered: give it back for another try, and let
      // the log show what the core kept of it, so a second try is not shown twice.
      if (!input.value) input.value = text;
      try { await loadHistory(); } catch { /* the sentence above says what went wrong */ }
    } finally {
      live = null;
      setBusy(false);
    }
  }

  send.addEventListener('click', sendMessage);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      sendMessage();
    }
  });
  interrupt.addEventListener('click', async () => {
    const words = input.value.trim();
    try {
      await invoke('interrupt_agent', { intent: words ? 'redirect' : 'cancel', message: words });
      if (words) {
        follow = true;
        message('user', words);
        input.value = '';
        if (live) log.append(live.item);
      }
    } catch (e) {
      showError(errorText(e));
    }
  });
  stop.addEventListener('click', async () => {
    try {
      await invoke('stop_agent', {});
    } catch (e) {
      showError(errorText(e));
    }
  });

  render();
  if (connected) guarded(start);
  else showHistory([]);
}
