// The dashboard in a real browser, against a running service. Started by the whole-service test
// (tests/e2e/dashboard_test.cpp), which owns the service and the database:
//
//   MODE=empty  the service has an empty database: every panel shows its empty state.
//   MODE=full   the service holds a finished trading run and takes no new prices: the charts
//               hold what the API answers and the figures are the API's. A bad answer that
//               makes the page's drawing throw is shown and polling goes on. Then the outage:
//               this script prints "outage: ready", the caller stops the service; once the page
//               shows that the API is unreachable it prints "outage: seen", the caller starts the
//               service again (with a price service, so new prices come in) and sends SIGUSR2,
//               and the page must recover by itself and keep the user's zoom.
//   MODE=dbdown the service runs on a database of the caller's own: this script prints
//               "database: ready", the caller stops the database; once the page shows the API
//               online and the database disconnected it prints "database: seen", the caller
//               starts the database again and sends SIGUSR2, and the page must recover.
//   MODE=token  the service asks for TOKEN (API_TOKEN): the page asks for it once, is drawn with
//               it, and a reload in the same tab draws again without asking; without the token
//               the API answers this script 401 while the page itself loads.
//   MODE=live   the service trades live on a local chain, its grid built, no trade yet: the page
//               says LIVE with the chain and the wallet, and its swaps card has no swap; this
//               script prints "live: ready", the caller moves the price across a level with
//               mining paused; once the page shows the swap in flight it prints "live: in
//               flight", the caller mines, and the page must show the swap settled with the
//               trade's hash.
//   MODE=demo   the live demo (scripts/run --demo --live) has just started: the page says LIVE
//               with the chain and the wallet, and within WAIT_SECONDS (default 90) the API has
//               its first live trade and the page shows that swap settled with the trade's
//               hash; this script prints "demo: first swap <hash> shown after N ms".
//
// In every mode the bot's state on the page is the one /metrics reports (none when it reports
// none). With TOKEN set, this script's own requests send it.
//
// Settings: BASE_URL, NODE_MODULES (where playwright-core is), CHROMIUM (the browser; else
// "chromium" on PATH), SCREENSHOT (full-page PNG written at the end). No console error may appear,
// except the browser's own lines about requests refused while the service is down. Exits 0 when
// every check passed; each failed check is printed.
import { Checks, launch } from './browser.mjs';

const env = process.env;
const base = env.BASE_URL ?? 'http://127.0.0.1:3001';
const mode = env.MODE ?? 'full';

const checks = new Checks();
const check = checks.check.bind(checks);
const eq = checks.eq.bind(checks);

