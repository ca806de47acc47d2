// The backtest report: reads the run's data from the page's JSON block (written by morva-backtest
// --report) and draws it. Everything the page needs is inside the file, so it opens offline.
import { drawdownChart, equityChart, fanChart, priceChart, syncTime } from './charts.js';
import { cardRow, figuresTable, headline } from './figures.js';
import {
  fmtInt, fmtNum, fmtPercent, fmtSetting, fmtSignedPercent, fmtTime, fmtUSD,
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
      'Dashed steps are the grid levels (buy levels green, sell levels red) for as long as each grid stood; arrows are the trades at their trigger prices.');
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
  const several = sw.axes.length > 2;
  const h = section(sw.axes.length === 1 ? `Final value by ${sw.axes[0].key}` : `Final value by ${sw.axes[0].key} and ${sw.axes[1].key}`,
    `${fmtInt(sw.rows.length)} combinations ranked by final value; the best (outlined) is ${settingsText(best.settings)}.` +
    (several ? ' Each cell holds the best over the other swept settings.' : ''));
  h.append(heatmap(sw));
  const r = section('Best combinations');
  r.append(ranking(sw));
  figures(best.summary, `Figures of the best combination (${settingsText(best.settings)})`);
}

function renderWalkForward(data) {
  const wf = data.walkForward;
  const pct = (v) => fmtSignedPercent(v);
  document.getElementById('report').append(cardRow([
    ['Out-of-sample final value', fmtUSD(wf.finalValue), null],
    ['Out-of-sample return', pct(wf.outOfSampleReturnPercent), wf.outOfSampleReturnPercent],
    ['HODL over the test windows', fmtUSD(wf.hodlValue), null],
    ['Efficiency (out / in)', fmtNum(wf.efficiency), null],
    ['Windows', fmtInt(wf.windows.length), null],
  ]));
  const w = section('Windows',
    `Training ${wf.train}, testing ${wf.test}, a new window every ${wf.step}; settings chosen by ${wf.objective} on each training window, then run on the test window that follows with the wallet carried over.`);
  w.append(simpleTable('windows', ['#', 'training', 'test', 'chosen', 'in-sample', 'out-of-sample', 'efficiency', 'trades'],
    wf.windows.map((x, i) => [
      String(i + 1), `${fmtTime(x.trainFrom)} – ${fmtTime(x.trainTo)}`, `${fmtTime(x.testFrom)} – ${fmtTime(x.testTo)}`,
      settingsText(x.settings), pct(x.inSampleReturnPercent), pct(x.outOfSampleReturnPercent),
      fmtNum(x.efficiency), fmtInt(x.trades),
    ])));
  const marks = wf.windows.map((x, i) => ({ t: Date.parse(x.testFrom) / 1000, text: String(i + 1) }));
  runCharts(data, marks);
  const f = section('Out-of-sample figures');
  f.append(simpleTable('figures', ['figure', 'value'], [
    ['Start value', fmtUSD(wf.startValue)], ['Final value', fmtUSD(wf.finalValue)],
    ['HODL value', fmtUSD(wf.hodlValue)], ['Return', pct(wf.outOfSampleReturnPercent)],
    ['Out-of-sample return a year', pct(wf.outOfSampleAnnualPercent)],
    ['In-sample return a year (mean)', pct(wf.inSampleAnnualPercent)],
    ['Efficiency', fmtNum(wf.efficiency)],
  ]));
}

function renderMonteCarlo(data) {
  const mc = data.monteCarlo;
  const p50 = mc.finalValue[2];
  document.getElementById('report').append(cardRow([
    ['Paths', fmtInt(mc.paths), null],
    ['Median final value', fmtUSD(p50), p50 - mc.startValue],
    ['Probability of a loss', fmtPercent(mc.lossProbability * 100), null],
    ['Median max drawdown', fmtPercent(mc.maxDrawdownPercent[2]), null],
  ]));
  const s = section('Value over time across the paths',
    `The 5th, 25th, 50th (bold), 75th and 95th percentiles of the wallet's value over ${fmtInt(mc.paths)} paths, every ${mc.fanInterval}.`);
  fanChart(chartBox(s, 'fan-chart', 360), mc.fan);
  const d = section('Distributions', `${mc.method}. Start value ${fmtUSD(mc.startValue)}.`);
  const labels = mc.percentiles.map((p) => `${p}th`);
  d.append(simpleTable('distribution', ['', ...labels], [
    ['Final value', ...mc.finalValue.map(fmtUSD)],
    ['Max drawdown', ...mc.maxDrawdownPercent.map(fmtPercent)],
    ['Round trips', ...mc.roundTrips.map((v) => fmtNum(v, 1))],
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
