'use strict';
// Which API each provider speaks, where it lives and which environment
// variable carries its key (the core sets those from the credential store).
//
// A provider's address can be replaced, for a local server on another port or
// a test's fake: the environment variable QV_<PROVIDER>_BASE_URL (upper case,
// dashes as underscores, e.g. QV_OLLAMA_BASE_URL) wins over the settings key
// `providerBaseUrls` ({provider: url}) of config.json.
const { OperationError } = require('../envelope');

const PROVIDERS = {
  anthropic: { label: 'Anthropic', api: 'anthropic', baseUrl: 'https://api.anthropic.com/v1', keys: ['ANTHROPIC_API_KEY'] },
  google: {
    label: 'Google Gemini',
    api: 'gemini',
    baseUrl: 'https://generativelanguage.googleapis.com/v1beta',
    keys: ['GOOGLE_API_KEY', 'GEMINI_API_KEY'],
  },
  ollama: { label: 'Ollama', api: 'openai', baseUrl: 'http://127.0.0.1:11434/v1', keys: [] },
  openai: { label: 'OpenAI', api: 'openai', baseUrl: 'https://api.openai.com/v1', keys: ['OPENAI_API_KEY'] },
  deepseek: { label: 'DeepSeek', api: 'openai', baseUrl: 'https://api.deepseek.com/v1', keys: ['DEEPSEEK_API_KEY'] },
  mistral: { label: 'Mistral', api: 'openai', baseUrl: 'https://api.mistral.ai/v1', keys: ['MISTRAL_API_KEY'] },
  xai: { label: 'xAI', api: 'openai', baseUrl: 'https://api.x.ai/v1', keys: ['XAI_API_KEY'] },
  groq: { label: 'Groq', api: 'openai', baseUrl: 'https://api.groq.com/openai/v1', keys: ['GROQ_API_KEY'] },
  perplexity: { label: 'Perplexity', api: 'openai', baseUrl: 'https://api.perplexity.ai', keys: ['PERPLEXITY_API_KEY'] },
  together: { label: 'Together', api: 'openai', baseUrl: 'https://api.together.xyz/v1', keys: ['TOGETHER_API_KEY'] },
  openrouter: { label: 'OpenRouter', api: 'openai', baseUrl: 'https://openrouter.ai/api/v1', keys: ['OPENROUTER_API_KEY'] },
  kimi: { label: 'Moonshot', api: 'openai', baseUrl: 'https://api.moonshot.ai/v1', keys: ['MOONSHOT_API_KEY'] },
  nvidia: { label: 'NVIDIA', api: 'openai', baseUrl: 'https://integrate.api.nvidia.com/v1', keys: ['NVIDIA_API_KEY'] },
  huggingface: { label: 'Hugging Face', api: 'openai', baseUrl: 'https://router.huggingface.co/v1', keys: ['HF_API_TOKEN'] },
  qwen: {
    label: 'Qwen',
    api: 'openai',
    baseUrl: 'https://dashscope-intl.aliyuncs.com/compatible-mode/v1',
    keys: ['DASHSCOPE_API_KEY'],
  },
  'github-models': {
    label: 'GitHub Models',
    api: 'openai',
    baseUrl: 'https://models.github.ai/inference',
    keys: ['GITHUB_MODELS_API_KEY'],
  },
};

function overrideVar(name) {
  return `QV_${name.toUpperCase().replace(/-/g, '_')}_BASE_URL`;
}

function isLoopback(hostname) {
  const h = hostname.replace(/^\[|\]$/g, '');
  return h === 'localhost' || h === '::1' || /^127(\.\d{1,3}){3}$/.test(h);
}

// Keys must not travel in the clear: plain http only to this computer.
function checkedBaseUrl(name, text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    throw new OperationError(`The address set for provider ${name} is not a URL: ${text}`);
  }
  if (url.protocol === 'https:' || (url.protocol === 'http:' && isLoopback(url.hostname))) {
    return url.toString().replace(/\/+$/, '');
  }
  throw new OperationError(
    `The address set for provider ${name} must use https (plain http only on this computer): ${url.origin}`,
  );
}

// {name, label, api, baseUrl, apiKey} for a provider, or an OperationError.
function resolveProvider(name, settings = {}, env = process.env) {
  if (!Object.hasOwn(PROVIDERS, name)) {
    throw new OperationError(`The agent cannot use provider "${name}": choose another provider in Settings`);
  }
  const p = PROVIDERS[name];
  const configured = settings.providerBaseUrls && settings.providerBaseUrls[name];
  const override = env[overrideVar(name)] || (typeof configured === 'string' && configured.trim()) || '';
  const baseUrl = override ? checkedBaseUrl(name, override) : p.baseUrl;
  let apiKey = '';
  for (const v of p.keys) {
    if (env[v]) {
      apiKey = env[v];
      break;
    }
  }
  if (p.keys.length && !apiKey) {
    throw new OperationError(`No API key is stored for ${p.label}: add one in Settings (the Settings button at the top of the main window)`);
  }
  return { name, label: p.label, api: p.api, baseUrl, apiKey };
}

module.exports = { PROVIDERS, resolveProvider, overrideVar, isLoopback };
