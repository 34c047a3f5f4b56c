// The service's cron dialect, parsed in the browser for a preview of the next fire
// times. It mirrors the service's parser: five fields (minute hour day-of-month month
// day-of-week), "*" or "?", N, A-B, */S, A-B/S, A/S and lists of these; month and
// weekday names in any letter case; the descriptors @yearly @annually @monthly @weekly
// @daily @midnight @hourly and "@every DURATION"; an optional "TZ=Zone " or
// "CRON_TZ=Zone " prefix. When both day fields restrict, either may match; otherwise
// both must match.

const MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
const DAYS = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
const DAY_WORDS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const MONTH_WORDS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September',
  'October', 'November', 'December'];

const FIELDS = [
  { label: 'minute', min: 0, max: 59 },
  { label: 'hour', min: 0, max: 23 },
  { label: 'day-of-month', min: 1, max: 31 },
  { label: 'month', min: 1, max: 12, names: MONTHS, kind: 'month' },
  { label: 'day-of-week', min: 0, max: 6, names: DAYS, kind: 'weekday' },
];

const DESCRIPTORS = {
  '@yearly': '0 0 1 1 *',
  '@annually': '0 0 1 1 *',
  '@monthly': '0 0 1 * *',
  '@weekly': '0 0 * * 0',
  '@daily': '0 0 * * *',
  '@midnight': '0 0 * * *',
  '@hourly': '0 * * * *',
};

const UNITS = { ns: 1e-9, us: 1e-6, 'µs': 1e-6, 'μs': 1e-6, ms: 1e-3, s: 1, m: 60, h: 3600 };

function value(text, field) {
  if (/^[0-9]+$/.test(text)) {
    const n = Number(text);
    if (n < field.min || n > field.max) throw new Error(`${text} is out of range ${field.min}-${field.max}`);
    return n;
  }
  if (field.names) {
    const i = field.names.indexOf(text.toUpperCase());
    if (i >= 0) return i + field.min;
    throw new Error(`"${text}" is neither a number nor a ${field.kind} name`);
  }
  throw new Error(`"${text}" is not a number`);
}

function parseField(text, field) {
  const set = new Set();
  for (const item of text.split(',')) {
    if (item === '') throw new Error(`${field.label} field "${text}": empty list item`);
    try {
      const slash = item.indexOf('/');
      const base = slash < 0 ? item : item.slice(0, slash);
      let step = 1;
      if (slash >= 0) {
        const digits = item.slice(slash + 1);
        if (!/^[0-9]+$/.test(digits)) throw new Error(`step "${digits}" is not a number`);
        step = Number(digits);
        if (step === 0) throw new Error('step must be at least 1');
      }
      let low = field.min;
      let high = field.max;
      if (base !== '*' && base !== '?') {
        const parts = base.split('-');
        if (parts.length > 2 || parts[0] === '') throw new Error(`"${item}" is not a value, range or step`);
        low = value(parts[0], field);
        high = slash < 0 ? low : field.max;
        if (parts.length === 2) {
          high = value(parts[1], field);
          if (high < low) throw new Error(`range ${base} ends before it starts`);
        }
      }
      for (let v = low; v <= high; v += step) set.add(v);
    } catch (e) {
      if (e.message.startsWith(field.label)) throw e;
      throw new Error(`${field.label} field "${text}": ${e.message}`);
    }
  }
  return set;
}

function parseEvery(text) {
  const re = /([0-9]*\.?[0-9]+)(ns|us|µs|μs|ms|s|m|h)/y;
  let seconds = 0;
  let at = 0;
  if (text === '') throw new Error(`@every: "${text}" is not a duration such as 1h30m`);
  while (at < text.length) {
    re.lastIndex = at;
    const m = re.exec(text);
    if (!m) throw new Error(`@every: "${text}" is not a duration such as 1h30m`);
    seconds += Number(m[1]) * UNITS[m[2]];
    at = re.lastIndex;
  }
  seconds = Math.floor(seconds + 1e-9);
  if (seconds < 1) throw new Error('@every: the interval must be at least one second');
  return seconds;
}

// Parses a definition; throws an Error whose message explains a refusal.
export function parseCron(definition) {
  let text = definition.trim();
  let zone = '';
  const tz = /^(?:CRON_)?TZ=(\S+)\s+/.exec(text);
  if (tz) {
    zone = tz[1];
    try {
      new Intl.DateTimeFormat('en', { timeZone: zone });
    } catch {
      throw new Error(`unknown time zone "${zone}"`);
    }
    text = text.slice(tz[0].length).trim();
  }
  if (text.startsWith('@')) {
    const lower = text.toLowerCase();
    if (lower.startsWith('@every ') || lower === '@every') {
      return { zone, every: parseEvery(text.slice(6).trim()) };
    }
    if (!DESCRIPTORS[lower]) throw new Error(`unknown descriptor "${text}"`);
    text = DESCRIPTORS[lower];
  }
  const parts = text.split(/[ \t]+/).filter((p) => p !== '');
  if (parts.length !== 5) {
    throw new Error(`expected 5 fields (minute hour day-of-month month day-of-week) but found ${parts.length}` +
      (parts.length === 6 ? '; there is no seconds field' : ''));
  }
  const sets = parts.map((p, i) => parseField(p, FIELDS[i]));
  const full = (i) => sets[i].size === FIELDS[i].max - FIELDS[i].min + 1;
  return {
    zone,
    fields: parts,
    minute: sets[0],
    hour: sets[1],
    dom: sets[2],
    month: sets[3],
    dow: sets[4],
    domRestricts: !full(2),
    dowRestricts: !full(4),
  };
}

