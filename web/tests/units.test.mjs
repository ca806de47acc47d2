// The dashboard's pure parts under node's test runner: time-axis labels, trade markers and side
// averages, the levels table, and what the header says after a round. Run: node --test web/tests/units.test.mjs
process.env.TZ = 'UTC';

import test from 'node:test';
import assert from 'node:assert/strict';
import { spanUnit, tickLabel } from '../src/format.js';
import { groupTrades, knownTrades, sideAverages } from '../src/trades.js';
import { levelRows } from '../src/levels.js';
import { ApiError, botState, botView, statusView } from '../src/status.js';
import {
  depthText, feeText, limitRows, liveTrading, modeView, swapRows,
} from '../src/live.js';

// The kind of mark the chart gives a point (with seconds visible): 2 when it starts a day, 3 when
// it starts a minute, else 4; the first point counts as starting a minute.
const markType = (prev, t) => {
  if (prev == null || Math.floor(t / 60) !== Math.floor(prev / 60)) {
    return prev != null && Math.floor(t / 86400) !== Math.floor(prev / 86400) ? 2 : 3;
  }
  return 4;
};
// The labels of every point of a series, as if each one were a mark.
function labels(times, unit) {
  return times.map((t, i) => tickLabel(t, markType(times[i - 1], t), unit, 'en-GB', i > 0 ? times[i - 1] : null));
}
const series = (start, step, n) => Array.from({ length: n }, (_, i) => start + i * step);
const start = Date.UTC(2026, 11, 21, 4, 18, 7) / 1000 + 0.25;

test('time labels never repeat, whatever the density of the points', () => {
  const cases = [
    ['a price a second for three minutes', series(start, 1, 180), 'seconds'],
    ['a price every 30 s for two hours', series(start, 30, 240), 'minutes'],
    ['a price every 30 s seen at a minute span', series(start, 30, 240), 'seconds'],
    ['three prices within 13 ms, then one a second', [start, start + 0.006, start + 0.013, ...series(start + 1, 1, 5)], 'seconds'],
  ];
  for (const [what, times, unit] of cases) {
    const got = labels(times, unit);
    assert.equal(new Set(got).size, got.length, `${what}: ${got.join(' ')}`);
  }
});

test('a short span labels every mark to the second, a long one a whole minute to the minute', () => {
  const times = series(start, 15, 12);
  for (const l of labels(times, 'seconds')) assert.match(l, /^\d\d:\d\d:\d\d$/);
  assert.deepEqual(labels([start - 7.25, start], 'minutes'), ['04:18', '04:18:07']);
  assert.equal(tickLabel(Date.UTC(2026, 11, 22) / 1000, 2, 'minutes', 'en-GB'), '22 Dec');
  assert.equal(tickLabel(Date.UTC(2026, 11, 1) / 1000, 1, 'minutes', 'en-GB'), 'Dec 2026');
  assert.equal(tickLabel(Date.UTC(2027, 0, 1) / 1000, 0, 'minutes', 'en-GB'), '2027');
  for (const [seconds, unit] of [[60, 'seconds'], [15 * 60 - 1, 'seconds'], [15 * 60, 'minutes'], [7 * 86400, 'minutes']]) {
    assert.equal(spanUnit(seconds), unit, `span ${seconds} s`);
  }
});

test('trade markers: one per side and bar, merged when closer than a marker, counting their trades', () => {
  const times = [100, 101, 102, 103, 110];
  const trade = (s, side, price) => ({ t: s * 1000, side, price });
  const cases = [
    ['two buys in one bar', [trade(101, 'buy', 1950), trade(101.5, 'buy', 1940)], 1,
      [{ index: 1, time: 101, side: 'buy', price: 1945, count: 2 }]],
    ['a buy and a sell in one bar stay apart', [trade(102, 'sell', 2050), trade(102, 'buy', 1950)], 1,
      [{ index: 2, time: 102, side: 'sell', price: 2050, count: 1 }, { index: 2, time: 102, side: 'buy', price: 1950, count: 1 }]],
    ['buys two bars apart merge at three bars a marker, not the far one', [trade(100, 'buy', 10), trade(102, 'buy', 20), trade(110, 'buy', 30)], 3,
      [{ index: 0, time: 100, side: 'buy', price: 15, count: 2 }, { index: 4, time: 110, side: 'buy', price: 30, count: 1 }]],
    ['a trade before the first price is drawn at it', [trade(99, 'buy', 5)], 1,
      [{ index: 0, time: 100, side: 'buy', price: 5, count: 1 }]],
    ['unsorted trades come out in time order', [trade(110, 'sell', 1), trade(100, 'buy', 2)], 1,
      [{ index: 0, time: 100, side: 'buy', price: 2, count: 1 }, { index: 4, time: 110, side: 'sell', price: 1, count: 1 }]],
  ];
  for (const [what, trades, bars, want] of cases) assert.deepEqual(groupTrades(times, trades, bars), want, what);
  assert.deepEqual(groupTrades([], [trade(1, 'buy', 1)]), [], 'no prices, no markers');
});

