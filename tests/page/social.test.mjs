// The posting queue and the community manager on a fake core.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page, mounted, buttonOf, callsOf, answerConfirm } from './support.mjs';

const hub = await import(page('views/social-hub.js'));
const community = await import(page('views/community-manager.js'));


test('a local date and time becomes the instant the bundle keeps', () => {
  assert.equal(hub.instant(''), '');
  assert.equal(hub.instant('2030-05-01T09:00'), new Date('2030-05-01T09:00').toISOString());
  assert.equal(hub.instant('soon'), 'soon', 'left for the bundle to refuse');
});

test('posts read in the order of their dates: when they go or went out, else when they were written', () => {
  const posts = [
    { id: 'late', scheduledAt: '2030-06-01T09:00:00.000Z' },
    { id: 'draft', createdAt: '2030-01-01T09:00:00.000Z' },
    { id: 'sent', sentAt: '2030-03-01T09:00:00.000Z', createdAt: '2029-01-01T00:00:00.000Z' },
  ];
  assert.deepEqual(hub.byDate(posts).map((p) => p.id), ['draft', 'sent', 'late']);
  assert.deepEqual(posts.map((p) => p.id), ['late', 'draft', 'sent'], 'the answer itself is left as it came');
});

function postsCore(posts) {
  return {
    social_posts_list: (a) => { const f = JSON.parse(a.filterJson); return posts.filter((p) => !f.status || p.status === f.status); },
    social_posts_counts: () => {
      const c = { scheduled: 0, draft: 0, sent: 0, failed: 0, cancelled: 0 };
      for (const p of posts) c[p.status] += 1;
      return { ...c, total: posts.length };
    },
    social_posts_save: (a) => {
      const row = JSON.parse(a.rowJson);
      const old = posts.find((p) => p.id === row.id);
      if (old) { Object.assign(old, row); return old; }
      const post = { id: `p${posts.length + 1}`, ...row };
      posts.unshift(post);
      return post;
    },
    social_posts_cancel: (a) => { posts.find((p) => p.id === a.id).status = 'cancelled'; return true; },
    social_posts_delete: (a) => { posts.splice(posts.findIndex((p) => p.id === a.id), 1); return true; },
    social_posts_send_now: () => { throw 'Sending failed: x answered 401'; },
  };
}

test('a post is scheduled from the form, counted, cancelled and deleted only when confirmed', async () => {
  const posts = [];
  const { core, root } = await mounted(hub, postsCore(posts));
  assert.equal(text(root, '[data-count="total"]'), 'total: 0');
  root.querySelector('#sh-new-text').value = 'Seed kits ship on Monday.';
  root.querySelector('#sh-new-scheduledAt').value = '2030-05-01T09:00';
  root.querySelector('#sh-new').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle(10);
  assert.deepEqual(JSON.parse(callsOf(core, 'social_posts_save')[0].rowJson),
    { network: 'x', text: 'Seed kits ship on Monday.', target: '', scheduledAt: new Date('2030-05-01T09:00').toISOString(), status: 'scheduled' });
  assert.equal(text(root, '[data-count="scheduled"]'), 'scheduled: 1');
  assert.equal(root.querySelector('#sh-new-network').value, 'x', 'the form starts again from x');
  assert.ok(root.querySelector('#sh-posts > li[data-status="scheduled"]'));
  buttonOf(root, 'Cancel').click();
  await settle(10);
  assert.deepEqual(callsOf(core, 'social_posts_cancel'), [{ id: 'p1' }]);
  assert.equal(text(root, '#sh-outcome'), 'The post is cancelled.');
  assert.equal(text(root, '[data-count="cancelled"]'), 'cancelled: 1');
  buttonOf(root, 'Delete').click();
  await answerConfirm(false);
  assert.equal(callsOf(core, 'social_posts_delete').length, 0);
  buttonOf(root, 'Delete').click();
  await answerConfirm(true);
  assert.deepEqual(callsOf(core, 'social_posts_delete'), [{ id: 'p1' }]);
  assert.equal(text(root, '[data-count="total"]'), 'total: 0');
});

test("a draft is scheduled in place, and a refused send shows the bundle's sentence", async () => {
  const posts = [{ id: 'p1', network: 'x', text: 'Hello', status: 'draft' }];
  const { core, root } = await mounted(hub, postsCore(posts));
  const li = root.querySelector('#sh-posts > li');
  li.querySelector('input[type="datetime-local"]').value = '2030-01-02T03:04';
  buttonOf(li, 'Schedule').click();
  await settle(10);
  assert.deepEqual(JSON.parse(callsOf(core, 'social_posts_save')[0].rowJson), { id: 'p1', scheduledAt: new Date('2030-01-02T03:04').toISOString(), status: 'scheduled' });
  buttonOf(root, 'Send now').click();
  await answerConfirm(true);
  assert.equal(text(root, '#sh-posts .action-error:not(:empty)'), 'Sending failed: x answered 401');
});

