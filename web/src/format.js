// Number and time formatting for the page: times in the browser's own time zone.

const usd = new Intl.NumberFormat(undefined, { style: 'currency', currency: 'USD', minimumFractionDigits: 2, maximumFractionDigits: 2 });
const eth = new Intl.NumberFormat(undefined, { minimumFractionDigits: 6, maximumFractionDigits: 6 });
const num2 = new Intl.NumberFormat(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2 });

export const fmtUSD = (v) => (v == null ? '—' : usd.format(v));
export const fmtETH = (v) => (v == null ? '—' : `${eth.format(v)} ETH`);
export const fmtNum = (v) => (v == null ? '—' : num2.format(v));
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

// Chart axis labels and crosshair times, in the browser's zone (the chart itself counts in UTC).
export const chartLocalization = {
  timeFormatter: (t) => new Date(t * 1000).toLocaleString(),
};
export function tickMark(t, type) {
  const d = new Date(t * 1000);
  // 0 year, 1 month, 2 day of month, 3 time, 4 time with seconds.
  if (type <= 1) return d.toLocaleDateString([], { year: 'numeric', month: 'short' });
  if (type === 2) return d.toLocaleDateString([], { month: 'short', day: 'numeric' });
  return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: type === 4 ? '2-digit' : undefined });
}
