// The top bar's assistant (orb, listening, mute, push to talk, dictation)
// and the active-business switch. Both take the core as { invoke, listen,
// errorText } so they run under node --test on a fake one.
import { el } from './dom.js';
import { placeLink } from './ui/places.js';
import { storedActiveBusinessId, DEFAULT_BUSINESS } from './ui/active-business.js';

// The orb of each state the core reports in `voice-state`, plus 'off'
// (the recogniser is not running) and 'speaking' (from speaking-started).
export const VOICE_STATES = {
  off: { text: 'Voice off', orb: 'orb/AI_Orb3.png' },
  sleeping: { text: 'Asleep: say the wake word', orb: 'orb/AI_Orb3.png' },
  listening: { text: 'Listening', orb: 'orb/AI_Orb3_teal.png' },
  searching: { text: 'Working on it', orb: 'orb/AI_Orb3_amber.png' },
  speaking: { text: 'Speaking', orb: 'orb/AI_Orb3_purple.png' },
};

const DEFAULT_WAKE_WORD = 'Tovin';
const DICTATION_RATE = 16000;
const DICTATION_MAX_SECONDS = 20;

// Float samples in [-1, 1] as Base64 of 16-bit little-endian PCM.
export function pcm16Base64(samples) {
  const bytes = new Uint8Array(samples.length * 2);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    const v = s < 0 ? Math.round(s * 32768) : Math.round(s * 32767);
    bytes[2 * i] = v & 0xff;
    bytes[2 * i + 1] = (v >> 8) & 0xff;
  }
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

// Puts `text` at the caret of an input or textarea, as typing would.
export function insertAtCaret(field, text) {
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? start;
  const before = field.value.slice(0, start);
  const joiner = before && !/\s$/.test(before) ? ' ' : '';
  field.value = before + joiner + text + field.value.slice(end);
  const caret = start + joiner.length + text.length;
  if (typeof field.setSelectionRange === 'function') field.setSelectionRange(caret, caret);
  field.dispatchEvent(new Event('input', { bubbles: true }));
}

function isTextField(node) {
  if (!node || !node.tagName) return false;
  if (node.tagName === 'TEXTAREA') return !node.readOnly && !node.disabled;
  return node.tagName === 'INPUT' && ['text', 'search', 'email', 'url', ''].includes(node.type || '') && !node.readOnly && !node.disabled;
}

// A microphone clip from the page: 16 kHz mono floats until stop().
async function recordClip() {
  const media = globalThis.navigator && navigator.mediaDevices;
  if (!media || typeof media.getUserMedia !== 'function' || typeof AudioContext === 'undefined') {
    throw 'This window cannot reach a microphone for dictation';
  }
  const stream = await media.getUserMedia({ audio: { channelCount: 1 } });
  const context = new AudioContext({ sampleRate: DICTATION_RATE });
  const source = context.createMediaStreamSource(stream);
  const tap = context.createScriptProcessor(4096, 1, 1);
  const parts = [];
  let length = 0;
  tap.onaudioprocess = (e) => {
    if (length >= DICTATION_RATE * DICTATION_MAX_SECONDS) return;
    const chunk = new Float32Array(e.inputBuffer.getChannelData(0));
    parts.push(chunk);
    length += chunk.length;
  };
  source.connect(tap);
  tap.connect(context.destination);
  return {
    async stop() {
      source.disconnect();
      tap.disconnect();
      for (const t of stream.getTracks()) t.stop();
      await context.close();
      const all = new Float32Array(length);
      let at = 0;
      for (const p of parts) { all.set(p.subarray(0, Math.min(p.length, length - at)), at); at += p.length; if (at >= length) break; }
      return all;
    },
  };
}

// The browser's own refusal is an exception object, not a sentence; with no
// microphone at all it reads "Invalid constraint", which tells a person nothing.
export function microphoneRefusal(e) {
  if (typeof e === 'string') return e;
  if (e && (e.name === 'NotFoundError' || e.name === 'OverconstrainedError')) return 'No microphone was found on this computer for dictation';
  return `The microphone is not available for dictation${e && e.message ? `: ${e.message}` : ''}`;
}