test('all trades are kept from round to round; the whole list is read only when needed', () => {
  const t = (id) => ({ id });
  const ids = (list) => list?.map((x) => x.id) ?? null;
  const recent = [t(30), t(29), t(28)]; // newest first, as /v1/trades/all answers
  const cases = [
    ['the recent list holds them all', null, recent, 3, [30, 29, 28]],
    ['nothing new', [t(28), t(27), t(26)], [t(28), t(27)], 3, [28, 27, 26]],
    ['two new, the list reaches back to the newest known', [t(28), t(27)], recent, 4, [30, 29, 28, 27]],
    ['more new than the list holds', [t(27)], recent, 10, null],
    ['nothing known yet', null, recent, 10, null],
    ['the list does not reach back to the newest known', [t(27), t(26)], recent, 4, null],
    ['a database emptied and filled again', [t(28), t(27), t(26), t(25)], recent, 3, [30, 29, 28]],
    ['fewer than known, more than the list', [t(28), t(27), t(26), t(25)], [t(2), t(1)], 3, null],
  ];
  for (const [what, known, list, total, want] of cases) assert.deepEqual(ids(knownTrades(known, list, total)), want, what);
});

test('average prices are kept apart by side', () => {
  const t = (side, price) => ({ side, price });
  assert.deepEqual(sideAverages([t('buy', 1900), t('sell', 2100), t('buy', 1950), t('sell', 2050), t('other', 5)]),
    { buy: 1925, sell: 2075 });
  assert.deepEqual(sideAverages([t('buy', 1900)]), { buy: 1900, sell: null });
  assert.deepEqual(sideAverages(null), { buy: null, sell: null });
});

