// The backtest report: reads the run's data from the page's JSON block (written by morva-backtest
// --report) and draws it. Everything the page needs is inside the file, so it opens offline.
import {
  compareChart, compareColors, drawdownChart, equityChart, fanChart, priceChart, syncTime,
} from './charts.js';
import { cardRow, figuresTable, headline } from './figures.js';
import {
  fmtInt, fmtNum, fmtPercent, fmtSetting, fmtShortTime, fmtSignedPercent, fmtTime, fmtUSD,
} from './format.js';
import { heatmap, ranking } from './sweep.js';
import './report.css';

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text != null) e.textContent = text;
  return e;
}

// A titled section with an optional note under the title.
function section(title, note) {
  const s = el('section');
  s.append(el('h2', null, title));
  if (note) s.append(el('p', 'note', note));
  document.getElementById('report').append(s);
  return s;
}

function chartBox(parent, id, height, legend) {
  const box = el('div', 'chart');
  box.id = id;
  box.classList.add(`h${height}`);
  if (legend) {
    const l = el('div', 'legend');
    for (const [color, text] of legend) {
      const item = el('span', 'item');
      const swatch = el('span', `swatch ${color}`);
      item.append(swatch, document.createTextNode(text));
      l.append(item);
    }
    parent.append(l);
  }
  parent.append(box);
  return box;
}

function scroll(child) {
  const box = el('div', 'scroll');
  box.append(child);
  return box;
}

function simpleTable(className, header, rows) {
  const table = el('table', className);
  const head = table.createTHead().insertRow();
  for (const h of header) head.append(el('th', null, h));
  const body = table.createTBody();
  for (const cells of rows) {
    const tr = body.insertRow();
    for (const c of cells) tr.insertCell().textContent = c;
  }
  return table;
}

const settingsText = (settings) =>
  Object.entries(settings).map(([k, v]) => `${k}=${fmtSetting(v)}`).join(' ');

// Price, value and drawdown of one replay; `marks` go on the value line.
function runCharts(data, marks) {
  const charts = [];
  if (data.trades && data.grids) {
    const s = section('Price, grid and trades',
      'Dashed steps are the grid levels (buy levels green, sell levels red) for as long as each grid stood; arrows are the trades at the prices they were made at, where the price line is, not at their levels.');
    charts.push(priceChart(chartBox(s, 'price-chart', 380, [['price', 'ETH price'], ['buy', 'buy level / buy'], ['sell', 'sell level / sell']]),
      data.equity, data.trades, data.grids));
  }
  const v = section('Value against holding', 'The wallet valued at each price, and the starting balances held untouched.');
  charts.push(equityChart(chartBox(v, 'equity-chart', 280, [['value', 'grid wallet'], ['hodl', 'HODL']]), data.equity, marks));
  const d = section('Drawdown', 'How far the wallet stood below its highest value so far.');
  charts.push(drawdownChart(chartBox(d, 'drawdown-chart', 180), data.equity));
  syncTime(charts);
}

function figures(summary, title = 'Figures') {
  const s = section(title);
  s.append(figuresTable(summary));
}

function renderRun(data) {
  document.getElementById('report').append(headline(data.summary));
  runCharts(data, []);
  figures(data.summary);
}

function renderSweep(data) {
  const sw = data.sweep;
  const best = sw.rows[0];
  document.getElementById('report').append(headline(best.summary));
  const [a, b] = sw.axes;
  const h = section(b ? `Final value by ${a.key} and ${b.key}` : `Final value by ${a.key}`,
    `${fmtInt(sw.combinations)} combinations ranked by final value; the best (outlined) is ${settingsText(best.settings)}.` +
    (sw.axes.length > 2 ? ' Each cell holds the best over the other swept settings.' : ''));
  if (sw.cells) h.append(scroll(heatmap(sw)));
  else h.append(el('p', 'note', 'Too many cells to draw; --sweep-csv has every combination.'));
  if (sw.comparison && sw.comparison.runs.length > 1) compareModes(sw.comparison);
  const r = section('Best combinations');
  r.append(scroll(ranking(sw)));
  figures(best.summary, `Figures of the best combination (${settingsText(best.settings)})`);
}

// The best combination beside the same settings in the other re-arm modes, on the same prices.
function compareModes(comparison) {
  const { key, runs } = comparison;
  const titles = runs.map((run) => fmtSetting(run.settings[key]));
  const others = Object.entries(runs[0].settings).filter(([k]) => k !== key);
  const s = section(`${key}: the modes on the same prices`,
    `The best combination and the same settings${others.length ? ` (${others.map(([k, v]) => `${k}=${fmtSetting(v)}`).join(' ')})` : ''} in each re-arm mode, replayed over the same series.`);
  const box = chartBox(s, 'compare-chart', 280, [['hodl', 'HODL']]);
  const legend = box.previousSibling;
  runs.forEach((run, i) => {
    const item = el('span', 'item');
    const swatch = el('span', 'swatch');
    swatch.style.background = compareColors[i % compareColors.length];
    item.append(swatch, document.createTextNode(titles[i]));
    legend.append(item);
  });
  compareChart(box, runs, titles);
  const table = simpleTable('comparison', [key, 'final value', 'P&L', 'vs HODL', 'max DD', 'trades', 'round trips'],
    runs.map((run, i) => {
      const m = run.summary;
      return [titles[i], fmtUSD(m.finalValue), fmtSignedPercent(m.pnlPercent), fmtSignedPercent(m.pnlVsHodlPercent),
        `${fmtNum(m.maxDrawdownPercent)} %`, fmtInt(m.trades), fmtInt(m.roundTrips)];
    }));
  [...table.tBodies[0].rows].forEach((tr, i) => { tr.dataset.finalValue = JSON.stringify(runs[i].summary.finalValue); });
  s.append(scroll(table));
}

