// Diagnostics: the command console and today's event log, the hardware
// survey with the model recommendation, live system metrics, the local model
// server (install, start, folder, models, pull, delete, embedding check) and
// the program's logs.
import { el, put } from '../dom.js';
import { tabs } from '../ui/tabs.js';
import { actionButton } from '../ui/action.js';
import { progressBar } from '../ui/progress.js';
import { pagedList } from '../ui/list.js';
import { outcomeLine, box, field, confirmed, DECLINED } from '../ui/outcome.js';
import { when, keepTab } from '../ui/units.js';

// How often the metrics are asked for while the view is open.
export const METRICS_EVERY_MS = 3000;
// How often the model server's state is asked for while its tab is open: it
// runs as a program of its own, started or ended outside this view too.
export const SERVER_EVERY_MS = 5000;
// Nothing in the program stops the model server once started.
export const SERVER_STOP_TEXT = 'Dravik does not stop the model server: it keeps running after Dravik closes. '
  + 'To stop it, end the program “ollama” in your system’s task manager (Task Manager on Windows), or restart the computer.';

function facts(rows) {
  return el('dl', { class: 'facts' }, rows.filter(([, v]) => v !== undefined && v !== null && v !== '')
    .flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, String(v))]));
}

function gpuText(gpu) {
  if (!gpu) return 'none found';
  return [gpu.vendor, gpu.name].filter(Boolean).join(' ') + (gpu.vram_gb ? ` (${gpu.vram_gb} GB)` : '') +
    (gpu.count > 1 ? ` × ${gpu.count}` : '');
}

function recommendationCard(r, label) {
  return el('article', { class: 'sys-card', 'data-tier': label },
    el('h4', {}, `${label}: ${r.displayName || r.modelId || ''}`),
    facts([['Model', r.modelId], ['Kind', r.tierLabel], ['Download', r.downloadGb ? `${r.downloadGb} GB` : ''],
      ['Runs here', r.canRunLocal ? 'yes' : 'no'], ['Needs the model server', r.needsOllama ? 'yes' : 'no']]),
    r.experience ? el('p', { class: 'hint' }, r.experience) : null);
}

function buildConsole(panel, ctx) {
  panel.append(el('div', { class: 'diag-grid' },
    el('section', { class: 'panel console', 'aria-labelledby': 'console-title' },
      el('h3', { id: 'console-title' }, 'Commands'), ctx.panels.console),
    el('section', { class: 'panel events', 'aria-labelledby': 'events-title' },
      el('h3', { id: 'events-title' }, 'Events'), ctx.panels.events)));
}