export function mountAssistant(root, core, { record = recordClip } = {}) {
  const orb = el('img', { class: 'orb', id: 'orb', src: VOICE_STATES.off.orb, alt: '' });
  const state = el('span', { id: 'voice-state', class: 'voice-state', role: 'status', 'aria-live': 'polite' }, VOICE_STATES.off.text);
  const toggle = el('button', { type: 'button', id: 'voice-toggle', class: 'small' }, 'Listen');
  const ptt = el('button', { type: 'button', id: 'voice-ptt', class: 'small', 'aria-pressed': 'false', title: 'Talk once without the wake word' }, 'Push to talk');
  const dictate = el('button', { type: 'button', id: 'voice-dictate', class: 'small', 'aria-pressed': 'false', title: 'Speak into the text field you were typing in' }, 'Dictate');
  const hush = el('button', { type: 'button', id: 'voice-stop-speaking', class: 'small', hidden: true }, 'Stop speaking');
  const error = el('span', { id: 'voice-error', class: 'action-error', role: 'alert' });
  root.replaceChildren(orb, state, toggle, ptt, dictate, hush, error);

  let mode = 'off';
  // Whether this page started the recogniser (push to talk reports
  // listening without it).
  let running = false;
  let beforeSpeaking = 'listening';
  let target = null; // the text field dictation writes into
  let clip = null;

  function show(next) {
    mode = VOICE_STATES[next] ? next : mode;
    const s = VOICE_STATES[mode];
    orb.src = s.orb;
    root.dataset.voice = mode;
    state.textContent = s.text;
    toggle.textContent = running ? 'Mute' : 'Listen';
    toggle.setAttribute('aria-label', running ? 'Mute the voice assistant' : 'Start the voice assistant');
    hush.hidden = mode !== 'speaking';
  }

  async function call(name, args) {
    error.textContent = '';
    try {
      return await core.invoke(name, args);
    } catch (e) {
      error.textContent = core.errorText(e);
      throw e;
    }
  }
  // A refusal is news about what was just pressed: it goes with the next
  // view instead of staying in the bar on every view.
  if (typeof window !== 'undefined' && window.addEventListener) {
    window.addEventListener('hashchange', () => { error.textContent = ''; });
  }

  async function wakeWord() {
    try {
      const config = await core.invoke('get_config', {});
      return (config && (config.wakeWord || config.aiName)) || DEFAULT_WAKE_WORD;
    } catch (e) {
      return DEFAULT_WAKE_WORD;
    }
  }

  // The recogniser for Listen (awake at once) or for push to talk (asleep
  // until a phrase is pushed); its refusal is shown and thrown.
  async function startRecogniser(skipWake) {
    try {
      await call('start_voice_recognition', { wakeWord: await wakeWord(), skipWake });
    } catch (e) {
      // Without a speech model nothing can be heard: say where its source is shown.
      if (/model/i.test(error.textContent)) {
        error.append(/[.!?]$/.test(error.textContent) ? ' ' : '. ', placeLink('core-settings', { tab: 'voice' }, 'See Settings → Voice → Speech model'));
      }
      throw e;
    }
    running = true;
  }

  toggle.addEventListener('click', async () => {
    toggle.disabled = true;
    try {
      if (!running) {
        await startRecogniser(true);
        show(mode === 'off' ? 'listening' : mode);
      } else {
        await call('stop_voice_recognition', {});
        running = false;
        ptt.setAttribute('aria-pressed', 'false');
        show('off');
      }
    } catch (e) {
      // The sentence is shown.
    } finally {
      toggle.disabled = false;
    }
  });

  ptt.addEventListener('click', async () => {
    const on = ptt.getAttribute('aria-pressed') !== 'true';
    ptt.disabled = true;
    try {
      // Push to talk hears through the recogniser: without one running it
      // would say "Listening" and hear nothing.
      if (on && !running) {
        await startRecogniser(false);
        show(mode === 'off' ? 'sleeping' : mode);
      }
      await call('set_ptt_mode', { enabled: on });
      ptt.setAttribute('aria-pressed', String(on));
    } catch (e) {
      // The sentence is shown.
    } finally {
      ptt.disabled = false;
    }
  });

  hush.addEventListener('click', () => call('stop_speaking', {}).catch(() => {}));

  // The last text field the person used, so the button press does not
  // lose it.
  document.addEventListener('focusin', (e) => { if (isTextField(e.target)) target = e.target; });

  dictate.addEventListener('click', async () => {
    error.textContent = '';
    if (clip) {
      const recording = clip;
      clip = null;
      dictate.setAttribute('aria-pressed', 'false');
      dictate.textContent = 'Dictate';
      dictate.disabled = true;
      try {
        const samples = await recording.stop();
        const text = await call('support_desk_transcribe', { pcmBase64: pcm16Base64(samples) });
        if (target && text) { insertAtCaret(target, String(text)); target.focus(); }
      } catch (e) {
        if (!error.textContent) error.textContent = core.errorText(e);
      } finally {
        dictate.disabled = false;
      }
      return;
    }
    if (!target || !target.isConnected) {
      error.textContent = 'Click into a text field first, then press Dictate';
      return;
    }
    try {
      clip = await record();
      dictate.setAttribute('aria-pressed', 'true');
      dictate.textContent = 'Stop dictation';
    } catch (e) {
      error.textContent = microphoneRefusal(e);
    }
  });

  core.listen('voice-state', ({ payload }) => {
    if (typeof payload !== 'string') return;
    // Push to talk armed elsewhere (Settings → Voice) reports listening
    // while no recogniser runs, so nothing would be heard.
    if (!running && (payload === 'listening' || payload === 'sleeping')) return;
    if (payload === 'sleeping') ptt.setAttribute('aria-pressed', 'false');
    if (mode === 'speaking') beforeSpeaking = payload;
    else show(payload);
  });
  core.listen('speaking-started', () => {
    if (mode !== 'speaking') beforeSpeaking = mode === 'off' ? 'off' : mode;
    show('speaking');
  });
  core.listen('speaking-ended', () => { if (mode === 'speaking') show(beforeSpeaking); });

  show('off');
  return { state: () => mode };
}

