'use strict';
// The invitation e-mail records of a fake Team host (fake_team_host.js): a
// route {"invitationEmails": CONFIG} on
//   POST  /v1/workspaces/<ws>/invitation-emails[/<replaceId>]
//   GET   /v1/workspaces/<ws>/invitation-emails
//   PATCH /v1/workspaces/<ws>/invitation-emails/<invitationId>
// answers as a host would, keeping the records for the life of the process.
//   config: {endpoint, workspaceName, reply: {key: value}, drop: [key]}
// A POST whose Idempotency-Key was seen before answers {"replayed": true};
// any other creates a record and answers {replayed: false, to (the request's
// email trimmed and lower-cased), role (when the request has one),
// workspaceName, invitation: {version 3, kind "server-account", workspaceId,
// endpoint, invitationId, code}}, then `reply` sets and `drop` removes
// top-level keys of that answer. The GET answers {"invitationEmails":
// [record]}; the PATCH takes {requestId, state} for a record of that
// request id and answers the record, or 404 / 409.
const records = [];
const seen = new Set();

function answer(config, req, parsed) {
  const request = parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
  const url = new URL(req.url, 'http://fake');
  const parts = url.pathname.split('/').filter(Boolean);
  // v1 workspaces <ws> invitation-emails [<id>]
  const workspaceId = decodeURIComponent(parts[2] || '');
  const id = parts.length > 4 ? decodeURIComponent(parts[4]) : null;
  if (req.method === 'GET') {
    return { status: 200, json: { invitationEmails: records.filter((r) => r.workspaceId === workspaceId) } };
  }
  if (req.method === 'PATCH') {
    const record = records.find((r) => r.invitationId === id && r.workspaceId === workspaceId);
    if (!record) return { status: 404, json: { error: 'Invitation e-mail not found' } };
    if (request.requestId !== record.requestId) return { status: 409, json: { error: 'Another request' } };
    record.state = request.state;
    return { status: 200, json: record };
  }
  const key = req.headers['idempotency-key'] || '';
  if (seen.has(key)) return { status: 200, json: { replayed: true } };
  seen.add(key);
  const n = records.length + 1;
  const record = {
    invitationId: `inv_${n}`,
    requestId: key,
    workspaceId,
    to: typeof request.email === 'string' ? request.email.trim().toLowerCase() : null,
    replaces: id,
    state: 'pending',
  };
  if (id) {
    const old = records.find((r) => r.invitationId === id);
    if (old) old.state = 'replaced';
  }
  records.push(record);
  const reply = {
    replayed: false,
    to: record.to,
    workspaceName: config.workspaceName === undefined ? 'Shop' : config.workspaceName,
    invitation: {
      version: 3,
      kind: 'server-account',
      workspaceId,
      endpoint: config.endpoint,
      invitationId: record.invitationId,
      code: `code-${n}`,
    },
  };
  if (Object.prototype.hasOwnProperty.call(request, 'role')) reply.role = request.role;
  Object.assign(reply, config.reply || {});
  for (const k of config.drop || []) delete reply[k];
  return { status: 200, json: reply };
}

module.exports = { answer };
