// Number and time formatting for the page: times in the browser's own time zone.

const usd = new Intl.NumberFormat(undefined, { style: 'currency', currency: 'USD', minimumFractionDigits: 2, maximumFractionDigits: 2 });
const eth = new Intl.NumberFormat(undefined, { minimumFractionDigits: 6, maximumFractionDigits: 6 });
const pct = new Intl.NumberFormat(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 3 });
const num2 = new Intl.NumberFormat(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2 });

export const fmtUSD = (v) => (v == null ? '—' : usd.format(v));
export const fmtETH = (v) => (v == null ? '—' : `${eth.format(v)} ETH`);
export const fmtNum = (v) => (v == null ? '—' : num2.format(v));
export const fmtPercent = (v) => (v == null ? '—' : `${pct.format(v)} %`);
export const fmtGas = (v) => (v == null ? '—' : eth.format(v));
export const fmtSigned = (v, pct) =>
  v == null ? '—' : `${v >= 0 ? '+' : ''}${usd.format(v)} (${pct >= 0 ? '+' : ''}${num2.format(pct)} %)`;

export function fmtTime(t) {
  if (t == null) return '—';
  const d = typeof t === 'number' ? new Date(t) : new Date(t);
  return Number.isNaN(d.getTime()) ? '—' : d.toLocaleString();
}

export function fmtDuration(seconds) {
  if (seconds == null) return '—';
  const s = Math.max(0, Math.floor(seconds));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${m} min`;
  return `${m} min ${s % 60} s`;
}

export function fmtAge(ms) {
  if (ms == null) return '—';
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 120) return `${s} s ago`;
  if (s < 7200) return `${Math.round(s / 60)} min ago`;
  return `${Math.round(s / 3600)} h ago`;
}

// The local clock time at which trading days change (17:00 UTC).
export function dayChangeLocal() {
  const d = new Date();
  d.setUTCHours(17, 0, 0, 0);
  return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

// Chart crosshair times, in the browser's zone (the chart itself counts in UTC).
export const chartLocalization = {
  timeFormatter: (t) => new Date(t * 1000).toLocaleString(),
};

// How fine the time axis is labelled, from the span the chart shows (seconds): under a quarter of
// an hour the marks are seconds apart, so every time label carries its seconds and they all look
// alike; above, minutes are enough.
export function spanUnit(seconds) {
  return seconds < 15 * 60 ? 'seconds' : 'minutes';
}

// The label of one time-axis mark at `t` (seconds). `type` is the chart's kind of mark (0 year,
// 1 month, 2 day of month, 3 time, 4 time with seconds), which follows the mark's own place in
// time: a mark that is not on a whole minute always shows its seconds, and one in the same second
// as the point before it (`prev`, seconds; null for none) its milliseconds, so neighbouring marks
// never print the same label, whatever the span.
export function tickLabel(t, type, unit, locale, prev = null) {
  const d = new Date(t * 1000);
  if (type === 0) return d.toLocaleDateString(locale, { year: 'numeric' });
  if (type === 1) return d.toLocaleDateString(locale, { year: 'numeric', month: 'short' });
  if (type === 2) return d.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
  const options = { hour: '2-digit', minute: '2-digit' };
  if (type === 4 || unit === 'seconds') options.second = '2-digit';
  if (type === 4 && prev != null && Math.floor(prev) === Math.floor(t)) options.fractionalSecondDigits = 3;
  return d.toLocaleTimeString(locale, options);
}