// The wall-clock fields of `date` in `zone` (the browser's zone when empty).
function wallClock(date, zone) {
  if (!zone) {
    return { year: date.getFullYear(), month: date.getMonth() + 1, day: date.getDate(), hour: date.getHours(),
      minute: date.getMinutes(), weekday: date.getDay() };
  }
  const parts = {};
  for (const p of zoneFormat(zone).formatToParts(date)) parts[p.type] = p.value;
  return { year: Number(parts.year), month: Number(parts.month), day: Number(parts.day),
    hour: Number(parts.hour) % 24, minute: Number(parts.minute), weekday: DAYS.indexOf(parts.weekday.toUpperCase()) };
}

const formats = new Map();
function zoneFormat(zone) {
  if (!formats.has(zone)) {
    formats.set(zone, new Intl.DateTimeFormat('en-US', { timeZone: zone, hourCycle: 'h23', year: 'numeric',
      month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', weekday: 'short' }));
  }
  return formats.get(zone);
}

function dayMatches(s, w) {
  const dom = s.dom.has(w.day);
  const dow = s.dow.has(w.weekday);
  return s.domRestricts && s.dowRestricts ? dom || dow : dom && dow;
}

// The next `count` activations after `from` (a Date), at most five years ahead. An
// "@every" schedule counts from `from`, as the service counts from the moment the entry
// is added.
export function nextTimes(schedule, from = new Date(), count = 5) {
  const out = [];
  if (schedule.every) {
    for (let i = 1; i <= count; i++) out.push(new Date(from.getTime() + i * schedule.every * 1000));
    return out;
  }
  const minute = 60 * 1000;
  let t = Math.floor(from.getTime() / minute) * minute + minute;
  const limit = from.getTime() + 5 * 366 * 24 * 60 * minute;
  while (out.length < count && t <= limit) {
    const w = wallClock(new Date(t), schedule.zone);
    if (!schedule.month.has(w.month) || !dayMatches(schedule, w)) {
      t += ((23 - w.hour) * 60 + (60 - w.minute)) * minute;  // to the next midnight
    } else if (!schedule.hour.has(w.hour)) {
      t += (60 - w.minute) * minute;  // to the next full hour
    } else {
      if (schedule.minute.has(w.minute)) out.push(new Date(t));
      t += minute;
    }
  }
  return out;
}

function list(values, words) {
  const names = [...values].sort((a, b) => a - b).map((v) => (words ? words(v) : String(v)));
  if (names.length <= 2) return names.join(' and ');
  return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

const pad = (n) => String(n).padStart(2, '0');

// A short English description of a parsed schedule.
export function describeCron(s) {
  const zone = s.zone ? ` (time zone ${s.zone})` : '';
  if (s.every) {
    const h = Math.floor(s.every / 3600);
    const m = Math.floor((s.every % 3600) / 60);
    const sec = s.every % 60;
    const parts = [h && `${h} h`, m && `${m} min`, sec && `${sec} s`].filter(Boolean);
    return `Every ${parts.join(' ')}, counted from when the entry is created`;
  }
  let time;
  const allMinutes = s.minute.size === 60;
  const allHours = s.hour.size === 24;
  if (allMinutes && allHours) time = 'Every minute';
  else if (allHours) time = `At minute ${list(s.minute)} of every hour`;
  else if (s.minute.size === 1 && s.hour.size <= 4) {
    const m = [...s.minute][0];
    time = `At ${list(s.hour, (h) => `${pad(h)}:${pad(m)}`)}`;
  } else {
    time = `At minute ${allMinutes ? 'every' : list(s.minute)} past hour ${list(s.hour)}`;
  }
  const days = [];
  const domText = s.domRestricts ? `on day ${list(s.dom)} of the month` : '';
  const dowText = s.dowRestricts ? `on ${list(s.dow, (d) => DAY_WORDS[d])}` : '';
  if (domText && dowText) days.push(`${domText} and ${dowText}`);
  else if (domText || dowText) days.push(domText || dowText);
  else days.push('every day');
  if (s.month.size !== 12) days.push(`in ${list(s.month, (m) => MONTH_WORDS[m - 1])}`);
  return `${time}, ${days.join(' ')}${zone}`;
}
