'use strict';
// Which module of this folder holds an operation, so that a run loads only
// the module of its own operation. Operations are found by the prefix of
// their name, a few older ones by their exact name; a new module adds its
// prefix here. Each module registers its operations when it is loaded.
const fs = require('node:fs');
const path = require('node:path');

const EXACT = new Map([
  ['list-projects', 'chat'],
  ['create-project', 'chat'],
  ['list-topics', 'chat'],
  ['create-topic', 'chat'],
  ['chat-append', 'chat'],
  ['send-agent-message', 'conversation'],
  ['send-message', 'conversation'],
  ['get-history', 'conversation'],
  ['delete-topic', 'conversation'],
  ['startup-batch', 'conversation'],
  ['read-log-file', 'logs'],
  ['tool-call-proxy', 'tool-call-proxy'],
  ['ensure-default-topics', 'news'],
  ['web-fetch-text', 'news-fetch'],
  ['video-research', 'video-research'],
  ['list-skills', 'skills'],
  ['get-skill', 'skills'],
  ['memory-health', 'memory-health'],
  ['memory-health-refresh', 'memory-health'],
  ['coinbase-trade-portfolio', 'trading'],
]);

// Longest prefixes first where one begins another.
const PREFIXES = [
  ['reference-files-', 'reference-files'],
  ['team-store-', 'team-store'],
  ['settings-', 'settings-kv'],
  ['agents-', 'agents'],
  ['agent-', 'agents'],
  ['audit-', 'audit'],
  ['bridge-', 'bridge'],
  ['oauth-', 'oauth'],
  ['crm-brevo-', 'marketing'],
  ['crm-', 'crm'],
  ['growth-', 'growth'],
  ['product-lifecycle-', 'product-lifecycle'],
  ['monetization-', 'monetization'],
  ['heygen-', 'video'],
  ['runway-', 'video'],
  ['marketing-', 'marketing'],
  ['social-', 'social'],
  ['community-', 'community'],
  ['acc-', 'bookkeeping'],
  ['plaid-', 'bank-link'],
  ['pf-', 'personal-finance'],
  ['schedule-', 'schedule'],
  ['continuous-ops-', 'continuous-ops'],
  ['weekly-bot-receipts-', 'weekly-bot-receipts'],
  ['tasks-', 'tasks'],
  ['task-', 'tasks'],
  ['personal-tasks-', 'tasks'],
  ['personal-task-', 'tasks'],
  ['home-', 'household'],
  ['news-fetch-', 'news-fetch'],
  ['news-validate-', 'news-fetch'],
  ['news-resolve-', 'news-fetch'],
  ['news-', 'news'],

  ['skill-rag-', 'skills'],
  ['mcp-', 'mcp'],

  ['support-desk-', 'support-desk'],
  ['cb-', 'trading'],
];

function moduleFor(name) {
  if (EXACT.has(name)) return EXACT.get(name);
  for (const [prefix, mod] of PREFIXES) if (name.startsWith(prefix)) return mod;
  return null;
}

// Loads the module that holds `name`; false when no module does.
function load(name) {
  const mod = moduleFor(name);
  if (mod === null) return false;
  require(path.join(__dirname, `${mod}.js`));
  return true;
}

// Every module, for checks that need the whole table.
function loadAll() {
  for (const file of fs.readdirSync(__dirname).sort()) {
    if (file.endsWith('.js') && file !== 'index.js') require(path.join(__dirname, file));
  }
}

module.exports = { moduleFor, load, loadAll };
