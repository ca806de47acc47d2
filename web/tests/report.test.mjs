// A morva-backtest --report page in a real browser (Playwright driving headless chromium), opened
// from its file with every network request refused and counted. Started by
// tests/e2e/report_test.cpp, which runs the tool to write the page and the outputs it is checked
// against:
//
//   MODE=run          the charts hold one marker per line of TRADES_CSV (its header aside), at its
//                     execution price, and
//                     the table of figures shows every member of JSON (the --json summary), each
//                     with its value and the text a reader sees for it.
//   MODE=sweep        the heatmap has one cell per pair of values of the first two settings, each
//                     the best final value of the --json rows with that pair, the best of all
//                     outlined; the figures are the best's. A sweep over GRID_REARM_MODE also draws
//                     the best combination in each mode on one chart, each with its final value.
//   MODE=walkForward  one table row per window of the --json output, with its out-of-sample return.
//   MODE=monteCarlo   the fan has its five percentile lines; the distribution table shows the
//                     --json percentiles.
//
// Settings: REPORT (the page), JSON, TRADES_CSV, NODE_MODULES (where playwright-core is),
// CHROMIUM (else "chromium" on PATH), SCREENSHOT (full-page PNG). In every mode no console error
// may appear and no request may leave the file. Exits 0 when every check passed; each failed check
// is printed.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { Checks, launch } from './browser.mjs';

const env = process.env;
const mode = env.MODE ?? 'run';
const checks = new Checks();
const check = checks.check.bind(checks);
const eq = checks.eq.bind(checks);

// Whether `text`, as the page shows a figure, is `value`: the same number to the digits shown,
// the same UTC time, or "n/a" for a figure that could not be computed.
function shows(text, value) {
  if (value === null) return text === 'n/a';
  if (typeof value === 'string') {
    const d = new Date(value);
    return !Number.isNaN(d.getTime()) && text === `${d.toISOString().slice(0, 19).replace('T', ' ')} UTC`;
  }
  const numeric = text.replace(/−/g, '-').replace(/[^0-9.\-]/g, '');
  const shown = Number(numeric);
  if (numeric === '' || Number.isNaN(shown)) return false;
  const decimals = (numeric.split('.')[1] ?? '').length;
  return Math.abs(shown - value) <= 0.5 * 10 ** -decimals + 1e-9 * Math.abs(value);
}

// [key, value] of every leaf, nested members as "outer.inner".
function leaves(obj, prefix = '') {
  return Object.entries(obj).flatMap(([k, v]) =>
    v !== null && typeof v === 'object' && !Array.isArray(v) ? leaves(v, `${prefix}${k}.`) : [[prefix + k, v]]);
}

// The figures table against a summary: the same keys in the same order, equal values, and a
// shown text that says each value.
async function checkFigures(page, summary, what) {
  const rows = await page.$$eval('table.figures tr[data-key]', (trs) =>
    trs.map((tr) => [tr.dataset.key, JSON.parse(tr.dataset.value), tr.querySelector('td').textContent]));
  const want = leaves(summary);
  eq(rows.map((r) => r[0]), want.map((w) => w[0]), `${what}: the figures' keys`);
  for (const [key, value, text] of rows) {
    const expected = want.find((w) => w[0] === key);
    if (!expected) continue;
    eq(value, expected[1], `${what}: ${key}`);
    check(shows(text, expected[1]), `${what}: ${key} as shown`, `"${text}" for ${JSON.stringify(expected[1])}`);
  }
}

const json = env.JSON ? JSON.parse(readFileSync(env.JSON, 'utf8')) : null;
const reportUrl = pathToFileURL(path.resolve(env.REPORT)).href;

const { context, page, close } = await launch(env);
const consoleErrors = [];
page.on('console', (m) => {
  if (m.type() === 'error') consoleErrors.push(m.text());
});
page.on('pageerror', (e) => consoleErrors.push(String(e)));
// Everything the page asks for beyond its own file is refused and counted.
const requests = [];
await context.route('**/*', (route) => {
  const url = route.request().url();
  if (url === reportUrl) return route.continue();
  requests.push(url);
  return route.abort();
});