test('compose asks for the ticked networks; connections name the missing keys and store them', async () => {
  let stored = false;
  const { core, root } = await mounted(hub, {
    get_skill_cred: ({ key }) => (key === 'TWITTER_API_KEY' && stored ? '********' : ''),
    save_skill_cred: ({ key }) => { if (key === 'TWITTER_API_KEY') stored = true; return null; },
    social_posts_list: () => [], social_posts_counts: () => ({}),
    social_posts_compose: () => ({ posts: [{ network: 'x', text: 'Fresh tools' }, { network: 'telegram', text: 'Fresh tools, long' }] }),
    social_connections: () => ({ networks: [{ network: 'x', connected: stored, missing: stored ? [] : ['TWITTER_API_KEY'], sendingSupported: true }, { network: 'linkedin', connected: true, missing: [], sendingSupported: false }] }),
  });
  root.querySelector('#sh-tabs-tab-compose').click();
  root.querySelector('#sh-compose-prompt').value = 'Spring tools';
  root.querySelector('#sh-compose-telegram').checked = true;
  root.querySelector('#sh-compose-go').click();
  await settle(10);
  assert.deepEqual(JSON.parse(callsOf(core, 'social_posts_compose')[0].requestJson), { prompt: 'Spring tools', networks: ['x', 'telegram'], languageCode: '' });
  assert.deepEqual(all(root, '#sh-composed .badge'), ['x', 'telegram']);
  root.querySelector('#sh-tabs-tab-connections').click();
  await settle(10);
  assert.match(text(root, '[data-network="x"]'), /not connected.*needs its API key/);
  assert.doesNotMatch(text(root, '#sh-connections'), /TWITTER_/, 'keys go by their plain names');
  assert.match(text(root, '[data-network="linkedin"]'), /connected.*posts are kept, not sent, from here/);
  // The form offered there holds only the missing key, and stores it.
  const field = root.querySelector('[data-network="x"] input[type="password"]');
  assert.equal(root.querySelectorAll('[data-network="x"] input').length, 1);
  field.value = 'x-consumer-key';
  buttonOf(root.querySelector('[data-network="x"]'), 'Store').click();
  await settle(20);
  assert.deepEqual(callsOf(core, 'save_skill_cred'), [{ key: 'TWITTER_API_KEY', value: 'x-consumer-key' }]);
  assert.match(text(root, '[data-network="x"]'), /^X connected/);
  assert.equal(callsOf(core, 'social_connections').length, 2, 'the connections are asked again');
});

test('an announcement goes to the ticked destinations once confirmed, and each result is shown', async () => {
  const { core, root } = await mounted(community, {
    community_post_connections: () => ({ discord: { connected: true, channels: ['111'] }, telegram: { connected: false, chats: ['-42'] } }),
    community_announcement_destinations: () => ({ destinations: [{ network: 'discord', target: '111' }, { network: 'telegram', target: '-42' }] }),
    community_announcement_send: (a) => ({ posted: 1, results: [{ network: 'discord', target: '111', ok: true, remoteId: 'm9' }], sent: JSON.parse(a.payloadJson) }),
    community_post_run_now: () => { throw 'Posted to 0 of 1 destinations; telegram refused'; },
  });
  assert.deepEqual(all(root, '#cm-connections .chip'), ['Discord connected · 1 channels', 'Telegram not connected · 1 chats']);
  root.querySelector('#cm-dest-1').checked = false;
  root.querySelector('#cm-title').value = 'Open day';
  root.querySelector('#cm-message').value = 'Saturday at ten.';
  root.querySelector('#cm-announce').click();
  await answerConfirm(false);
  assert.equal(callsOf(core, 'community_announcement_send').length, 0);
  root.querySelector('#cm-announce').click();
  await answerConfirm(true);
  assert.deepEqual(JSON.parse(callsOf(core, 'community_announcement_send')[0].payloadJson),
    { title: 'Open day', message: 'Saturday at ten.', destinations: [{ network: 'discord', target: '111' }] });
  assert.deepEqual(all(root, '#cm-outcome [data-results] li'), ['discord 111: posted (m9)']);
  root.querySelector('#cm-prompt').value = 'Invite everyone';
  root.querySelector('#cm-run-now').click();
  await answerConfirm(true);
  assert.deepEqual(JSON.parse(callsOf(core, 'community_post_run_now')[0].configJson), { destinations: [{ network: 'discord', target: '111' }], prompt: 'Invite everyone' });
  assert.equal(text(root, '#cm-run-now + .action-error'), 'Posted to 0 of 1 destinations; telegram refused');
});
