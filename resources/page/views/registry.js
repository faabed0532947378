// Every place the core can send the page to: the view ids and home sections
// of the spoken-command router and of the home-navigation resolver. One id is
// one view; titles are the ones the core speaks.
export const HOME = 'command-center-radial';

export const SECTIONS = [
  { id: 'business', title: 'Business' },
  { id: 'marketing', title: 'Marketing' },
  { id: 'content-forge', title: 'Content Forge' },
  { id: 'intelligence', title: 'Intelligence' },
  { id: 'system', title: 'System' },
  { id: 'my-home', title: 'My Home' },
];

export const VIEWS = [
  { id: 'command-center-radial', title: 'Command Center', section: null },
  { id: 'build-a-business', title: 'Business Builder', section: 'business' },
  { id: 'crm', title: 'CRM', section: 'business' },
  { id: 'todo', title: 'To-Do List', section: 'business' },
  { id: 'accounting', title: 'Accounting', section: 'business' },
  { id: 'calendar', title: 'Schedules', section: 'business' },
  { id: 'products', title: 'Primary Products', section: 'business' },
  { id: 'website-studio', title: 'Website Builder', section: 'business' },
  { id: 'investor-ops', title: 'Investor Outreach', section: 'business' },
  { id: 'marketing-production', title: 'Campaigns', section: 'marketing' },
  { id: 'growth-plan', title: 'Marketing Strategy', section: 'marketing' },
  { id: 'review-queue', title: 'Review Queue', section: 'marketing' },
  { id: 'analytics', title: 'Analytics', section: 'marketing' },
  { id: 'social-hub', title: 'Posting Queue', section: 'marketing' },
  { id: 'community-manager', title: 'Community Manager', section: 'marketing' },
  { id: 'influencer-ops', title: 'Partner Outreach', section: 'marketing' },
  { id: 'reel-studio', title: 'Video Studio', section: 'content-forge' },
  { id: 'talking-heads', title: 'AI Influencers', section: 'content-forge' },
  { id: 'cinematic-clips', title: 'Cinematic Studio', section: 'content-forge' },
  { id: 'image-studio', title: 'Image Studio', section: 'content-forge' },
  { id: 'long-form', title: 'Blogs & Articles', section: 'content-forge' },
  { id: 'business-pulse', title: 'News Center', section: 'intelligence' },
  { id: 'intelligence-hub', title: "How To's", section: 'intelligence' },
  { id: 'bot-agents', title: 'AI Bot Team', section: 'intelligence' },
  { id: 'brainstorm', title: 'Brainstorm', section: 'intelligence' },
  { id: 'core-settings', title: 'Settings', section: 'system' },
  { id: 'projects', title: 'Project Files', section: 'system' },
  { id: 'browser', title: 'Web Browser', section: 'system' },
  { id: 'plugins', title: 'Skills', section: 'system' },
  { id: 'security-vault', title: 'Security Vault', section: 'system' },
  { id: 'diagnostics', title: 'Diagnostics', section: 'system' },
  { id: 'mission-logs', title: 'Audit Log', section: 'system' },
  { id: 'bug-tracking', title: 'Bug Reports', section: 'system' },
  { id: 'grocery-list', title: 'Grocery List', section: 'my-home' },
  { id: 'household', title: 'Household', section: 'my-home' },
  { id: 'my-health', title: 'My Health', section: 'my-home' },
  { id: 'home-budget', title: 'Home Budget', section: 'my-home' },
  { id: 'podcasts', title: 'Podcasts', section: 'my-home' },
  { id: 'true-calling', title: 'My True Calling', section: 'my-home' },
  { id: 'baby-bot', title: 'AI Academy', section: 'my-home' },
  { id: 'alliance-missions', title: 'Alliance Missions', section: 'my-home' },
  { id: 'world-mode', title: 'Enter World', section: 'my-home' },
];

// Other names the core uses for a view.
export const ALIASES = { 'command-center': 'command-center-radial' };

// Places this version has no commands for: they say so and offer the chat.
export const NO_TOOLS = new Set([
  'investor-ops', 'influencer-ops', 'long-form', 'brainstorm',
  'true-calling', 'baby-bot', 'alliance-missions', 'world-mode',
]);

const byId = new Map(VIEWS.map((v) => [v.id, v]));

export function findView(id) {
  return byId.get(ALIASES[id] || id) || null;
}

export function findSection(id) {
  return SECTIONS.find((s) => s.id === id) || null;
}

export function viewsOf(section) {
  return VIEWS.filter((v) => v.section === section);
}