function buildHardware(panel, ctx, state) {
  const survey = el('div', { id: 'diag-survey', 'aria-live': 'polite' }, el('p', { class: 'hint' }, 'Surveying…'));
  const metrics = el('div', { id: 'diag-metrics', 'aria-live': 'off' });
  const metricsNote = outcomeLine({ id: 'diag-metrics-note' });
  panel.append(box('This computer', survey), box('Live metrics', metrics, metricsNote.element));

  async function loadSurvey() {
    try {
      const a = await ctx.invoke('detect_hardware_and_recommend', {});
      const h = a.hardware || {};
      const tiers = Object.entries(a.tiers || {});
      put(survey, 
        facts([['Processor', h.cpuBrand], ['Cores', h.cpuCores], ['Threads', h.cpuThreads],
          ['Memory', h.ramGb !== undefined ? `${h.ramGb} GB` : ''], ['Free disk', h.diskFreeGb !== undefined ? `${h.diskFreeGb} GB` : ''],
          ['Graphics', gpuText(h.gpu)], ['System', h.platform], ['Model server', h.ollamaInstalled ? 'installed' : 'not installed']]),
        a.recommendation ? el('div', { id: 'diag-recommendation' }, recommendationCard(a.recommendation, 'Recommended')) : null,
        tiers.length ? el('table', { class: 'sys-table', id: 'diag-tiers' },
          el('caption', {}, 'By role'),
          el('thead', {}, el('tr', {}, ['Role', 'Model', 'Kind', 'Download', 'Runs here'].map((h) => el('th', { scope: 'col' }, h)))),
          el('tbody', {}, tiers.map(([k, r]) => el('tr', { 'data-tier': k },
            el('th', { scope: 'row' }, k), el('td', {}, `${r.displayName || ''} (${r.modelId || ''})`), el('td', {}, r.tierLabel || ''),
            el('td', {}, r.downloadGb ? `${r.downloadGb} GB` : ''), el('td', {}, r.canRunLocal ? 'yes' : 'no'))))) : null);
      state.recommended = a.recommendation && a.recommendation.modelId;
    } catch (e) {
      survey.replaceChildren(el('p', { class: 'hint bad', role: 'alert' }, ctx.errorText(e)));
    }
  }

  function meter(label, percent, detail) {
    const p = Number(percent);
    return el('div', { class: 'meter' },
      el('span', { class: 'meter-label' }, label),
      el('meter', { min: '0', max: '100', value: Number.isFinite(p) ? String(p) : '0', 'aria-label': label }),
      el('span', { class: 'meter-value' }, `${Number.isFinite(p) ? Math.round(p) : '?'}%${detail ? ` · ${detail}` : ''}`));
  }

  async function loadMetrics() {
    try {
      const m = await ctx.invoke('get_system_metrics', {});
      metrics.replaceChildren(
        meter('Processor', m.cpuPercent),
        meter('Memory', m.memPercent, `${m.memUsedGb} of ${m.memTotalGb} GB`),
        meter(`Disk ${m.diskLabel || ''}`.trim(), m.diskPercent, `${m.diskUsedGb} of ${m.diskTotalGb} GB`));
      metricsNote.element.textContent = `Updated ${new Date().toLocaleTimeString()}`;
      metricsNote.element.className = 'hint';
    } catch (e) {
      metricsNote.fail(e);
    }
  }

  loadSurvey();
  loadMetrics();
  state.timer = setInterval(loadMetrics, METRICS_EVERY_MS);
}

// The installer's refusal names the setting that holds the release
// archive's checksum, which no place on the page sets.
export const NO_RELEASE_CHECKSUM = 'This copy of the program has no checksum for the model server\'s release archive, so it does not download and install the server unchecked.';
export function installFailure(sentence) {
  return /^Set ollamaReleaseSha256 in the settings/.test(sentence) ? NO_RELEASE_CHECKSUM : sentence;
}

