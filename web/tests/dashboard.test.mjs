// The dashboard in a real browser, against a running service. Started by the whole-service test
// (tests/e2e/dashboard_test.cpp), which owns the service and the database:
//
//   MODE=empty  the service has an empty database: every panel shows its empty state.
//   MODE=full   the service holds a finished trading run and takes no new prices: the charts
//               hold what the API answers and the figures are the API's. Then the outage: this
//               script prints "outage: ready", the caller stops the service; once the page shows
//               that the API is unreachable it prints "outage: seen", the caller starts the
//               service again (with a price service, so new prices come in) and sends SIGUSR2,
//               and the page must recover by itself and keep the user's zoom.
//
// Settings: BASE_URL, NODE_MODULES (where playwright-core is), CHROMIUM (the browser; else
// "chromium" on PATH), SCREENSHOT (full-page PNG written at the end). No console error may appear,
// except the browser's own lines about requests refused while the service is down. Exits 0 when
// every check passed; each failed check is printed.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';

const env = process.env;
const base = env.BASE_URL ?? 'http://127.0.0.1:3001';
const mode = env.MODE ?? 'full';
const require = createRequire(path.join(path.resolve(env.NODE_MODULES ?? 'node_modules'), 'noop.js'));
const { chromium } = require('playwright-core');

function findChromium() {
  if (env.CHROMIUM) return env.CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('no chromium on PATH; set CHROMIUM to the browser binary');
  }
}

