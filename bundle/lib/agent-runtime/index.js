'use strict';
// The agent runtime: one turn of a conversation with a language model.
//
//   runAgentTurn({ projectId, topicId, message, provider, model, persona,
//                  images, onToken, onReset, onStep, signal, interrupts, db })
//     -> Promise<{ response, steps, finished, usage, provider, model }>
//   agentResponse(result)          the reply record of a turn that the core reads
//   conversationTools(workingDir)  the toolbox of a conversation with the assistant
//
// projectId, topicId  the chat topic; its stored history is sent with the
//                     message and the turn is appended to it once it ends.
//                     Both empty: a one-off turn without history.
// message             the user's text.
// provider, model     override the settings `llmProvider` / `llmModel` of
//                     config.json; empty or missing means the settings.
// persona             the system prompt; missing means the assistant's own
//                     name and personality from the settings.
// images              optional list of pictures sent with the message:
//                     "data:<mime>;base64,<data>" texts or {mimeType, data}.
// onToken(text)       each piece of the answer as it arrives.
// onReset()           the text streamed so far is withdrawn (a redirecting
//                     interrupt); the tokens that follow start a new answer.
// onStep(step)        each step {id, type, content, timestamp, metadata}.
// signal              an AbortSignal: aborting rejects the turn, nothing is stored.
// interrupts          optional EventEmitter of 'interrupt' {intent, message}:
//                     intent "cancel", "stop" or "abort", or an empty message,
//                     ends the turn with the answer so far (finished false);
//                     any other intent stops the answer and goes on with
//                     the message as the user's next word.
// db                  an open store; when missing the runtime opens its own.
// tools               optional list of {name, description, parameters (a JSON
//                     schema), run(args) -> result, confirm?}: offered to the
//                     model in each provider family's tool calls; each call
//                     is run and its result (or {error}) sent back, until
//                     the model answers in text. Each call and result is a
//                     step ("tool_call", "tool_result"). A tool with
//                     confirm(args) -> needsConfirmation is not run: the turn
//                     ends with that request (step "confirmation_required").
// toolbox             optional {allowedTools, workingDirectory, businessId}:
//                     the tool table, MCP tools and retrieved skills of
//                     lib/agent-tools for this run, added to `tools`.
//
// The history sent is cut, whole turns oldest first, to the model's context
// (settings `modelContextTokens`, {"provider/model" or "provider": tokens});
// the stored history stays whole.
//
// Provider failures reject with an Error whose message is a sentence for the
// user naming the provider (and the HTTP status where there is one).
const { OperationError } = require('../envelope');
const store = require('../store');
const { readSettings } = require('../settings-file');
const { resolveProvider } = require('./providers');
const history = require('./history');
const { toolsForRoom } = require('./tool-room');

const CLIENTS = {
  openai: () => require('./openai'),
  anthropic: () => require('./anthropic'),
  gemini: () => require('./gemini'),
};

const DEFAULT_PROVIDER = 'anthropic';
const CANCEL_INTENTS = new Set(['cancel', 'stop', 'abort']);
// Pictures travel inline in the request; more than this is refused up front.
const MAX_IMAGE_BYTES = 20 * 1024 * 1024;
// Model requests of one answer that may ask for tools; one more must answer.
const MAX_TOOL_ROUNDS = 8;
// Changes one answer may leave waiting for approval; the model is told of
// those past it that they were not run.
const MAX_HELD = 8;
// Runs of this process, for the ids that tie a held change to its run.
let runsStarted = 0;
// How a provider refuses tools for a model that has none.
const NO_TOOLS = /does not support tools|tools? (?:are |is )?not supported|tool use is not supported/i;
// The arguments a tool call's step shows the page; the model's whole text
// may be megabytes.
const SHOWN_ARGUMENT_CHARS = 4000;
// Tokens of context a model is taken to have unless the settings say more.
const DEFAULT_CONTEXT_TOKENS = 8192;

// The context of a provider's model from the settings, else the default.
function contextTokens(settings, provider, model) {
  const table = settings.modelContextTokens;
  const pick = (key) => (table && typeof table === 'object' && Number.isInteger(table[key]) && table[key] > 0 ? table[key] : null);
  return pick(`${provider}/${model}`) ?? pick(provider) ?? DEFAULT_CONTEXT_TOKENS;
}

function text(value) {
  return typeof value === 'string' ? value.trim() : '';
}

// Provider and model: the call's choice, else the settings'. The settings'
// model belongs to the settings' provider only.
function chooseModel(settings, providerOverride, modelOverride) {
  const configured = text(settings.llmProvider);
  const provider = text(providerOverride) || configured || DEFAULT_PROVIDER;
  let model = text(modelOverride);
  if (!model && provider === (configured || DEFAULT_PROVIDER)) model = text(settings.llmModel);
  return { provider, model };
}