function buildModels(panel, ctx, state) {
  const installed = el('span', { id: 'diag-ollama-installed', class: 'chip', 'aria-live': 'polite' }, '…');
  const stopHint = el('p', { class: 'hint', id: 'diag-ollama-stop', hidden: true }, SERVER_STOP_TEXT);
  const serverNote = outcomeLine({ id: 'diag-server-outcome' });
  const installBar = progressBar({
    listen: ctx.listen, event: 'ollama-install-progress', label: 'Model server installation',
    pick: (p) => {
      if (!p) return null;
      // The download's byte counts come as their own event, without a status.
      if (p.status === undefined) return p.total > 0 ? { done: p.completed || 0, total: p.total, text: `Downloading… ${Math.round((100 * (p.completed || 0)) / p.total)}%` } : null;
      return { percent: p.status === 'installed' ? 100 : undefined, text: p.message || p.status };
    },
  });
  ctx.listen('ollama-install-download-progress', ({ payload }) => installBar.update(payload));
  const install = actionButton({
    label: 'Install', id: 'diag-ollama-install',
    run: () => { serverNote.clear(); return installBar.during(() => ctx.invoke('install_ollama', {})).catch((e) => { throw installFailure(ctx.errorText(e)); }); },
    onDone: (v) => { serverNote.ok(v === 'already_installed' ? 'Already installed.' : 'Installed.'); return refresh(); },
  });
  const start = actionButton({
    label: 'Start', id: 'diag-ollama-start',
    run: () => { serverNote.clear(); return ctx.invoke('ensure_ollama_running', {}); },
    onDone: (v) => { serverNote.ok(v === 'already_running' ? 'Already running.' : 'Started.'); showServer({ running: true }); return refresh(); },
  });

  const folder = field('Model folder', { id: 'diag-models-path' });
  const folderNote = outcomeLine({ id: 'diag-models-path-outcome' });
  const saveFolder = actionButton({
    label: 'Use this folder', id: 'diag-models-path-save',
    run: () => ctx.invoke('set_ollama_models_path', { path: folder.input.value.trim() }),
    onDone: async (v) => { folderNote.ok(String(v)); await loadFolder(); },
  });

  const listNote = outcomeLine({ id: 'diag-models-outcome' });
  const models = pagedList({
    id: 'diag-models', label: 'Installed models', empty: 'No models on the model server yet.',
    // The list answers only while the server runs: it tells the badge too.
    load: async () => {
      try {
        const rows = await ctx.invoke('list_ollama_models', {});
        showServer({ running: true });
        return rows;
      } catch (e) {
        showServer({ running: false });
        // Not answering is what the badge says; the list says what to do.
        if (server.installed === false) throw 'Install the model server above to list its models.';
        if (server.installed) throw 'Start the model server above to list its models.';
        throw e;
      }
    },
    render: (m) => el('li', { class: 'sys-row', 'data-model': m.name },
      el('span', { class: 'name' }, m.name),
      el('span', { class: 'hint' }, m.size || ''),
      el('span', { class: 'hint' }, when(m.modified)),
      actionButton({
        label: 'Delete', small: true,
        run: () => confirmed({ title: `Delete ${m.name}?`, message: 'The model files will be removed from the model server.' },
          () => ctx.invoke('delete_ollama_model', { modelId: m.name })),
        onDone: (v) => { if (v !== DECLINED) { listNote.ok(`${m.name} deleted.`); return models.reload(); } return undefined; },
      }).element),
  });

  const pullId = field('Model to download', { id: 'diag-pull-model', placeholder: 'e.g. nomic-embed-text' });
  const pullNote = outcomeLine({ id: 'diag-pull-outcome' });
  const pullBar = progressBar({
    listen: ctx.listen, event: 'ollama-pull-progress', label: 'Model download',
    pick: (p) => {
      if (!p) return null;
      if (p.status === 'complete') return { percent: 100, text: `${p.model}: done` };
      const text = `${p.model}: ${p.message || 'downloading'}`;
      return typeof p.total === 'number' && p.total > 0 ? { done: p.completed || 0, total: p.total, text: `${text} (${Math.round((100 * (p.completed || 0)) / p.total)}%)` } : { text };
    },
  });
  pullBar.element.id = 'diag-pull-progress';
  const pull = actionButton({
    label: 'Download', id: 'diag-pull',
    run: () => {
      pullNote.clear();
      // Without a running server the download can only fail, and its
      // sentence would blame the connection.
      if (server.installed === false) throw 'Install the model server above first.';
      if (server.running === false) throw 'Start the model server above first.';
      const modelId = pullId.input.value.trim() || state.recommended || '';
      return pullBar.during(() => ctx.invoke('pull_ollama_model', { modelId }));
    },
    onDone: async () => { pullNote.ok('Downloaded.'); await models.reload(); },
  });

  const verifyId = field('Embedding model', { id: 'diag-verify-model', placeholder: 'e.g. nomic-embed-text' });
  const verifyNote = outcomeLine({ id: 'diag-verify-outcome' });
  const verify = actionButton({
    label: 'Check embeddings', id: 'diag-verify',
    run: () => { verifyNote.clear(); return ctx.invoke('verify_ollama_memory', { modelId: verifyId.input.value.trim() }); },
    onDone: (v) => verifyNote.ok(typeof v === 'string' ? v : `The model answers: ${JSON.stringify(v)}`),
  });

  panel.append(
    box('Model server', el('div', { class: 'row' }, installed, install.element, start.element), stopHint, installBar.element, serverNote.element),
    box('Model folder', el('div', { class: 'row' }, folder.element, saveFolder.element), folderNote.element),
    box('Models', models.element, listNote.element,
      el('div', { class: 'row' }, pullId.element, pull.element), pullBar.element, pullNote.element),
    box('Embedding check', el('div', { class: 'row' }, verifyId.element, verify.element), verifyNote.element));

  async function loadFolder() {
    try { folder.input.value = await ctx.invoke('get_ollama_models_path', {}); } catch (e) { folderNote.fail(e); }
  }
  // What the badge knows: whether the engine is installed and whether the
  // server answers; Start is offered only while it does not.
  const server = { installed: null, running: null };
  function showServer(news) {
    Object.assign(server, news);
    if (server.installed === null || server.running === null) return;
    const [words, cls] = !server.installed ? ['Not installed', 'bad']
      : (server.running ? ['Running', 'good'] : ['Installed, not running', '']);
    installed.textContent = words;
    installed.className = `chip ${cls}`.trim();
    install.element.hidden = server.installed;
    // Nothing to start before it is installed.
    start.element.hidden = !server.installed || server.running;
    stopHint.hidden = !server.running;
  }
  async function checkInstalled() {
    try {
      showServer({ installed: Boolean(await ctx.invoke('check_ollama_installed', {})) });
    } catch (e) {
      installed.textContent = ctx.errorText(e);
      installed.className = 'chip bad';
    }
  }
  async function refresh() {
    await checkInstalled();
    await models.reload();
  }
  // While the tab is open: the list is shown again only when the server
  // came up or went away, so a page of models is not redrawn under the pointer.
  let watching = false;
  async function watch() {
    if (watching) return;
    watching = true;
    try {
      const was = server.running;
      await checkInstalled();
      let running;
      try { await ctx.invoke('list_ollama_models', {}); running = true; } catch { running = false; }
      if (running !== was) await models.reload();
    } finally { watching = false; }
  }
  const timer = setInterval(watch, SERVER_EVERY_MS);
  state.stops.push(() => { clearInterval(timer); installBar.stop(); pullBar.stop(); });
  loadFolder();
  refresh();
}