let failures = 0;
let passes = 0;
function check(ok, what, detail = '') {
  if (ok) {
    passes++;
  } else {
    failures++;
    console.log(`FAIL: ${what}${detail ? `: ${detail}` : ''}`);
  }
}
const eq = (actual, expected, what) =>
  check(actual === expected, what, `got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);

async function api(p) {
  const res = await fetch(base + p);
  return res.json();
}

// Waits for `pred` to hold, polling; false when `ms` pass first.
async function until(pred, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await pred()) return true;
    await new Promise((r) => setTimeout(r, 200));
  }
  return false;
}

// Raised by the caller once the service is back after the outage.
const serviceBack = new Promise((resolve) => process.on('SIGUSR2', resolve));

const userDataDir = mkdtempSync(path.join(os.tmpdir(), 'morva-chromium-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: findChromium(),
  headless: true,
  // The sandbox needs an unprivileged user; as root the browser only starts without it.
  chromiumSandbox: process.getuid?.() !== 0,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
  viewport: { width: 1280, height: 900 },
});
const page = context.pages()[0] ?? (await context.newPage());
const consoleErrors = [];
let outage = false;
page.on('console', (m) => {
  if (m.type() !== 'error' && m.type() !== 'warning') return;
  // While the service is down the browser itself notes each refused request.
  if (outage && /net::ERR_(CONNECTION_REFUSED|EMPTY_RESPONSE|CONNECTION_RESET)/.test(m.text())) return;
  consoleErrors.push(m.text());
});
page.on('pageerror', (e) => consoleErrors.push(`page error: ${e.message}`));

const updated = async () => Number((await page.locator('body').getAttribute('data-updated')) ?? 0);
const hidden = async (id) => !(await page.locator(`#${id}`).isVisible());
const text = (id) => page.locator(`#${id}`).textContent();
const raw = async (id) => {
  const v = await page.locator(`#${id}`).getAttribute('data-raw');
  return v == null ? null : Number(v);
};
const chartData = (id) => page.locator(`#${id}`).evaluate((el) => ({ ...el.dataset }));

try {
  const started = Date.now();
  const response = await page.goto(base + '/', { waitUntil: 'load' });
  eq(response.status(), 200, 'page status');
  check(await until(async () => (await updated()) > 0, 15000), 'the page shows the API\'s answers');
  console.log(`loaded and drawn in ${Date.now() - started} ms`);
  const weight = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const files = performance.getEntriesByType('resource');
    const sum = (list) => list.reduce((n, r) => n + r.transferSize, 0);
    const assets = files.filter((r) => new URL(r.name).pathname.startsWith('/assets/'));
    return {
      page: nav.transferSize, assets: sum(assets), api: sum(files) - sum(assets),
      load: Math.round(nav.loadEventEnd - nav.startTime),
    };
  });
  console.log(`page weight: ${weight.page + weight.assets} bytes transferred (page ${weight.page}, ` +
    `assets ${weight.assets}), first API answers ${weight.api} bytes; load event after ${weight.load} ms`);

  eq(await text('api-status'), 'API online', 'API state');
  eq(await text('db-status'), 'database connected', 'database state');

  if (mode === 'empty') {
    for (const id of ['price-empty', 'value-empty', 'wallet-empty', 'grid-empty', 'sr-empty', 'trades-empty', 'srh-empty']) {
      eq(await hidden(id), false, `${id} is shown`);
    }
    for (const id of ['wallet', 'grid', 'sr']) eq(await hidden(id), true, `${id} figures are hidden`);
    eq((await chartData('price-chart')).points, '0', 'no price points');
    eq(await text('price-age'), 'no price yet', 'price age');
    eq(await raw('s-total'), 0, 'no trades counted');
  } else {
    const [prices, trades, grid, wallet, stats, all, history] = await Promise.all([
      api('/v1/prices/today'), api('/v1/trades/today'), api('/v1/grid/current'), api('/v1/wallet'),
      api('/v1/trades/stats'), api('/v1/trades/all?limit=20'), api('/v1/wallet/history'),
    ]);
    check(prices.length > 0 && trades.length > 0 && grid.grid.length > 0, 'the run has prices, trades and a grid');
    const price = await chartData('price-chart');
    eq(Number(price.points), prices.length, 'price points on the chart');
    eq(Number(price.markers), trades.length, 'trade markers on the chart');
    eq(Number(price.gridLines), grid.grid.length, 'grid lines on the chart');
    eq(Number((await chartData('value-chart')).points), history.length, 'wallet values on the chart');

    for (const [id, value] of [['w-eth', wallet.eth], ['w-usdc', wallet.usdc], ['w-value', wallet.value],
      ['w-pnl', wallet.pnl], ['w-hodl', wallet.pnlVsHodl], ['w-gas', wallet.gasSpentEth],
      ['s-total', stats.totalTrades], ['s-volume', stats.totalVolume], ['s-avg', stats.avgPrice],
      ['g-base', grid.basePrice], ['g-trades', grid.tradesExecuted]]) {
      eq(await raw(id), value, `${id} figure`);
    }
    check((await text('w-eth')).includes(wallet.eth.toFixed(6)), 'ETH shown to six places', await text('w-eth'));
    eq(await text('s-sides'), `${stats.buyCount} / ${stats.sellCount}`, 'buys and sells');
    const filled = (side) => grid.grid.filter((l) => l.side === side && l.filled).length;
    const count = (side) => grid.grid.filter((l) => l.side === side).length;
    eq(await text('g-buys'), `${filled('buy')} / ${count('buy')}`, 'filled buys');
    eq(await text('g-sells'), `${filled('sell')} / ${count('sell')}`, 'filled sells');
    const rows = await page.locator('#trades tbody tr td:nth-child(2)').allTextContents();
    eq(JSON.stringify(rows), JSON.stringify(all.map((t) => t.side)), 'recent trades, newest first');
    eq(await hidden('trades-empty'), true, 'no empty state for trades');
    check(/^last price \d+ s ago$/.test(await text('price-age')), 'price age', await text('price-age'));

    // A phone-width screen: nothing wider than the screen.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(300);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, 'no sideways scrolling at phone width', `${overflow} px too wide`);
    await page.setViewportSize({ width: 1280, height: 900 });

    // The user zooms into the price chart; later updates must keep that zoom.
    const box = await page.locator('#price-chart').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -600);
    await page.waitForTimeout(500);
    const span = async () => {
      const d = await chartData('price-chart');
      return Number(d.visibleTo) - Number(d.visibleFrom);
    };
    const zoomed = await span();

    // The outage: the page says so, keeps the last answers, and recovers by itself.
    outage = true;
    console.log('outage: ready');
    check(await until(async () => !(await hidden('offline')), 20000), 'the page shows the API is unreachable');
    eq(await text('api-status'), 'API unreachable', 'API state during the outage');
    eq(Number((await chartData('price-chart')).points), prices.length, 'the chart keeps its points during the outage');
    console.log('outage: seen');
    await serviceBack;
    const before = await updated();
    check(await until(async () => (await hidden('offline')) && (await updated()) > before, 20000), 'the page recovers');
    eq(await text('api-status'), 'API online', 'API state after the outage');
    outage = false;
    // The service is back with a price service again: new points come in, the zoom stays.
    check(await until(async () => Number((await chartData('price-chart')).points) > prices.length, 20000),
      'new prices are drawn');
    check(Math.abs((await span()) - zoomed) < 1e-6, 'the zoom is kept while points are added',
      `span ${await span()}, zoomed to ${zoomed}`);
  }

  if (env.SCREENSHOT) await page.screenshot({ path: env.SCREENSHOT, fullPage: true });
  eq(consoleErrors.join('\n'), '', 'console errors');
} catch (e) {
  check(false, 'unexpected failure', e.stack ?? String(e));
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
console.log(`dashboard (${mode}): ${passes} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