function systemPrompt(settings, persona) {
  if (typeof persona === 'string') return persona.trim();
  const parts = [];
  if (text(settings.aiName)) parts.push(`Your name is ${text(settings.aiName)}.`);
  if (text(settings.aiPersonality)) parts.push(text(settings.aiPersonality));
  return parts.join('\n\n');
}

function normaliseImages(images) {
  if (images === undefined || images === null) return [];
  if (!Array.isArray(images)) throw new OperationError('Images must be a list');
  return images.map((img, i) => {
    let mimeType;
    let data;
    if (typeof img === 'string') {
      const m = /^data:([a-z0-9.+-]+\/[a-z0-9.+-]+);base64,(.*)$/is.exec(img.trim());
      if (!m) throw new OperationError(`Image ${i + 1} is not a base64 data URL`);
      [, mimeType, data] = m;
    } else if (img && typeof img === 'object') {
      mimeType = img.mimeType || img.mime_type || img.mediaType;
      data = img.data || img.base64;
    }
    if (typeof mimeType !== 'string' || !/^image\/[a-z0-9.+-]+$/i.test(mimeType)) {
      throw new OperationError(`Image ${i + 1} has no image type`);
    }
    if (typeof data !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(data.replace(/\s+/g, ''))) {
      throw new OperationError(`Image ${i + 1} is not base64`);
    }
    data = data.replace(/\s+/g, '');
    if ((data.length * 3) / 4 > MAX_IMAGE_BYTES) throw new OperationError(`Image ${i + 1} is larger than 20 MB`);
    return { mimeType: mimeType.toLowerCase(), data };
  });
}

function normaliseTools(tools) {
  if (tools === undefined || tools === null) return [];
  if (!Array.isArray(tools)) throw new OperationError('Tools must be a list');
  for (const t of tools) {
    if (!t || typeof t.name !== 'string' || typeof t.run !== 'function') {
      throw new OperationError('Each tool needs a name and a run function');
    }
  }
  return tools;
}

// One tool call's result as the text the model reads back; a failure is
// reported to the model, which may try otherwise, and never ends the turn.
// A tool that waits for confirmation answers {confirmation} instead;
// `seen` lists the outside content read earlier in the run.
async function runTool(tools, call, seen = []) {
  const tool = tools.find((t) => t.name === call.name);
  if (!tool) return { text: JSON.stringify({ error: `Unknown tool "${call.name}"` }) };
  let args;
  try {
    args = call.arguments.trim() === '' ? {} : JSON.parse(call.arguments);
    if (args === null || typeof args !== 'object' || Array.isArray(args)) throw new Error('not a JSON object');
  } catch (err) {
    return { text: JSON.stringify({ error: `The arguments of ${call.name} are not JSON: ${err.message}` }) };
  }
  try {
    if (tool.confirm) return { confirmation: await tool.confirm(args, seen) };
    const result = await tool.run(args);
    return { text: JSON.stringify(result === undefined ? null : result), read: tool.read ? tool.read(args) : null };
  } catch (err) {
    return { text: JSON.stringify({ error: err.message || String(err) }) };
  }
}

function shownArguments(textOf) {
  if (textOf.length <= SHOWN_ARGUMENT_CHARS) return textOf;
  return `${textOf.slice(0, SHOWN_ARGUMENT_CHARS)}… (${textOf.length} characters in all)`;
}

// node:crypto is loaded with the first step, after the first request has left.
function makeStep(type, content, metadata, timestamp = Date.now()) {
  const step = { id: require('node:crypto').randomUUID(), type, content, timestamp };
  if (metadata !== undefined) step.metadata = metadata;
  return step;
}

function addUsage(total, usage) {
  if (!usage) return total;
  const sum = (a, b) => (a === null && b === null ? null : (a || 0) + (b || 0));
  if (!total) return { ...usage };
  return { inputTokens: sum(total.inputTokens, usage.inputTokens), outputTokens: sum(total.outputTokens, usage.outputTokens) };
}

function cancelled() {
  const err = new OperationError('The agent run was cancelled');
  err.cancelled = true;
  return err;
}