function buildLogs(panel, ctx) {
  const log = el('pre', { class: 'log-text', id: 'diag-log', tabindex: '0', 'aria-label': 'Program log' });
  const logNote = outcomeLine({ id: 'diag-log-outcome' });
  const crash = el('pre', { class: 'log-text', id: 'diag-crash', tabindex: '0', 'aria-label': 'Crash log' });
  const crashNote = outcomeLine({ id: 'diag-crash-outcome' });
  async function loadLog() {
    try {
      const text = String(await ctx.invoke('read_log_file', {}) || '');
      // The newest lines matter most; the whole file stays on disk.
      const lines = text.split('\n');
      log.textContent = lines.slice(-400).join('\n') || 'The log is empty.';
      logNote.clear();
    } catch (e) { logNote.fail(e); }
  }
  async function loadCrash() {
    try {
      const text = String(await ctx.invoke('get_crash_log', {}) || '');
      crash.textContent = text || 'No crash has been recorded.';
      crashNote.clear();
    } catch (e) { crashNote.fail(e); }
  }
  panel.append(
    box('Program log',
      el('div', { class: 'row' },
        actionButton({ label: 'Reload', small: true, run: loadLog }).element,
        actionButton({ label: 'Open the logs folder', small: true, run: () => ctx.invoke('open_logs_folder', {}) }).element),
      log, logNote.element),
    box('Crash log',
      el('div', { class: 'row' },
        actionButton({
          label: 'Clear', small: true, id: 'diag-crash-clear',
          run: () => confirmed({ title: 'Clear the crash log?', message: 'The recorded crashes will be removed.', confirmLabel: 'Clear' },
            () => ctx.invoke('clear_crash_log', {})),
          onDone: (v) => (v === DECLINED ? undefined : loadCrash()),
        }).element),
      crash, crashNote.element));
  loadLog();
  loadCrash();
}

export function mount(root, ctx) {
  const state = { timer: null, recommended: '', stops: [] };
  const view = tabs({
    id: 'diag-tabs',
    selected: ctx.params.tab || 'console',
    onChange: (key) => keepTab(ctx, key),
    items: [
      { key: 'console', label: 'Console', build: (p) => buildConsole(p, ctx) },
      { key: 'hardware', label: 'Hardware', build: (p) => buildHardware(p, ctx, state) },
      { key: 'models', label: 'Model server', build: (p) => buildModels(p, ctx, state) },
      { key: 'logs', label: 'Logs', build: (p) => buildLogs(p, ctx) },
    ],
  });
  root.replaceChildren(view.element);
  return () => {
    if (state.timer) clearInterval(state.timer);
    for (const stop of state.stops) stop();
  };
}