function renderWalkForward(data) {
  const r = data.result;
  const setup = r.walkForward;
  const oos = r.outOfSample;
  const pct = (v) => fmtSignedPercent(v);
  document.getElementById('report').append(cardRow([
    ['Out-of-sample final value', fmtUSD(oos.finalValue), null],
    ['Out-of-sample return', pct(oos.returnPercent), oos.returnPercent],
    ['HODL over the test windows', fmtUSD(oos.hodlValue), null],
    ['Efficiency (out / in)', fmtNum(r.efficiency), null],
    ['Windows', fmtInt(r.windows.length), null],
  ]));
  const w = section('Windows',
    `Training ${setup.train}, testing ${setup.test}, a new window every ${setup.step}; of ${fmtInt(setup.combinations)} combinations the best by ${setup.objective} on each training window runs on the test window after it, with the wallet carried over.`);
  const table = simpleTable('windows', ['#', 'training from (UTC)', 'test from', 'test to', 'chosen', 'in-sample', 'out-of-sample', 'efficiency', 'trades'],
    r.windows.map((x) => [
      String(x.window), fmtShortTime(x.trainFrom), fmtShortTime(x.testFrom), fmtShortTime(x.testTo),
      settingsText(x.settings), pct(x.inSampleReturnPercent), pct(x.outOfSampleReturnPercent),
      fmtNum(x.efficiency), fmtInt(x.outOfSample.trades),
    ]));
  r.windows.forEach((x, i) => {
    table.tBodies[0].rows[i].dataset.outOfSampleReturn = JSON.stringify(x.outOfSampleReturnPercent);
  });
  w.append(scroll(table));
  const marks = r.windows.map((x) => ({ t: Date.parse(x.testFrom) / 1000, text: String(x.window) }));
  runCharts(data, marks);
  const f = section('Out-of-sample figures');
  f.append(simpleTable('figures', ['figure', 'value'], [
    ['Start value', fmtUSD(oos.startValue)], ['Final value', fmtUSD(oos.finalValue)],
    ['HODL value', fmtUSD(oos.hodlValue)], ['Return', pct(oos.returnPercent)],
    ['Return a year', pct(oos.annualPercent)],
    ['In-sample return a year (mean of the windows)', pct(r.inSampleAnnualPercent)],
    ['Efficiency', fmtNum(r.efficiency)],
  ]));
}

function renderMonteCarlo(data) {
  const r = data.result;
  const setup = r.monteCarlo;
  const levels = ['p5', 'p25', 'p50', 'p75', 'p95'];
  document.getElementById('report').append(cardRow([
    ['Paths', fmtInt(setup.paths), null],
    ['Median final value', fmtUSD(r.finalValue.p50), r.finalValue.p50 - r.startValue],
    ['Probability of a loss', fmtPercent(r.lossProbability * 100), null],
    ['Median max drawdown', fmtPercent(r.maxDrawdownPercent.p50), null],
  ]));
  const method = setup.method === 'block-bootstrap'
    ? `Paths resampled from the series' log returns in blocks of ${fmtInt(setup.blockLength)}`
    : `Random walks with a step volatility of ${setup.volatility}`;
  const s = section('Value over time across the paths',
    `The 5th, 25th, 50th (bold), 75th and 95th percentiles of the wallet's value over ${fmtInt(setup.paths)} paths of ${fmtInt(setup.prices)} prices, every ${fmtInt(r.fanIntervalSeconds / 60)} minutes.`);
  const fan = { t: r.fan.map((p) => Date.parse(p.time) / 1000) };
  for (const k of levels) fan[k] = r.fan.map((p) => p[k]);
  fanChart(chartBox(s, 'fan-chart', 360), fan);
  const d = section('Distributions', `${method}, seed ${setup.seed}. Every path starts at ${fmtUSD(r.startValue)}.`);
  d.append(simpleTable('distribution', ['', ...levels.map((k) => `${k.slice(1)}th`)], [
    ['Final value', ...levels.map((k) => fmtUSD(r.finalValue[k]))],
    ['Max drawdown', ...levels.map((k) => fmtPercent(r.maxDrawdownPercent[k]))],
    ['Round trips', ...levels.map((k) => fmtNum(r.roundTrips[k], 1))],
  ]));
}

function render(data) {
  document.title = `${data.title} — morva-backtest`;
  document.getElementById('title').textContent = data.title;
  document.getElementById('subtitle').textContent =
    `${data.input} · ${fmtTime(data.from)} to ${fmtTime(data.to)}`;
  document.getElementById('command').textContent = data.command;
  const renderers = { run: renderRun, sweep: renderSweep, walkForward: renderWalkForward, monteCarlo: renderMonteCarlo };
  const r = renderers[data.kind];
  if (!r) throw new Error(`unknown report kind ${data.kind}`);
  r(data);
}

try {
  render(JSON.parse(document.getElementById('report-data').textContent));
  document.body.dataset.ready = 'true';
} catch (e) {
  document.getElementById('report').append(el('p', 'error', `This report could not be drawn: ${e.message}`));
  document.body.dataset.ready = 'error';
  throw e;
}
