// The memory health report's problems in words that name where a person
// fixes them (the report's own name a setting and a step, not a place).
export function healthProblem(d, error) {
  if (!error) return '';
  const model = d.model || {};
  const server = d.server || {};
  if (!model.name) return 'No embedding model is set: name one under Settings → Memory engine → Model.';
  if (!server.running) return `The local model server is not running on ${server.address || 'this computer'}: start it under Diagnostics → Model server.`;
  if (model.present === false && error === model.error) return `The model "${model.name}" is not on the local model server: download it under Diagnostics → Model server.`;
  return error;
}
