// What the page shows for a rejection: the core's sentence, never a code
// or an object's fields.
// A memory-engine failure reads "[memory:AREA:CODE] Sentence."; the page
// reads the area and code out of it and shows the sentence.
const MEMORY_PREFIX = /^\[memory:[a-z]+:[a-z0-9_]+\] /;

export function memoryCode(text) {
  const m = /^\[memory:([a-z]+):([a-z0-9_]+)\] /.exec(typeof text === 'string' ? text : '');
  return m ? { area: m[1], code: m[2] } : null;
}

// The sentence of a rejection: the core's text as it is, a thrown Error (or
// DOMException) by its message, never its fields as JSON.
export function errorText(error) {
  if (typeof error === 'string') return error.replace(MEMORY_PREFIX, '');
  if (error && typeof error === 'object' && typeof error.message === 'string' && error.message.trim() !== '') {
    return error.message;
  }
  if (error instanceof Error) return String(error.name || 'Error');
  if (error === undefined || error === null) return 'The step failed without saying why.';
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}
