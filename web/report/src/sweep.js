// A sweep's pictures: the heatmap of the final value over two settings (rows the first, columns
// the second; with more settings, each cell holds the best over the others; with one, a single
// column), and the ranking's first rows.
import { fmtInt, fmtNum, fmtSetting, fmtSignedPercent, fmtUSD } from './format.js';

// Light to deep teal as t goes from 0 to 1.
function shade(t) {
  const from = [240, 249, 255];
  const to = [8, 81, 156];
  const c = from.map((f, i) => Math.round(f + (to[i] - f) * t));
  return [`rgb(${c.join(',')})`, t > 0.55 ? '#ffffff' : '#0f172a'];
}

// The cells come from the tool, one per pair of values, each the best combination of its pair;
// none when there are too many to draw.
export function heatmap(sweep) {
  const [rowAxis, colAxis] = sweep.axes;
  const colValues = colAxis ? colAxis.values : [null];
  const key = (r, c) => JSON.stringify([fmtSetting(r), c == null ? '' : fmtSetting(c)]);
  const cells = new Map(sweep.cells.map((cell) => [
    key(cell.settings[rowAxis.key], colAxis ? cell.settings[colAxis.key] : null), cell]));
  const all = sweep.cells.map((c) => c.finalValue);
  const lo = Math.min(...all);
  const hi = Math.max(...all);
  const top = JSON.stringify(sweep.rows[0].settings);

  const table = document.createElement('table');
  table.className = 'heatmap';
  const head = table.createTHead().insertRow();
  const corner = document.createElement('th');
  corner.textContent = colAxis ? `${rowAxis.key} \\ ${colAxis.key}` : rowAxis.key;
  head.append(corner);
  for (const c of colValues) {
    const th = document.createElement('th');
    th.textContent = c == null ? 'final value' : fmtSetting(c);
    head.append(th);
  }
  const body = table.createTBody();
  for (const r of rowAxis.values) {
    const tr = body.insertRow();
    const th = document.createElement('th');
    th.scope = 'row';
    th.textContent = fmtSetting(r);
    tr.append(th);
    for (const c of colValues) {
      const td = tr.insertCell();
      const cell = cells.get(key(r, c));
      if (!cell) continue;
      const v = cell.finalValue;
      const [bg, fg] = shade(hi > lo ? (v - lo) / (hi - lo) : 0.5);
      td.style.backgroundColor = bg;
      td.style.color = fg;
      td.textContent = fmtUSD(v);
      td.title = `${Object.entries(cell.settings).map(([k, x]) => `${k}=${fmtSetting(x)}`).join(' ')}: ` +
        `${fmtSignedPercent(cell.pnlPercent)}, ${fmtInt(cell.trades)} trades`;
      td.dataset.value = JSON.stringify(v);
      td.dataset.settings = JSON.stringify(cell.settings);
      if (JSON.stringify(cell.settings) === top) td.classList.add('best');
    }
  }
  return table;
}

export function ranking(sweep) {
  const keys = sweep.axes.map((a) => a.key);
  const table = document.createElement('table');
  table.className = 'ranking';
  const head = table.createTHead().insertRow();
  for (const h of ['rank', ...keys, 'final value', 'P&L', 'vs HODL', 'max DD', 'Sharpe', 'trades']) {
    const th = document.createElement('th');
    th.textContent = h;
    head.append(th);
  }
  const body = table.createTBody();
  for (const row of sweep.rows) {
    const s = row.summary;
    const tr = body.insertRow();
    const cells = [
      fmtInt(row.rank), ...keys.map((k) => fmtSetting(row.settings[k])), fmtUSD(s.finalValue),
      fmtSignedPercent(s.pnlPercent), fmtSignedPercent(s.pnlVsHodlPercent),
      `${fmtNum(s.maxDrawdownPercent)} %`, fmtNum(s.sharpe), fmtInt(s.trades),
    ];
    for (const text of cells) tr.insertCell().textContent = text;
  }
  return table;
}