try {
  const started = Date.now();
  await page.goto(reportUrl, { waitUntil: 'load' });
  await page.waitForSelector('body[data-ready]', { timeout: 20000 });
  eq(await page.getAttribute('body', 'data-ready'), 'true', 'the page drew its data');
  // Charts draw on the next animation frames.
  await page.waitForTimeout(500);
  console.log(`report drawn in ${Date.now() - started} ms`);

  const charts = await page.$$eval('.chart', (els) => els.map((e) => ({
    id: e.id, canvases: [...e.querySelectorAll('canvas')].filter((c) => c.width > 0 && c.height > 0).length,
  })));
  // A sweep is drawn as a heatmap and tables alone.
  check(mode === 'sweep' || charts.length > 0, 'the page has charts');
  for (const c of charts) check(c.canvases > 0, `chart ${c.id} is drawn`);

  if (mode === 'run') {
    const lines = readFileSync(env.TRADES_CSV, 'utf8').split('\n').filter((l) => l !== '');
    const trades = lines.length - 1;
    check(trades > 0, 'the run traded', `${trades} trades`);
    eq(Number(await page.getAttribute('#price-chart', 'data-markers')), trades, 'one trade marker per trades CSV line');
    // Each marker at its trade's execution price, not its level's.
    const header = lines[0].split(',');
    // Compared as sorted lists: the chart orders the markers of one time as it likes.
    const paid = lines.slice(1).map((l) => Number(l.split(',')[header.indexOf('execution_price')])).sort((a, b) => a - b);
    const shown = JSON.parse(await page.getAttribute('#price-chart', 'data-marker-prices')).sort((a, b) => a - b);
    eq(shown.length, paid.length, 'a marker price per trade');
    check(shown.every((p, i) => Math.abs(p - paid[i]) <= 1e-6 * paid[i]), 'the markers stand at the prices the trades were made at',
      `${JSON.stringify(shown.slice(0, 3))} against ${JSON.stringify(paid.slice(0, 3))}`);
    check(Number(await page.getAttribute('#price-chart', 'data-grid-series')) > 0, 'the grid levels are drawn');
    await checkFigures(page, json, 'run');
  } else if (mode === 'sweep') {
    const cells = await page.$$eval('table.heatmap td[data-value]', (tds) => tds.map((td) => ({
      value: JSON.parse(td.dataset.value), settings: JSON.parse(td.dataset.settings), best: td.classList.contains('best'),
    })));
    // A cell per pair of the first two settings' values, holding the best final value over the
    // other settings (with two settings, every combination has its own cell).
    const keys = Object.keys(json[0].settings).slice(0, 2);
    const best = new Map();
    for (const r of json) {
      const pair = JSON.stringify(keys.map((k) => r.settings[k]));
      if (!best.has(pair) || r.summary.finalValue > best.get(pair).summary.finalValue) best.set(pair, r);
    }
    eq(cells.length, best.size, 'one heatmap cell per pair of values');
    for (const c of cells) {
      const row = best.get(JSON.stringify(keys.map((k) => c.settings[k])));
      check(row && row.summary.finalValue === c.value && JSON.stringify(row.settings) === JSON.stringify(c.settings),
        `heatmap cell ${JSON.stringify(c.settings)}`, `got ${c.value}, want ${row?.summary.finalValue}`);
    }
    eq(cells.filter((c) => c.best).map((c) => c.settings), [json[0].settings], 'the best combination is outlined');
    await checkFigures(page, json[0].summary, 'sweep best');
    // A sweep over the re-arm modes draws the best combination and its twins in the other modes
    // (the same other settings) on one chart, with their final values in a table.
    if ('GRID_REARM_MODE' in json[0].settings) {
      const twins = json.filter((r) => Object.entries(r.settings)
        .every(([k, v]) => k === 'GRID_REARM_MODE' || json[0].settings[k] === v));
      check(twins.length > 1, 'the sweep has the best combination in more than one mode');
      eq(Number(await page.getAttribute('#compare-chart', 'data-series')), twins.length, 'one value line per mode');
      const shown = await page.$$eval('table.comparison tbody tr', (trs) => trs.map((tr) => JSON.parse(tr.dataset.finalValue)));
      const byValue = (a, b) => a - b;
      eq(shown.sort(byValue), twins.map((r) => r.summary.finalValue).sort(byValue), 'each mode with its final value');
    }
  } else if (mode === 'walkForward') {
    const rows = await page.$$eval('table.windows tbody tr', (trs) => trs.map((tr) => JSON.parse(tr.dataset.outOfSampleReturn)));
    eq(rows, json.windows.map((w) => w.outOfSampleReturnPercent), 'one row per window with its out-of-sample return');
    check(Number(await page.getAttribute('#equity-chart', 'data-points')) > 1, 'the stitched curve is drawn');
  } else if (mode === 'monteCarlo') {
    eq(Number(await page.getAttribute('#fan-chart', 'data-series')), 5, 'the fan has its five percentiles');
    const cells = await page.$$eval('table.distribution tbody tr', (trs) =>
      trs.map((tr) => [...tr.cells].slice(1).map((c) => c.textContent)));
    const levels = ['p5', 'p25', 'p50', 'p75', 'p95'];
    ['finalValue', 'maxDrawdownPercent', 'roundTrips'].forEach((key, i) => {
      levels.forEach((p, k) => check(shows(cells[i]?.[k] ?? '', json[key][p]), `${key} ${p} as shown`,
        `"${cells[i]?.[k]}" for ${json[key][p]}`));
    });
  }

  // The page must fit the window: no chart or table pushes the page sideways.
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  check(overflow <= 0, 'nothing is wider than the window', `${overflow} px too wide`);

  if (env.SCREENSHOT) await page.screenshot({ path: env.SCREENSHOT, fullPage: true });
} catch (e) {
  check(false, 'the page', e.stack ?? String(e));
} finally {
  eq(requests, [], 'no request leaves the file');
  eq(consoleErrors, [], 'no console error');
  await close();
}
checks.finish();
