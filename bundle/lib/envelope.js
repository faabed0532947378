'use strict';
// The reply every operation gives the core: {success, data} or {success, error}.

// An operation's expected failure; its message is shown to the user unchanged.
// `details` are further members of the failure envelope (for instance
// renewed credentials the core must keep although the operation failed).
class OperationError extends Error {
  constructor(message, details) {
    super(message);
    this.name = 'OperationError';
    if (details && typeof details === 'object') this.details = details;
  }
}

function ok(data) {
  return { success: true, data: data === undefined ? null : data };
}

function fail(error, details) {
  return { ...(details || {}), success: false, error: String(error) };
}

// JSON text of a reply; `wrap` puts the envelope into its frame (the rpc
// reply line). A result that cannot be written still yields a reply.
function encodeReply(envelope, wrap = (e) => e) {
  try {
    return JSON.stringify(wrap(envelope));
  } catch (err) {
    return JSON.stringify(wrap(fail(`The reply could not be written as JSON: ${err.message}`)));
  }
}

module.exports = { OperationError, ok, fail, encodeReply };
