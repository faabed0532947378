// The chat panel: pick or create a project and topic, give the conversation a
// working folder for the agent's file tools, talk to the agent and watch its
// answer stream in; interrupt or stop a running answer; approve or decline an
// action the agent asked to take.
import { connected, invoke, listen, errorText } from './core.js';
import { el } from './dom.js';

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
  const folder = el('code', { id: 'chat-folder', 'aria-live': 'polite' });
  const pickFolder = el('button', { id: 'chat-folder-pick', type: 'button', class: 'small', title: 'The agent can read and, with your approval, change files in this folder only' }, 'Choose folder…');
  const clearFolder = el('button', { id: 'chat-folder-clear', type: 'button', class: 'small', 'aria-label': 'Clear the working folder' }, 'Clear');
  const agent = el('div', { id: 'chat-agent', class: 'hint' });
  const log = el('ol', { id: 'chat-log', class: 'chat-log', 'aria-live': 'polite' });
  const error = el('div', { id: 'chat-error', class: 'hint bad', role: 'alert' });
  const pending = el('div', { id: 'chat-pending', class: 'pending', hidden: true });
  const input = el('textarea', { id: 'chat-input', rows: 3, placeholder: 'Message the agent (Enter sends, Shift+Enter for a new line)', 'aria-label': 'Message' });
  const send = el('button', { id: 'chat-send', type: 'button' }, 'Send');
  const interrupt = el('button', { id: 'chat-interrupt', type: 'button', class: 'small', title: 'Stop the answer; the text in the box, if any, becomes your next word' }, 'Interrupt');
  const stop = el('button', { id: 'chat-stop', type: 'button', class: 'small', title: 'End the running agent' }, 'Stop');

  root.replaceChildren(
    el('div', { class: 'row' }, project, topic),
    el('div', { class: 'row' }, newName, newProject, newTopic),
    el('div', { class: 'row chat-folder' }, el('span', { class: 'hint' }, 'Working folder:'), folder, pickFolder, clearFolder),
    agent, log, pending, error,
    input,
    el('div', { class: 'row' }, send, interrupt, stop));

  const state = { projects: [], topics: [], projectId: '', topicId: '', busy: false };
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
    folder.textContent = chosen || 'none: the agent cannot reach your files';
    folder.classList.toggle('hint', !chosen);
  }

  function options(select, records, chosen, empty) {
    select.replaceChildren(...(records.length
      ? records.map((r) => el('option', { value: r.id, selected: r.id === chosen }, r.name))
      : [el('option', { value: '' }, empty)]));
    select.value = chosen;
  }

  function message(role, text, extra = '') {
    const body = el('div', { class: 'text' }, text);
    const item = el('li', { class: `msg ${role} ${extra}`.trim() },
      el('div', { class: 'who' }, role === 'user' ? 'You' : role === 'assistant' ? 'Agent' : role), body);
    log.append(item);
    log.scrollTop = log.scrollHeight;
    return { item, body };
  }

  // A tool exchange of the stored history, in words.
  function toolText(m) {
    let v = null;
    try {
      v = JSON.parse(m.content);
    } catch (e) {
      return m.content;
    }
    if (m.role === 'tool_call') return `Runs ${((v && v.calls) || []).map((c) => c.name).join(', ')}`;
    return `${v && v.name ? `${v.name}: ` : ''}${v && typeof v.content === 'string' ? v.content : JSON.stringify(v && v.content)}`;
  }

  function showHistory(messages) {
    log.replaceChildren();
    for (const m of messages) {
      if (m.role === 'tool_call' || m.role === 'tool_result') message('tool', toolText(m), 'tool');
      else message(m.role, m.content);
    }
    if (!messages.length) log.append(el('li', { class: 'hint empty' }, state.topicId ? 'No messages yet.' : 'Create a project and a topic to start.'));
  }

  function render() {
    options(project, state.projects, state.projectId, 'No projects');
    options(topic, state.topics, state.topicId, state.projectId ? 'No topics' : '—');
    save(SAVED_PROJECT, state.projectId);
    save(SAVED_TOPIC, state.topicId);
    showFolder();
    setBusy(state.busy);
  }

  async function guarded(work) {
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

  async function loadHistory() {
    showHistory(state.topicId
      ? await invoke('get_history', { projectId: state.projectId, topicId: state.topicId })
      : []);
  }

  async function loadTopics(wanted) {
    state.topics = state.projectId ? await invoke('list_topics', { projectId: state.projectId }) : [];
    state.topicId = state.topics.some((t) => t.id === wanted) ? wanted : (state.topics[0] ? state.topics[0].id : '');
    render();
    await loadHistory();
  }

  function showAgent(who) {
    agent.textContent = who.error ? who.error
      : `Answers come from ${who.provider || 'the configured provider'}${who.model ? ` · ${who.model}` : ''}`;
  }
  // The settings form saved another provider or model.
  window.addEventListener('qv-settings-saved', (e) => showAgent(e.detail || {}));

  async function start() {
    const batch = await invoke('startup_init', { projectId: saved(SAVED_PROJECT), topicId: saved(SAVED_TOPIC) });
    state.projects = batch.projects || [];
    state.projectId = batch.projectId || '';
    state.topics = batch.topics || [];
    state.topicId = batch.topicId || '';
    showAgent(batch.agent || {});
    render();
    showHistory(batch.messages || []);
  }

  project.addEventListener('change', () => guarded(async () => {
    state.projectId = project.value;
    await loadTopics('');
  }));
  topic.addEventListener('change', () => guarded(async () => {
    showPending(null);
    state.topicId = topic.value;
    render();
    await loadHistory();
  }));
  newProject.addEventListener('click', () => guarded(async () => {
    const name = newName.value.trim();
    if (!name) throw 'Type a name for the new project first';
    const created = await invoke('create_project', { name });
    newName.value = '';
    state.projects = await invoke('list_projects', {});
    state.projectId = created.id;
    await loadTopics('');
  }));
  newTopic.addEventListener('click', () => guarded(async () => {
    const name = newName.value.trim();
    if (!name) throw 'Type a name for the new topic first';
    const created = await invoke('create_topic', { projectId: state.projectId, name });
    newName.value = '';
    await loadTopics(created.id);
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

  function stepText(step) {
    if (!step || typeof step !== 'object') return '';
    return [step.type, step.content].filter(Boolean).join(': ');
  }

  listen('agent-stream-token', ({ payload }) => {
    if (!live || !payload || payload.topicId !== live.topicId) return;
    live.text += payload.content;
    live.body.textContent = live.text;
    log.scrollTop = log.scrollHeight;
  });
  listen('agent-stream-reset', ({ payload }) => {
    if (!live || !payload || payload.topicId !== live.topicId) return;
    live.text = '';
    live.body.textContent = '';
  });
  listen('agent-stream-step', ({ payload }) => {
    if (!live || !payload || payload.topicId !== live.topicId) return;
    const text = stepText(payload.step);
    if (text) live.item.insertBefore(el('div', { class: 'step' }, text), live.body);
  });

  // An action the agent wants to take waits here for the person: approval
  // runs it once through tool_call_proxy (the nonce binds it), and the
  // result joins the conversation; declining leaves it undone.
  function showPending(ask) {
    if (!ask || typeof ask !== 'object' || !ask.nonce) {
      pending.hidden = true;
      pending.replaceChildren();
      return;
    }
    const params = ask.params && typeof ask.params === 'object' ? ask.params : {};
    const approve = el('button', { id: 'chat-approve', type: 'button' }, 'Approve');
    const decline = el('button', { id: 'chat-decline', type: 'button', class: 'small' }, 'Decline');
    const outcome = el('div', { id: 'chat-pending-outcome', class: 'hint' });
    pending.replaceChildren(
      el('div', { class: 'who' }, `The agent asks to run ${ask.toolName}`),
      el('div', { class: 'text' }, ask.reason || ''),
      el('pre', { id: 'chat-pending-params' }, JSON.stringify(params, null, 2)),
      el('div', { class: 'row' }, approve, decline),
      outcome);
    pending.hidden = false;
    const decide = (name, body) => guarded(async () => {
      approve.disabled = true;
      decline.disabled = true;
      try {
        await invoke('tool_call_proxy', { name, params: JSON.stringify({ ...body, _nonce: ask.nonce }) });
      } catch (e) {
        outcome.textContent = errorText(e);
        approve.disabled = false;
        decline.disabled = false;
        return;
      }
      showPending(null);
      await loadHistory();
    });
    approve.addEventListener('click', () => decide(ask.toolName, params));
    decline.addEventListener('click', () => decide('decline_confirmation', {}));
  }

  async function sendMessage() {
    const text = input.value;
    if (!text.trim() || state.busy || !state.topicId) return;
    const workingDirectory = workingFolder();
    showError('');
    const empty = log.querySelector('.empty');
    if (empty) empty.remove();
    message('user', text);
    input.value = '';
    const shown = message('assistant', '', 'streaming');
    live = { topicId: state.topicId, text: '', ...shown };
    setBusy(true);
    try {
      const reply = await invoke('send_agent_message_stream', {
        projectId: state.projectId, topicId: state.topicId, message: text,
        ...(workingDirectory ? { workingDirectory } : {}),
      });
      shown.body.textContent = reply.response;
      shown.item.classList.remove('streaming');
      if (!reply.finished) shown.item.classList.add('unfinished');
      showPending(reply.needsConfirmation);
    } catch (e) {
      shown.item.remove();
      showError(errorText(e));
      // The message was not answered: give it back for another try.
      if (!input.value) input.value = text;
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
