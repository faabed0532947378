'use strict';
// The chat store's operations: projects, their topics and each topic's messages.
const { OperationError } = require('../lib/envelope');
const { requireText, requireName } = require('../lib/args');
const { register } = require('../lib/registry');
const chat = require('../lib/chat-store');

register('list-projects', (args, ctx) => chat.listProjects(ctx.db()));

register('create-project', (args, ctx) => {
  const name = requireName(args, 0, 'name', 'Project');
  return chat.createProject(ctx.db(), name);
});

register('list-topics', (args, ctx) => {
  const projectId = requireText(args, 0, 'projectId');
  return chat.listTopics(ctx.db(), projectId);
});

register('create-topic', (args, ctx) => {
  const projectId = requireText(args, 0, 'projectId');
  const name = requireName(args, 1, 'name', 'Topic');
  return chat.createTopic(ctx.db(), projectId, name);
});

register('chat-append', (args, ctx) => {
  const projectId = requireText(args, 0, 'projectId');
  const topicId = requireText(args, 1, 'topicId');
  const role = requireText(args, 2, 'role').trim();
  if (role === '') throw new OperationError('Message role must not be empty');
  const content = requireText(args, 3, 'content');
  return chat.appendMessage(ctx.db(), projectId, topicId, role, content);
});