async function runAgentTurn(options = {}) {
  const {
    projectId = '',
    topicId = '',
    message,
    persona,
    images,
    onToken = () => {},
    onReset = () => {},
    onStep = () => {},
    signal,
    interrupts,
  } = options;
  if (typeof message !== 'string') throw new OperationError('Missing argument: message');
  if (message.trim() === '' && !(images && images.length)) throw new OperationError('The message is empty');
  if (Boolean(projectId) !== Boolean(topicId)) {
    throw new OperationError('A conversation needs both a project and a topic');
  }

  const settings = readSettings();
  const { provider, model } = chooseModel(settings, options.provider, options.model);
  const target = resolveProvider(provider, settings);
  if (!model) throw new OperationError(`No model is chosen for ${target.label}: choose one in Settings`);
  const client = CLIENTS[target.api]();
  let offered = normaliseTools(options.tools);
  const userMessage = { role: 'user', content: message };
  const pictures = normaliseImages(images);
  if (pictures.length) userMessage.images = pictures;

  const ownDb = !options.db && (projectId || options.toolbox) ? store.open() : null;
  const db = options.db || ownDb;
  const steps = [];
  // The model request's step is written once its request has left (or
  // failed), so making it does not hold the request up; every later step and
  // token comes after it.
  let unsent = null;
  const sendRequestStep = () => {
    if (!unsent) return;
    const { type, content, metadata, timestamp } = unsent;
    unsent = null;
    const s = makeStep(type, content, metadata, timestamp);
    steps.push(s);
    onStep(s);
  };
  const step = (type, content, metadata) => {
    sendRequestStep();
    const s = makeStep(type, content, metadata);
    steps.push(s);
    onStep(s);
  };
  let current = null;
  let pending = null;
  let toolbox = null;
  // Changes this run holds end with it unless it answers.
  const runId = `${process.pid}.${Date.now()}.${(runsStarted += 1)}`;
  let holding = false;
  const onInterrupt = (req) => {
    pending = { intent: text(req && req.intent), message: typeof (req && req.message) === 'string' ? req.message : '' };
    if (current) current.abort();
  };
  if (interrupts) interrupts.on('interrupt', onInterrupt);

  try {
    // A new message moves the conversation on: what waited in it ends.
    if (projectId) require('../confirmations').endConversation(db, projectId, topicId);
    let system = systemPrompt(settings, persona);
    if (options.toolbox) {
      holding = true;
      toolbox = await require('../agent-tools').openToolbox({ ...options.toolbox, db, projectId, topicId, runId, message, settings });
      offered = [...offered, ...toolbox.tools];
      if (toolbox.system) system = system ? `${system}\n\n${toolbox.system}` : toolbox.system;
      for (const note of toolbox.notes) step('notice', note);
    }
    const budget = contextTokens(settings, provider, model);
    // The room the history gets below: never more than with no tools at all.
    const reserve = (fixed) => budget - Math.min(4096, Math.floor(budget / 4)) - fixed;
    const working = projectId ? history.readHistory(db, projectId, topicId, { room: reserve(history.estimateTokens(system)) }) : [];
    if (offered.length) {
      // The tools take at most three quarters of what the answer and the
      // system prompt leave; the history has the rest.
      const toolRoom = Math.floor((reserve(history.estimateTokens(system)) * 3) / 4);
      const fitted = toolsForRoom(offered, toolRoom, { message, recent: working.slice(-12), skills: toolbox ? toolbox.system : '' });
      if (fitted.cut) {
        const areas = [...new Set(fitted.tools.map((t) => t.group).filter(Boolean))].join(', ');
        step('notice', `${model} has room for ${budget} tokens: it is offered ${fitted.tools.length} of ${offered.length} tools${areas ? ` (${areas})` : ''}`);
        offered = fitted.tools;
      }
    }
    const turn = [userMessage];
    working.push(userMessage);
    let usage;
    let answer = '';
    let finished = true;
    let needsConfirmation = null;
    // What outside content the run has read, for the changes asked after it.
    const seen = [];
    const heldAsks = [];
    for (;;) {
      if (signal && signal.aborted) throw cancelled();
      answer = '';
      if (!pending) {
        current = new AbortController();
        const stopOnOuter = () => current && current.abort();
        if (signal) signal.addEventListener('abort', stopOnOuter, { once: true });
        unsent = { type: 'model_request', content: `${target.label} · ${model}`, metadata: { provider, model }, timestamp: Date.now() };
        try {
          // The tool calls of this answer and their results go into the
          // conversation, sent back until the model answers without asking.
          for (let round = 0; ; round += 1) {
            let calls = [];
            let roundText = '';
            // What the answer leaves of the context goes to the history.
            const room = reserve(history.estimateTokens(system) + history.estimateTokens(offered.map((t) => [t.name, t.description, t.parameters])));
            const chunks = client.streamChat({
              label: target.label,
              baseUrl: target.baseUrl,
              apiKey: target.apiKey,
              model,
              system,
              messages: history.fitToContext(history.forModel(working), room),
              tools: offered,
              signal: current.signal,
              onSent: sendRequestStep,
            });
            try {
              for await (const chunk of chunks) {
                sendRequestStep();
                if (chunk.type === 'text') {
                  // Text after a tool call starts a new paragraph of the answer.
                  const piece = roundText === '' && answer !== '' && !/\s$/.test(answer) ? `\n\n${chunk.text}` : chunk.text;
                  roundText += chunk.text;
                  answer += piece;
                  onToken(piece);
                } else if (chunk.type === 'usage') {
                  usage = addUsage(usage, chunk.usage);
                } else if (chunk.type === 'tool_calls') {
                  calls = chunk.calls;
                }
              }
            } catch (err) {
              // A model that takes no tools (many small local ones) answers without them.
              if (!offered.length || roundText || !NO_TOOLS.test(err.message || '')) throw err;
              offered = [];
              step('notice', `${model} does not take tools: it answers without them`);
              round -= 1;
              continue;
            }
            if (!calls.length || !offered.length) break;
            if (round === MAX_TOOL_ROUNDS) {
              throw new OperationError(`The agent asked for tools more than ${MAX_TOOL_ROUNDS} times in one answer`);
            }
            const ran = [];
            const results = [];
            // Each change of the answer is held with its own approval.
            let held = 0;
            for (const call of calls) {
              step('tool_call', call.name, { id: call.id, arguments: shownArguments(call.arguments) });
              const tool = offered.find((t) => t.name === call.name);
              const result =
                tool && tool.confirm && held >= MAX_HELD
                  ? { text: JSON.stringify({ error: `Not run: one answer may ask for at most ${MAX_HELD} changes. Ask for this one again once the person has decided on those.` }) }
                  : await runTool(offered, call, seen.slice());
              if (result.confirmation) {
                held += 1;
                heldAsks.push(result.confirmation);
                if (!needsConfirmation) needsConfirmation = result.confirmation;
                step('confirmation_required', result.confirmation.summary || result.confirmation.reason, result.confirmation);
                continue;
              }
              step('tool_result', result.text, { id: call.id, name: call.name });
              if (result.read && !result.text.startsWith('{"error"')) seen.push(result.read);
              ran.push(call);
              results.push(history.toolResultMessage({ id: call.id, name: call.name, content: result.text }));
            }
            const rows = ran.length ? [history.toolCallMessage(ran, roundText), ...results] : [];
            turn.push(...rows);
            working.push(...rows);
            if (needsConfirmation) break;
          }
        } catch (err) {
          if (signal && signal.aborted) throw cancelled();
          if (!pending) throw err;
        } finally {
          sendRequestStep();
          if (signal) signal.removeEventListener('abort', stopOnOuter);
          current = null;
        }
      }
      if (!pending) break;
      const interrupt = pending;
      pending = null;
      step('interrupt', interrupt.message, { intent: interrupt.intent });
      if (answer) {
        turn.push({ role: 'assistant', content: answer });
        working.push({ role: 'assistant', content: answer });
      }
      if (CANCEL_INTENTS.has(interrupt.intent.toLowerCase()) || interrupt.message.trim() === '') {
        finished = false;
        break;
      }
      onReset();
      const next = { role: 'user', content: interrupt.message };
      turn.push(next);
      working.push(next);
    }
    if (heldAsks.length && !answer.trim()) answer = waitingText(heldAsks);
    if (finished && answer) turn.push({ role: 'assistant', content: answer });
    if (projectId) history.appendTurn(db, projectId, topicId, turn);
    // What the run held waits once its answer is kept.
    const asks = holding ? require('../confirmations').open(db, runId) : heldAsks.slice(0, 1);
    holding = false;
    const result = { response: answer, steps, finished, provider, model };
    if (usage) result.usage = usage;
    if (asks.length) {
      result.needsConfirmation = asks[0];
      result.confirmations = asks;
    }
    return result;
  } catch (err) {
    if (holding && db) require('../confirmations').endRun(db, runId);
    throw err;
  } finally {
    if (interrupts) interrupts.removeListener('interrupt', onInterrupt);
    if (toolbox) await toolbox.close();
    if (ownDb) ownDb.close();
  }
}

// The answer of a run that ends asking, in words.
function waitingText(asks) {
  const words = (a) => a.summary || a.reason;
  if (asks.length === 1) return asks[0].summary ? `${asks[0].summary}: this waits for your approval.` : asks[0].reason;
  return `${asks.length} changes wait for your approval: ${asks.map((a, i) => `${i + 1}. ${words(a)}`).join('; ')}.`;
}

// The reply record the core reads: response, steps, finished,
// needsConfirmation, usage.
function agentResponse(result) {
  const out = { response: result.response, steps: result.steps, finished: result.finished };
  if (result.needsConfirmation) out.needsConfirmation = result.needsConfirmation;
  if (result.usage) out.usage = result.usage;
  return out;
}

// A conversation is the assistant's own: it is offered every tool, and
// changes wait for the person's approval.
function conversationTools(workingDirectory) {
  return { allowedTools: ['*'], workingDirectory: workingDirectory || '' };
}

module.exports = { runAgentTurn, readSettings, chooseModel, normaliseImages, contextTokens, agentResponse, conversationTools };