const auth = env.TOKEN ? { Authorization: `Bearer ${env.TOKEN}` } : {};
async function api(p) {
  const res = await fetch(base + p, { headers: auth });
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

const { page, close } = await launch(env);
// The token prompt: answered with TOKEN, and counted.
const prompts = [];
page.on('dialog', async (d) => {
  prompts.push(d.message());
  if (d.type() === 'prompt' && env.TOKEN) await d.accept(env.TOKEN);
  else await d.dismiss();
});
const consoleErrors = [];
let outage = false;
// Set while the test feeds the page an answer that makes its drawing throw: the page logs that.
let injected = null;
page.on('console', (m) => {
  if (m.type() !== 'error' && m.type() !== 'warning') return;
  // While the service is down the browser itself notes each refused request.
  if (outage && /net::ERR_(CONNECTION_REFUSED|EMPTY_RESPONSE|CONNECTION_RESET)/.test(m.text())) return;
  // While the database is down the API answers 500, and the browser notes each one.
  if (outage && /status of 500/.test(m.text())) return;
  if (injected && injected.test(m.text())) return;
  // The first round, before the page has the token, is refused, and the browser notes each one.
  if (env.TOKEN && prompts.length <= 1 && /status of 401/.test(m.text())) return;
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

// The bot's state as /metrics gives it: the state label of the morva_bot_state sample at 1.
async function reportedBotState() {
  const text = await (await fetch(`${base}/metrics`, { headers: auth })).text();
  const line = text.split('\n').find((l) => /^morva_bot_state\{.*\}\s+1(\.0*)?$/.test(l));
  return line ? /state="([^"]*)"/.exec(line)[1] : null;
}
const botTexts = { trading: 'bot trading', waiting: 'bot waiting for a first grid', stopped: 'bot stopped' };
async function checkBotState() {
  const reported = await reportedBotState();
  // The page reads /metrics on its next round; give it one.
  const shown = async () => (reported == null ? (await hidden('bot-status')) : (await text('bot-status')) === botTexts[reported]);
  check(await until(shown, 10000), 'the bot state is the one /metrics reports',
    `reported ${reported}, shown ${(await hidden('bot-status')) ? 'nothing' : await text('bot-status')}`);
  console.log(`bot state: ${reported ?? 'not reported'}`);
}

// The end of an outage: tells the caller what the page showed, waits for its signal that the
// service is whole again, and checks that the page recovers by itself within `ms`.
async function recovery(seen, ms) {
  console.log(seen);
  await serviceBack;
  const before = await updated();
  check(await until(async () => (await hidden('offline')) && (await updated()) > before, ms), 'the page recovers');
  outage = false;
}

// No hole in the grid of cards: every row of cards reaches the right edge of the page's content.
// The levels table: one row per level of the API's grid, highest price first, each with its
// side, price and state; the next buy the lowest armed buy at or above the last price or else the
// highest armed buy, the next sell the lowest armed sell, as a price check would trade them.
async function checkLevels(levels, lastPrice) {
  eq(await hidden('levels-empty'), true, 'no empty state for the levels');
  const rows = await page.locator('#levels tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  const shown = JSON.parse(await page.getAttribute('#levels', 'data-prices'));
  const want = [...levels].sort((a, b) => b.price - a.price);
  eq(shown, want.map((l) => l.price), 'a row per level, highest price first');
  const armed = levels.filter((l) => !l.filled && l.pending == null);
  const buys = armed.filter((l) => l.side === 'buy').sort((a, b) => a.price - b.price);
  const nextBuy = buys.find((l) => l.price >= lastPrice) ?? buys.at(-1);
  const nextSell = armed.filter((l) => l.side === 'sell').sort((a, b) => a.price - b.price)[0];
  eq(rows, want.map((l) => [String(l.index), l.side, l.price.toLocaleString(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2 }),
    l.pending != null ? 'pending' : l.filled ? 'filled' : 'armed',
    l === nextBuy ? 'next buy' : l === nextSell ? 'next sell' : '—']), 'each level\'s index, side, price, state and mark');
  check(levels.some((l) => l.filled) && nextBuy != null && nextSell != null, 'the run has filled levels and both next levels',
    JSON.stringify(levels));
  const usd = (v) => v.toLocaleString(undefined, { style: 'currency', currency: 'USD', minimumFractionDigits: 2, maximumFractionDigits: 2 });
  eq(await text('next-levels'), `Next buy: ${usd(nextBuy.price)} (level ${nextBuy.index}) · next sell: ${usd(nextSell.price)} (level ${nextSell.index})`,
    'the next buy and sell');
}

async function checkNoHoles(what) {
  const holes = await page.evaluate(() => {
    const main = document.querySelector('main');
    const right = main.getBoundingClientRect().right - parseFloat(getComputedStyle(main).paddingRight);
    const rows = new Map();
    for (const card of main.children) {
      // A card the page leaves out (the swaps card on paper) takes no place in the grid.
      if (card.hidden) continue;
      const r = card.getBoundingClientRect();
      const top = Math.round(r.top);
      rows.set(top, Math.max(rows.get(top) ?? 0, r.right));
    }
    return [...rows].filter(([, end]) => right - end > 2).map(([top]) => top);
  });
  check(holes.length === 0, `every row of cards is full (${what})`, `rows at ${holes.join(', ')} end short`);
}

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
  await checkBotState();

  if (mode === 'empty') {
    for (const id of ['price-empty', 'value-empty', 'wallet-empty', 'grid-empty', 'levels-empty', 'sr-empty', 'trades-empty', 'srh-empty']) {
      eq(await hidden(id), false, `${id} is shown`);
    }
    for (const id of ['wallet', 'grid', 'sr']) eq(await hidden(id), true, `${id} figures are hidden`);
    eq((await chartData('price-chart')).points, '0', 'no price points');
    eq(await text('price-age'), 'no price yet', 'price age');
    eq(await raw('s-total'), 0, 'no trades counted');
  } else if (mode === 'full') {
    const [prices, trades, grid, wallet, stats, all, history] = await Promise.all([
      api('/v1/prices/today'), api('/v1/trades/today'), api('/v1/grid/current'), api('/v1/wallet'),
      api('/v1/trades/stats'), api('/v1/trades/all?limit=20'), api('/v1/wallet/history'),
    ]);
    check(prices.length > 0 && trades.length > 0 && grid.grid.length > 0, 'the run has prices, trades and a grid');
    const price = await chartData('price-chart');
    eq(Number(price.points), prices.length, 'price points on the chart');
    eq(Number(price.markers), trades.length, 'trade markers on the chart');
    eq(Number(price.gridLines), grid.grid.length, 'grid lines on the chart');
    // Every grid line carries its level's price.
    const labels = JSON.parse(price.gridLabels);
    check(labels.length === grid.grid.length && grid.grid.every((l, i) => labels[i].startsWith(`${l.side} `) &&
      Math.abs(Number(labels[i].split(' ')[1].replace(/[^0-9.]/g, '')) - l.price) < 0.006),
    'each grid line is labelled with its side and price', JSON.stringify(labels));
    await checkLevels(grid.grid, prices.at(-1).p);
    eq(Number((await chartData('value-chart')).points), history.length, 'wallet values on the chart');

    eq(Number(price.markedTrades), trades.length, 'every trade has its marker');
    check(Number(price.markers) >= 1 && Number(price.markers) <= trades.length, 'markers merge, never multiply',
      `${price.markers} markers for ${trades.length} trades`);
    eq(price.tickUnit, 'seconds', 'a few seconds of prices are labelled to the second');

    for (const [id, value] of [['w-eth', wallet.eth], ['w-usdc', wallet.usdc], ['w-value', wallet.value],
      ['w-pnl', wallet.pnl], ['w-hodl', wallet.pnlVsHodl], ['w-gas', wallet.gasSpentEth],
      ['s-total', stats.totalTrades], ['s-volume', stats.totalVolume],
      ['g-base', grid.basePrice], ['g-trades', grid.tradesExecuted]]) {
      eq(await raw(id), value, `${id} figure`);
    }
    // Each side's average is the mean of its trades' prices; together they give the API's average.
    const mean = (side) => {
      const p = all.filter((t) => t.side === side).map((t) => t.price);
      return p.length === 0 ? null : p.reduce((a, b) => a + b, 0) / p.length;
    };
    eq(await raw('s-avg-buy'), mean('buy'), 'average buy price');
    eq(await raw('s-avg-sell'), mean('sell'), 'average sell price');
    const both = ((await raw('s-avg-buy')) * stats.buyCount + (await raw('s-avg-sell')) * stats.sellCount) / stats.totalTrades;
    check(Math.abs(both - stats.avgPrice) < 1e-9, 'the two averages make the API\'s average', `${both} vs ${stats.avgPrice}`);
    check(mean('buy') !== mean('sell'), 'the run has buys and sells at different prices');
    check((await text('w-eth')).includes(wallet.eth.toFixed(6)), 'ETH shown to six places', await text('w-eth'));
    eq(await text('s-sides'), `${stats.buyCount} / ${stats.sellCount}`, 'buys and sells');
    const filled = (side) => grid.grid.filter((l) => l.side === side && l.filled).length;
    const count = (side) => grid.grid.filter((l) => l.side === side).length;
    eq(await text('g-buys'), `${filled('buy')} / ${count('buy')}`, 'filled buys');
    eq(await text('g-sells'), `${filled('sell')} / ${count('sell')}`, 'filled sells');
    const rows = await page.locator('#trades tbody tr td:nth-child(2)').allTextContents();
    eq(JSON.stringify(rows), JSON.stringify(all.map((t) => t.side)), 'recent trades, newest first');
    eq(await hidden('trades-empty'), true, 'no empty state for trades');
    const heads = await page.locator('#trades thead th').allTextContents();
    eq(JSON.stringify(heads.slice(-2)), JSON.stringify(['Slippage', 'Gas (ETH)']), 'slippage and gas columns');
    const cells = await page.locator('#trades tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    check(cells.every((r) => r.length === heads.length && r.every((c) => c.trim() !== '')),
      'every trade row fills every column', JSON.stringify(cells));
    check(all.every((t) => t.gasCostEth != null && t.slippagePercent != null), 'paper trades carry gas and slippage');
    for (const [i, t] of all.entries()) {
      check(cells[i].at(-1) === t.gasCostEth.toFixed(6), `trade ${i} gas`, `${cells[i].at(-1)} for ${t.gasCostEth}`);
      check(cells[i].at(-2) === `${t.slippagePercent.toFixed(2)} %`, `trade ${i} slippage`, `${cells[i].at(-2)} for ${t.slippagePercent}`);
    }
    await checkNoHoles('wide screen');
    check(/^last price \d+ s ago$/.test(await text('price-age')), 'price age', await text('price-age'));

    // A narrower screen has two columns of cards: still no hole.
    await page.setViewportSize({ width: 800, height: 900 });
    await page.waitForTimeout(300);
    await checkNoHoles('two columns');
    // A phone-width screen: nothing wider than the screen.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(300);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, 'no sideways scrolling at phone width', `${overflow} px too wide`);
    await page.setViewportSize({ width: 1280, height: 900 });

    // An answer that makes the drawing throw (a grid without its levels) is not the API being
    // away: the page says what failed and its polling goes on, so it recovers on its own.
    injected = /TypeError/;
    const broken = (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{}' });
    await page.route('**/v1/grid/current', broken);
    check(await until(async () => !(await hidden('offline')) && /could not show/.test(await text('offline')), 10000),
      'a drawing failure is shown', await text('offline'));
    eq(await text('api-status'), 'API online', 'API state while the drawing fails');
    const failedAt = Date.now();
    await page.unroute('**/v1/grid/current', broken);
    check(await until(async () => (await hidden('offline')) && (await updated()) > failedAt, 10000),
      'polling goes on after a drawing failure');
    injected = null;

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
    await recovery('outage: seen', 20000);
    eq(await text('api-status'), 'API online', 'API state after the outage');
    // The service is back with a price service again: new points come in, the zoom stays.
    check(await until(async () => Number((await chartData('price-chart')).points) > prices.length, 20000),
      'new prices are drawn');
    check(Math.abs((await span()) - zoomed) < 1e-6, 'the zoom is kept while points are added',
      `span ${await span()}, zoomed to ${zoomed}`);
  }

  // A paper service: no mode pill, the paper wallet's title, no swaps card.
  if (mode !== 'live' && mode !== 'demo') {
    eq(await hidden('mode'), true, 'no mode pill on paper');
    eq(await text('wallet-title'), 'Paper wallet', 'the wallet card on paper');
    eq(await hidden('swaps-card'), true, 'no swaps card on paper');
  }

  // A live service: the mode pill names the chain, the wallet card the wallet, the swaps card is shown.
  const checkLiveHeader = async () => {
    const health = await api('/health');
    eq(health.trading?.mode, 'live', 'the health answer says live');
    eq(await text('mode'), `LIVE on chain ${health.trading?.chainId}`, 'the mode pill');
    const w = health.trading?.wallet ?? '';
    eq(await text('wallet-title'), `Wallet ${w.slice(0, 6)}…${w.slice(-4)} on chain ${health.trading?.chainId}`, 'the wallet card names the wallet');
    eq(await hidden('swaps-card'), false, 'the swaps card is shown');
  };
  const swapRows = () => page.evaluate(() => [...document.querySelectorAll('#swaps tbody tr')]
    .map((tr) => ({ state: tr.dataset.state, ref: tr.dataset.ref, hash: tr.dataset.hash, cells: [...tr.cells].map((c) => c.textContent) })));

  if (mode === 'live') {
    await checkLiveHeader();
    eq(await hidden('swaps-empty'), false, 'no swap yet');
    const limitRows = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#limits tbody tr')]
      .map((tr) => [tr.dataset.key, [...tr.cells].map((c) => c.textContent)])));
    // The limits beside the figures they bound, as the health answer gives them.
    eq(await hidden('limits-card'), false, 'the limits card is shown');
    check(await until(async () => Object.keys(await limitRows()).length === 6, 15000), 'six limits', JSON.stringify(await limitRows()));
    const limits = (await api('/health')).trading.limits;
    eq(limits.dailyTrades, { now: 0, limit: 5 }, 'no trade today of at most 5');
    eq(limits.stopLossPercent.limit, 10, 'the stop-loss');
    eq(limits.gasReserveEth.limit, 0.05, 'the gas reserve');
    eq(limits.takeProfitPercent.limit, null, 'no take-profit');
    {
      const rows = await limitRows();
      eq(rows.dailyTrades, ['Trades today', '0', '5', '0 %'], 'the daily trades row');
      eq(rows.takeProfitPercent?.slice(2), ['off', '—'], 'an unset limit is off');
      eq(rows.stopLossPercent?.[2], '-10.00 %', 'the stop-loss as the P&L that reaches it');
      check(/ETH$/.test(rows.gasReserveEth?.[1] ?? ''), 'the wallet\'s ETH beside the reserve', JSON.stringify(rows.gasReserveEth));
    }
    console.log('live: ready');
    check(await until(async () => (await swapRows()).some((r) => r.state === 'in flight'), 40000),
      'a swap in flight is shown', JSON.stringify(await swapRows()));
    const grid = await api('/v1/grid/current');
    const pending = grid.grid.find((l) => l.pending);
    const inFlight = (await swapRows()).find((r) => r.state === 'in flight');
    check(pending != null && inFlight?.ref === pending.pending, 'the row is the pending level\'s swap',
      JSON.stringify({ pending, inFlight }));
    if (pending && inFlight) {
      eq(inFlight.cells.slice(1, 3), [pending.side, String(pending.index)], 'the row\'s side and level');
    }
    // Its hash, its fee (the most it may pay while not mined) and where it is, from the health
    // answer's transactions in flight.
    check(await until(async () => (await swapRows()).some((r) => r.state === 'in flight' && r.hash), 15000),
      'the swap in flight shows its hash', JSON.stringify(await swapRows()));
    {
      const tx = (await api('/health')).trading.inFlight.find((t) => t.intent === pending?.pending);
      const row = (await swapRows()).find((r) => r.state === 'in flight');
      check(tx != null && /^0x[0-9a-f]{64}$/.test(tx.txHash) && tx.state === 'sent', 'the health answer has it sent', JSON.stringify(tx));
      eq(row?.hash, tx?.txHash, 'the row\'s hash is the transaction\'s');
      eq(row?.cells[5], tx ? `${tx.txHash.slice(0, 6)}…${tx.txHash.slice(-4)}` : '', 'the hash shown short');
      check(/^≤ \d/.test(row?.cells[6] ?? '') && tx?.feeFinal === false && tx.feeEth > 0, 'its fee at most', JSON.stringify(row));
      eq(row?.cells[7], 'sent', 'not mined yet');
    }
    if (env.SCREENSHOT) await page.screenshot({ path: env.SCREENSHOT.replace(/\.png$/, '-pending.png'), fullPage: true });
    console.log('live: in flight');
    check(await until(async () => {
      const rows = await swapRows();
      return rows.length === 1 && rows[0].state === 'settled';
    }, 40000), 'the swap is shown settled, nothing in flight', JSON.stringify(await swapRows()));
    const [trade] = await api('/v1/trades/all?limit=1');
    const settled = (await swapRows())[0];
    check(trade?.isPaperTrade === false && /^0x[0-9a-f]{64}$/.test(trade.txHash ?? ''), 'the trade is live with its hash', JSON.stringify(trade));
    eq(settled?.ref, trade?.txHash, 'the settled row is the trade\'s hash');
    eq(settled?.cells[5], `${trade.txHash.slice(0, 6)}…${trade.txHash.slice(-4)}`, 'the hash is shown short');
    eq(settled?.cells[7], 'settled', 'the settled swap');
    check(/^\d/.test(settled?.cells[6] ?? ''), 'the fee it paid', JSON.stringify(settled));
    check(await until(async () => (await limitRows()).dailyTrades?.[1] === '1', 15000), 'one trade today',
      JSON.stringify(await limitRows()));
    eq((await api('/health')).trading.inFlight, [], 'nothing in flight');
  }

  if (mode === 'demo') {
    await checkLiveHeader();
    // The oldest live trade, once there is one (the list is newest first).
    let first = null;
    const firstShown = async () => {
      const trades = ((await api('/v1/trades/all?limit=100')) ?? []).filter((t) => t.isPaperTrade === false);
      first = trades.at(-1) ?? null;
      if (first == null) return false;
      return (await swapRows()).some((r) => r.state === 'settled' && r.ref === first.txHash);
    };
    const waited = Date.now();
    check(await until(firstShown, Number(env.WAIT_SECONDS ?? 90) * 1000), 'the first live swap is shown settled',
      JSON.stringify({ first, rows: await swapRows() }));
    if (first) {
      console.log(`demo: first swap ${first.txHash} shown after ${Date.now() - waited} ms`);
      check(/^0x[0-9a-f]{64}$/.test(first.txHash ?? ''), 'the trade has a transaction hash', JSON.stringify(first));
      const row = (await swapRows()).find((r) => r.ref === first.txHash);
      eq(row?.cells.slice(1, 3), [first.side, String(first.gridLevel)], 'the swap\'s side and level');
      eq(row?.cells[5], `${first.txHash.slice(0, 6)}…${first.txHash.slice(-4)}`, 'the hash shown short');
      check(/^\d/.test(row?.cells[6] ?? ''), 'the fee it paid', JSON.stringify(row));
      eq(await hidden('trades-empty'), true, 'the recent trades are listed');
    }
  }

  if (mode === 'token') {
    eq(prompts.length, 1, 'the token is asked for once');
    check(/API_TOKEN/.test(prompts[0] ?? ''), 'the prompt names the setting', prompts[0]);
    eq(await page.evaluate(() => sessionStorage.getItem('morva-api-token')), env.TOKEN, 'the token is kept for the session');
    eq(await page.evaluate(() => localStorage.length), 0, 'nothing outlives the session');
    for (const p of ['/health', '/metrics', '/v1/prices/today', '/v1/wallet']) {
      eq((await fetch(base + p)).status, 401, `${p} without the token`);
    }
    eq((await fetch(base + '/')).status, 200, 'the page without the token');
    const before = await updated();
    await page.reload({ waitUntil: 'load' });
    check(await until(async () => (await updated()) > before, 15000), 'the page is drawn again after a reload');
    eq(prompts.length, 1, 'no second prompt after a reload');
    eq(await text('api-status'), 'API online', 'API state after a reload');
  }

  if (mode === 'dbdown') {
    // The database stops under the page: the API still answers, so the page must say that the
    // database is disconnected, not that the API is unreachable, and recover once it is back.
    check(await until(async () => Number((await chartData('price-chart')).points) > 0, 15000), 'prices are drawn');
    outage = true;
    console.log('database: ready');
    check(await until(async () => (await text('db-status')) === 'database disconnected', 30000),
      'the page shows the database disconnected', await text('db-status'));
    eq(await text('api-status'), 'API online', 'API state while the database is down');
    eq(await hidden('offline'), false, 'a banner while the database is down');
    check(/database is disconnected/.test(await text('offline')), 'the banner names the database', await text('offline'));
    check(Number((await chartData('price-chart')).points) > 0, 'the chart keeps its points while the database is down');
    if (env.SCREENSHOT) await page.screenshot({ path: env.SCREENSHOT.replace(/\.png$/, '-down.png'), fullPage: true });
    await recovery('database: seen', 30000);
    eq(await text('db-status'), 'database connected', 'database state after the outage');
  }

  if (env.SCREENSHOT) await page.screenshot({ path: env.SCREENSHOT, fullPage: true });
  eq(consoleErrors.join('\n'), '', 'console errors');
} catch (e) {
  check(false, 'unexpected failure', e.stack ?? String(e));
} finally {
  await close();
}
console.log(`dashboard (${mode}):`);
checks.finish();
