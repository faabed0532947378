'use strict';
// What the support desk knows about this program: each area of the main
// window, what it does and where its settings are. The desk's model answers
// from this guide only.
const AREAS = [
  ['Chat', 'Conversations with the assistant, grouped in projects and topics. The model and provider are chosen in Settings (llmProvider, llmModel); provider keys are stored in Settings under API keys.'],
  ['Agents', 'Named agents with their own role, model and tools. Create, edit and remove them on the Agents page; each agent has its own model choice.'],
  ['Voice', 'The voice assistant listens for its wake word and answers aloud. Voice, speed and mute are in Settings under Voice; the on-device speech model is downloaded on first use.'],
  ['CRM', 'Contacts, activities, tags, follow-ups, deals and the pipeline of each business. Businesses are added and renamed on the CRM page.'],
  ['Bookkeeping', 'Accounts, journal entries, invoices and reports of each business, on the Finance page.'],
  ['Scheduling', 'Scheduled jobs that run agents at set times, and continuous operations that work on the owner\'s objectives. Both are on the Automation page.'],
  ['Files and terminal', 'The workspace folders, their files and a terminal in the workspace. Folders are chosen in Settings under Workspace.'],
  ['Backups', 'Zip backups of the data folder and their restore, in Settings under Backup.'],
  ['Support desk', 'This help channel: ask questions, read earlier answers, mark them helpful or not, hear them spoken and dictate questions.'],
];

function supportSystemPrompt(version, section) {
  const lines = [
    `You are the support desk of this desktop program (version ${version}). Answer the user's question about the program briefly and plainly, from the guide below only. When the guide does not cover it, say so and point to the closest area.`,
    '',
    'Guide:',
    ...AREAS.map(([name, text]) => `- ${name}: ${text}`),
  ];
  if (section) lines.push('', `The user is in the area: ${section}.`);
  return lines.join('\n');
}

module.exports = { AREAS, supportSystemPrompt };