// Businesses arrive as JSON text (the list kept as the file holds it).
export function businessList(answer) {
  const list = typeof answer === 'string' ? JSON.parse(answer) : answer;
  return Array.isArray(list) ? list.filter((b) => b && typeof b.id === 'string') : [];
}

// Calls after which the list or the active business may read otherwise.
export const BUSINESS_CHANGES = ['create_business', 'rename_business', 'set_active_business',
  'migrate_to_businesses', 'workspace_pilot_import', 'backup_restore'];

// The active business as the core stores it, shown again after any part of
// the page changed the businesses. On a profile that never chose one, the
// business shown is stored as the active one, so what the core does for "the
// active business" (its social keys, its folder) is what the top bar says.
// An active id the list lacks is still shown: it is the one the core uses.
// `onSwitch` runs after the person chose another business here.
export function mountBusiness(root, core, { onSwitch = () => location.reload() } = {}) {
  const select = el('select', { id: 'business-select', 'aria-label': 'Active business' });
  const error = el('span', { id: 'business-error', class: 'action-error', role: 'alert' });
  root.replaceChildren(select, error);
  let serial = 0;

  async function load() {
    const mine = ++serial;
    try {
      const [answer, stored] = await Promise.all([
        core.invoke('list_businesses', {}),
        storedActiveBusinessId(core.invoke).catch(() => null),
      ]);
      if (mine !== serial) return;
      const list = businessList(answer);
      let chosen = stored || DEFAULT_BUSINESS;
      if (!list.some((b) => b.id === chosen)) {
        if (stored) list.push({ id: stored, name: stored });
        else if (list[0]) chosen = list[0].id;
      }
      select.replaceChildren(...list.map((b) => el('option', { value: b.id, selected: b.id === chosen }, b.name || b.id)));
      select.value = chosen;
      if (stored === '' && chosen) {
        // Not the person's own act: a refusal leaves things as they were.
        await core.invoke('set_active_business', { businessId: chosen }).catch(() => {});
      }
    } catch (e) {
      if (mine === serial) error.textContent = core.errorText(e);
    }
  }

  select.addEventListener('change', async () => {
    const id = select.value;
    select.disabled = true;
    error.textContent = '';
    try {
      await core.invoke('set_active_business', { businessId: id });
      // Views read the active business when they open.
      onSwitch(id);
    } catch (e) {
      error.textContent = core.errorText(e);
      await load();
    } finally {
      select.disabled = false;
    }
  });

  if (core.after) core.after(BUSINESS_CHANGES, () => { error.textContent = ''; load(); });
  load();
  return { reload: load };
}
