// The browser's reading of the cron dialect: descriptions and next fire times.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { describeCron, nextTimes, parseCron } from '../src/cron.js';

const local = (y, mo, d, h, mi) => new Date(y, mo - 1, d, h, mi);
const stamp = (d) => `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()} ${d.getHours()}:${d.getMinutes()} ${d.getDay()}`;

test('next fire times follow the fields and the day rule', () => {
  const from = local(2026, 3, 1, 10, 2);  // a Sunday
  const cases = [
    ['*/5 * * * *', ['2026-3-1 10:5 0', '2026-3-1 10:10 0', '2026-3-1 10:15 0']],
    ['0 12 1 * MON', ['2026-3-1 12:0 0', '2026-3-2 12:0 1', '2026-3-9 12:0 1']],  // either day field
    ['0 12 * * mon', ['2026-3-2 12:0 1', '2026-3-9 12:0 1', '2026-3-16 12:0 1']],
    ['30 8 */10 * *', ['2026-3-11 8:30 3', '2026-3-21 8:30 6', '2026-3-31 8:30 2']],
    ['0 0 1 jan,JUL ?', ['2026-7-1 0:0 3', '2027-1-1 0:0 5', '2027-7-1 0:0 4']],
    ['15 9-17/4 * * 1-5', ['2026-3-2 9:15 1', '2026-3-2 13:15 1', '2026-3-2 17:15 1']],
    ['@hourly', ['2026-3-1 11:0 0', '2026-3-1 12:0 0', '2026-3-1 13:0 0']],
    ['@weekly', ['2026-3-8 0:0 0', '2026-3-15 0:0 0', '2026-3-22 0:0 0']],
    ['0 0 29 2 *', ['2028-2-29 0:0 2']],  // the next one lies beyond the five years searched
  ];
  for (const [def, want] of cases) {
    assert.deepEqual(nextTimes(parseCron(def), from, 3).map(stamp), want, def);
  }
});

test('@every counts from now; a zone prefix is read in that zone', () => {
  const from = new Date(Date.UTC(2026, 0, 1, 0, 0, 30));
  assert.deepEqual(nextTimes(parseCron('@every 1m30s'), from, 2).map((d) => d.getTime() - from.getTime()), [90000, 180000]);
  const [first] = nextTimes(parseCron('TZ=Asia/Tokyo 0 9 * * *'), from, 1);
  assert.equal(first.toISOString(), '2026-01-02T00:00:00.000Z');  // 09:00:30 there already
  const [ny] = nextTimes(parseCron('CRON_TZ=America/New_York 30 6 * * *'), from, 1);
  assert.equal(ny.toISOString(), '2026-01-01T11:30:00.000Z');
});

test('definitions outside the dialect are refused with a reason', () => {
  const cases = [
    ['0 0 * * * *', /there is no seconds field/],
    ['* * *', /expected 5 fields/],
    ['60 * * * *', /minute field "60": 60 is out of range 0-59/],
    ['* * * FOO *', /"FOO" is neither a number nor a month name/],
    ['*/0 * * * *', /step must be at least 1/],
    ['5-1 * * * *', /range 5-1 ends before it starts/],
    ['1,,2 * * * *', /empty list item/],
    ['@every 0s', /at least one second/],
    ['@every soon', /not a duration/],
    ['@sometimes', /unknown descriptor/],
    ['TZ=Nowhere/City * * * * *', /unknown time zone/],
  ];
  for (const [def, reason] of cases) assert.throws(() => parseCron(def), reason, def);
});

test('schedules are described in words', () => {
  const cases = [
    ['*/15 9-17 * * MON-FRI', /^At minute 0, 15, 30 and 45 past hour 9, .* and 17, on Monday, Tuesday, Wednesday, Thursday and Friday$/],
    ['30 6 * * *', /^At 06:30, every day$/],
    ['0 12 1 * MON', /^At 12:00, on day 1 of the month and on Monday$/],
    ['* * * * *', /^Every minute, every day$/],
    ['@every 1h30m', /^Every 1 h 30 min, counted from when the entry is created$/],
    ['TZ=Europe/Paris 0 0 1 1 *', /^At 00:00, on day 1 of the month in January \(time zone Europe\/Paris\)$/],
  ];
  for (const [def, want] of cases) assert.match(describeCron(parseCron(def)), want, def);
});
