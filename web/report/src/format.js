// Number and time formatting of the report. The report is a file people pass around, so it reads
// the same everywhere: en-US digits and times in UTC, the zone the series' times are kept in.

const fixed = (digits) =>
  new Intl.NumberFormat('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits });
const formats = [0, 1, 2, 4, 6].reduce((m, d) => ({ ...m, [d]: fixed(d) }), {});
const general = new Intl.NumberFormat('en-US', { maximumSignificantDigits: 6 });

const missing = 'n/a';
const sign = (v) => (v > 0 ? '+' : v < 0 ? '−' : '');

export const fmtInt = (v) => (v == null ? missing : formats[0].format(v));
export const fmtNum = (v, digits = 2) => (v == null ? missing : formats[digits].format(v));
export const fmtGeneral = (v) => (v == null ? missing : general.format(v));
export const fmtUSD = (v) => (v == null ? missing : `${v < 0 ? '−' : ''}$${formats[2].format(Math.abs(v))}`);
export const fmtSignedUSD = (v) => (v == null ? missing : `${sign(v)}$${formats[2].format(Math.abs(v))}`);
export const fmtETH = (v) => (v == null ? missing : `${formats[6].format(v)} ETH`);
export const fmtPercent = (v) => (v == null ? missing : `${formats[2].format(v)} %`);
export const fmtSignedPercent = (v) => (v == null ? missing : `${sign(v)}${formats[2].format(Math.abs(v))} %`);
export const fmtHours = (v) => (v == null ? missing : `${formats[1].format(v)} h`);
export const fmtSeconds = (v) => (v == null ? missing : `${formats[0].format(v)} s`);

// RFC 3339 text or Unix seconds as "2025-01-01 00:00:00 UTC".
export function fmtTime(t) {
  if (t == null) return missing;
  const d = typeof t === 'number' ? new Date(t * 1000) : new Date(t);
  if (Number.isNaN(d.getTime())) return String(t);
  return `${d.toISOString().slice(0, 19).replace('T', ' ')} UTC`;
}

// The same, shorter, where a column says the zone: "2025-01-01 00:00".
export function fmtShortTime(t) {
  const text = fmtTime(t);
  return text.endsWith(' UTC') ? text.slice(0, 16) : text;
}

// A setting's value as it was typed: numbers keep their decimals, no float noise.
export const fmtSetting = (v) => (typeof v === 'number' ? String(Number(v.toPrecision(12))) : String(v));