test('the header tells the API down from its database down, an error answer and a drawing fault', () => {
  const up = { status: 'ok', services: { database: 'connected' } };
  const dbDown = { status: 'ok', services: { database: 'disconnected' } };
  const away = new ApiError('unreachable: Failed to fetch', { unreachable: true });
  const answered = (msg) => new ApiError(msg, { status: 500 });
  const cases = [
    ['all well', { health: up }, 'API online', 'database connected', null],
    ['API away', { health: null, healthError: away, error: away }, 'API unreachable', 'database unknown', /^The API cannot be reached \(unreachable: Failed to fetch\)/],
    ['API up, database down', { health: dbDown, error: answered('connection refused') }, 'API online', 'database disconnected', /^The API answers but its database is disconnected \(connection refused\)/],
    ['database down, answers still good', { health: dbDown }, 'API online', 'database disconnected', null],
    ['an error answer', { health: up, error: answered('Error fetching all trades') }, 'API online', 'database connected', /^The API answered with an error/],
    ['the page failed', { health: up, error: new TypeError("reading 'length'") }, 'API online', 'database connected', /^The page could not show the API's answers \(reading 'length'\)/],
    ['health answered, the rest went away', { health: up, error: away }, 'API unreachable', 'database unknown', /^The API cannot be reached/],
    ['no token given', { health: null, healthError: new ApiError('unauthorized', { status: 401 }) }, 'API token needed', 'database unknown', /asks for its token/],
  ];
  for (const [what, input, api, db, banner] of cases) {
    const v = statusView(input);
    assert.equal(v.api.text, api, what);
    assert.equal(v.db.text, db, what);
    if (banner == null) assert.equal(v.banner, null, what);
    else assert.match(v.banner ?? '', banner, what);
  }
});

test('the bot state is read from the metrics text', () => {
  const metrics = (trading, waiting, stopped) => [
    '# HELP morva_bot_state The bot\'s state: 1 for the current one.',
    '# TYPE morva_bot_state gauge',
    `morva_bot_state{state="trading"} ${trading}`,
    `morva_bot_state{state="waiting"} ${waiting}`,
    `morva_bot_state{state="stopped"} ${stopped}`,
    'morva_price_checks_total 12',
  ].join('\n');
  assert.equal(botState(metrics(0, 1, 0)), 'waiting');
  assert.equal(botState(metrics(1, 0, 0)), 'trading');
  assert.equal(botState(metrics(0, 0, 1)), 'stopped');
  assert.equal(botState(metrics(0, 0, 0)), null, 'no state at 1');
  assert.equal(botState('morva_price_checks_total 12\n'), null, 'no metric');
  assert.equal(botState('morva_bot_state{instance="a",state="trading"} 1'), 'trading', 'other labels');
  assert.equal(botState(null), null);
  assert.equal(botState(`morva_leader 0\n${metrics(0, 0, 1)}`), 'standby', 'a standby');
  assert.equal(botState(`morva_leader 1\n${metrics(1, 0, 0)}`), 'trading', 'the leader');
  assert.equal(botState('morva_leader_epoch 0\n'), null, 'the epoch is not the role');
  assert.deepEqual(botView('standby'), { state: 'warn', text: 'standby: another instance trades' });
  assert.deepEqual(botView('waiting'), { state: 'warn', text: 'bot waiting for a first grid' });
  assert.equal(botView(null), null);
});

test('the levels table runs highest first and marks the levels the next buy and sale trade', () => {
  const level = (index, price, side, extra = {}) => ({ index, price, side, quantity: 1, filled: false, ...extra });
  // Two buys below, one filled; a pending sale above; two armed sales over it.
  const grid = [
    level(0, 1900, 'buy'), level(1, 1950, 'buy', { filled: true }),
    level(2, 2050, 'sell', { pending: '0xintent' }), level(3, 2100, 'sell'), level(4, 2150, 'sell'),
  ];
  const cases = [
    // [what, last price, next buy's level, next sale's level]
    ['no price known', null, 0, 3],
    ['the price between the sides', 2000, 0, 3],
    // A fall past armed buys trades the lowest of those crossed first, as the checks do.
    ['the price below every buy', 1800, 0, 3],
  ];
  for (const [what, price, buy, sell] of cases) {
    const view = levelRows(grid, price);
    assert.equal(view.nextBuy?.index, buy, what);
    assert.equal(view.nextSell?.index, sell, what);
  }
  const view = levelRows(grid, 2000);
  assert.deepEqual(view.rows.map((r) => [r.index, r.state, r.next]), [
    [4, 'armed', ''], [3, 'armed', 'next sell'], [2, 'pending', ''], [1, 'filled', ''], [0, 'armed', 'next buy'],
  ]);
  // Three armed buys, the price fallen below the upper two: the lower of those two trades next.
  const deep = [level(0, 1800, 'buy'), level(1, 1900, 'buy'), level(2, 1950, 'buy'), level(3, 2050, 'sell', { filled: true })];
  assert.equal(levelRows(deep, 1850).nextBuy.index, 1);
  assert.equal(levelRows(deep, 1850).nextSell, null);
});

test('live trading: the mode from the health answer, the swaps from the pending levels and the latest live trade', () => {
  for (const [what, health, want] of [
    ['a paper service', { status: 'ok', services: { database: 'connected' } }, null],
    ['no answer', null, null],
    ['another mode', { trading: { mode: 'paper' } }, null],
    ['a live service', { trading: { mode: 'live', chainId: 31337, wallet: '0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC' } },
      { chainId: 31337, wallet: '0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC' }],
  ]) assert.deepEqual(liveTrading(health), want, what);
  assert.deepEqual(modeView(null), { pill: null, walletTitle: 'Paper wallet' });
  assert.deepEqual(modeView({ chainId: 1, wallet: '0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC' }),
    { pill: { state: 'live', text: 'LIVE on chain 1' }, walletTitle: 'Wallet 0x3C44…93BC on chain 1' });

  const grid = [
    { index: 0, side: 'buy', price: 1900, quantity: 0.05, filled: false },
    { index: 1, side: 'buy', price: 1950, quantity: 0.051, filled: false, pending: 'swap-1-ab' },
    { index: 2, side: 'sell', price: 2050, quantity: 0.049, filled: true, txHash: '0xold' },
  ];
  const trades = [
    { side: 'buy', price: 1949, quantity: 0.05, gridLevel: 0, txHash: '0xPAPER_BUY_1', isPaperTrade: true },
    { side: 'sell', price: 2051, quantity: 0.049, gridLevel: 2, txHash: '0xaa', isPaperTrade: false },
    { side: 'buy', price: 1899, quantity: 0.05, gridLevel: 0, txHash: '0xbb', isPaperTrade: false },
  ];
  assert.deepEqual(swapRows(grid, trades).map((r) => [r.state, r.side, r.level, r.ref, r.hash]), [
    ['in flight', 'buy', 1, 'swap-1-ab', null],
    ['settled', 'sell', 2, '0xaa', '0xaa'],
  ], 'the pending level, then the newest live trade (a paper one is no swap)');
  assert.deepEqual(swapRows([], []), []);
  assert.deepEqual(swapRows(null, null), []);
});

test('live trading: a swap in flight with its hash, fee and depth from the health answer, and the limits', () => {
  const grid = [{ index: 1, side: 'buy', price: 1950, quantity: 0.051, filled: false, pending: 'swap-1-ab' }];
  const inFlight = [
    { kind: 'swap', intent: 'swap-1-ab', txHash: '0xh1', state: 'mined', feeEth: 0.0002, feeFinal: true,
      confirmations: 1, confirmationsNeeded: 2 },
    { kind: 'approve', intent: 'approve-7', txHash: '0xh2', state: 'sent', side: null, gridLevel: null,
      feeEth: 0.0015, feeFinal: false, confirmations: null, confirmationsNeeded: 2 },
  ];
  const trades = [{ side: 'sell', price: 2051, quantity: 0.049, gridLevel: 2, txHash: '0xaa', isPaperTrade: false, gasCostEth: 0.0003 }];
  const rows = swapRows(grid, trades, inFlight);
  const fmt = (v) => v.toFixed(4);
  assert.deepEqual(rows.map((r) => [r.state, r.side, r.level, r.ref, r.txHash, feeText(r, fmt), depthText(r)]), [
    ['in flight', 'buy', 1, 'swap-1-ab', '0xh1', '0.0002', '1 of 2 blocks'],
    ['in flight', 'approve', null, 'approve-7', '0xh2', '≤ 0.0015', 'sent'],
    ['settled', 'sell', 2, '0xaa', '0xaa', '0.0003', 'settled'],
  ], 'the level\'s swap with the chain\'s figures, an approval of its own, the settled swap');
  // Before the health answer names it, the pending level still shows, by its intent.
  assert.deepEqual(swapRows(grid, [], null).map((r) => [r.ref, r.txHash ?? null, depthText(r)]), [['swap-1-ab', null, '']]);

  const f = { usd: (v) => `$${v}`, eth: (v) => `${v} ETH`, signedPercent: (v) => `${v >= 0 ? '+' : ''}${v} %` };
  const limits = {
    dailyTrades: { now: 4, limit: 5 },
    positionUsd: { now: 2500, limit: 10000 },
    stopLossPercent: { now: -2, limit: 2 },
    takeProfitPercent: { now: -2, limit: null },
    gasReserveEth: { now: 0.04, limit: 0.01 },
    failedInRow: { now: 0, limit: 3 },
  };
  assert.deepEqual(limitRows(limits, f).map((r) => [r.key, r.now, r.limit, r.used, r.near, r.reached]), [
    ['dailyTrades', '4', '5', 0.8, true, false],
    ['positionUsd', '$2500', '$10000', 0.25, false, false],
    ['stopLossPercent', '-2 %', '-2 %', 1, true, true],
    ['takeProfitPercent', '-2 %', 'off', null, false, false],
    ['gasReserveEth', '0.04 ETH', '0.01 ETH', 0.25, false, false],
    ['failedInRow', '0', '3', 0, false, false],
  ]);
  // A gain is no way towards the stop-loss; an unknown figure is no way towards anything.
  const gain = limitRows({ stopLossPercent: { now: 3, limit: 5 }, dailyTrades: { now: null, limit: 50 } }, f);
  assert.equal(gain.find((r) => r.key === 'stopLossPercent').used, 0);
  assert.equal(gain.find((r) => r.key === 'dailyTrades').used, null);
  assert.deepEqual(limitRows(null, f), []);
});
