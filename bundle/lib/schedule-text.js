'use strict';
// The schedule texts a job may use, and when such a schedule runs next.
// Times of day are local wall-clock times, so a daily job keeps its hour
// across a daylight-saving change.
const { OperationError } = require('./envelope');

const DAYS = ['sunday', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday'];
const UNITS = { minute: 60_000, hour: 3_600_000 };

const ACCEPTED =
  'use "every N minutes", "every N hours", "every day at HH:MM", "every weekday at HH:MM", ' +
  '"every weekend day at HH:MM" or "every <day of the week> at HH:MM"';

function clock(text) {
  const m = /^([01]?\d|2[0-3]):([0-5]\d)$/.exec(text);
  return m ? { hour: Number(m[1]), minute: Number(m[2]) } : null;
}

// A schedule: {kind: 'interval', ms} or {kind: 'daily', days: [0..6], hour, minute}.
function parseSchedule(text) {
  const t = String(text).trim().toLowerCase().replace(/\s+/g, ' ');
  let m = /^every (?:(\d{1,4}) (minute|hour)s?|(minute|hour))$/.exec(t);
  if (m) {
    const n = m[1] === undefined ? 1 : Number(m[1]);
    if (n < 1) throw new OperationError(`A schedule needs an interval of at least 1: ${text}`);
    return { kind: 'interval', ms: n * UNITS[m[2] || m[3]] };
  }
  m = /^every (day|weekday|weekend day|sunday|monday|tuesday|wednesday|thursday|friday|saturday) at (\S+)$/.exec(t);
  if (m) {
    const at = clock(m[2]);
    if (!at) throw new OperationError(`The time of day in "${text}" must be HH:MM from 00:00 to 23:59`);
    let days;
    if (m[1] === 'day') days = [0, 1, 2, 3, 4, 5, 6];
    else if (m[1] === 'weekday') days = [1, 2, 3, 4, 5];
    else if (m[1] === 'weekend day') days = [0, 6];
    else days = [DAYS.indexOf(m[1])];
    return { kind: 'daily', days, ...at };
  }
  throw new OperationError(`Unknown schedule "${text}": ${ACCEPTED}`);
}

// The first run strictly after `fromMs`. A wall-clock time that a spring
// change skips runs at the first moment after the gap.
function nextRun(schedule, fromMs) {
  if (schedule.kind === 'interval') return fromMs + schedule.ms;
  const from = new Date(fromMs);
  for (let i = 0; i <= 8; i++) {
    const day = new Date(from.getFullYear(), from.getMonth(), from.getDate() + i, schedule.hour, schedule.minute, 0, 0);
    if (!schedule.days.includes(day.getDay())) continue;
    if (day.getTime() > fromMs) return day.getTime();
  }
  throw new Error('no run within eight days');
}

module.exports = { parseSchedule, nextRun, ACCEPTED };
