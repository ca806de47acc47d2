// The dashboard: reads the service's REST API every few seconds and draws what it answers. When
// a round fails (the API down, its database down, an error answer, or the page's own fault) it
// says which, keeps the last answers on screen and tries again: polling never stops.
import './style.css';
import { PriceChart, ValueChart } from './charts.js';
import {
  dayChangeLocal, fmtAge, fmtDuration, fmtETH, fmtGas, fmtNum, fmtPercent, fmtSigned, fmtTime, fmtUSD,
} from './format.js';
import { ApiError, botState, botView, statusView } from './status.js';
import { levelRows } from './levels.js';
import { knownTrades, sideAverages } from './trades.js';
import {
  depthText, feeText, limitRows, liveTrading, modeView, shortHex, swapRows,
} from './live.js';

const REFRESH_MS = 3000;
const PAGE = 20;

const $ = (id) => document.getElementById(id);
// allTrades: every trade, for the averages of each side (see allTrades()).
// live: the live trading the service reports (liveTrading), null on paper; trading: the health
// answer's trading member as it last came (its limits and transactions in flight).
const state = {
  day: '', tradeLimit: PAGE, latestPriceTime: null, timer: null, allTrades: null, live: null, trading: null,
};

// The API's token, for a service that asks for one (API_TOKEN): entered once and kept for this
// tab's session only, never in storage that outlives it. `wanted`: an answer said the token is
// missing or wrong; `declined`: the user would not give one (a reload asks again).
const TOKEN_KEY = 'morva-api-token';
const auth = { token: sessionStorage.getItem(TOKEN_KEY), wanted: false, declined: false };

function headers(accept) {
  const h = { Accept: accept };
  if (auth.token) h.Authorization = `Bearer ${auth.token}`;
  return h;
}

// A 401: the token sent (if any) is no good any more.
function refused() {
  if (auth.token) sessionStorage.removeItem(TOKEN_KEY);
  auth.token = null;
  auth.wanted = true;
}

// Before a round, when the last one was refused for want of the token: asks for it, once.
function askForToken() {
  if (!auth.wanted || auth.declined) return;
  auth.wanted = false;
  const entered = window.prompt('This service asks for its API token (API_TOKEN):', '')?.trim();
  if (!entered) {
    auth.declined = true;
    return;
  }
  auth.token = entered;
  sessionStorage.setItem(TOKEN_KEY, entered);
}

async function getJSON(path) {
  let res;
  try {
    res = await fetch(path, { cache: 'no-store', headers: headers('application/json') });
  } catch (e) {
    throw new ApiError(`unreachable: ${e.message}`, { unreachable: true });
  }
  if (res.status === 401) refused();
  const body = await res.json().catch(() => null);
  if (!res.ok) throw new ApiError(body?.error ?? `${res.status} ${res.statusText}`, { status: res.status });
  return body;
}

// The bot's state from /metrics; null when it cannot be read or is not reported.
async function getBotState() {
  try {
    const res = await fetch('/metrics', { cache: 'no-store', headers: headers('text/plain') });
    return res.ok ? botState(await res.text()) : null;
  } catch {
    return null;
  }
}

function setText(id, text, raw) {
  const el = $(id);
  el.textContent = text;
  if (raw === undefined || raw === null) delete el.dataset.raw;
  else el.dataset.raw = String(raw);
  return el;
}

function setSign(el, v) {
  el.classList.toggle('up', v != null && v > 0);
  el.classList.toggle('down', v != null && v < 0);
}

function fillTable(tbody, rows) {
  const fresh = rows.map((cells) => {
    const tr = document.createElement('tr');
    for (const c of cells) {
      const td = document.createElement('td');
      // A value the answer lacks shows as a dash, never as a blank cell.
      td.textContent = c.text == null || c.text === '' ? '—' : c.text;
      if (c.cls) td.className = c.cls;
      tr.append(td);
    }
    return tr;
  });
  tbody.replaceChildren(...fresh);
}

const priceChart = new PriceChart($('price-chart'));
const valueChart = new ValueChart($('value-chart'));

function showDays(days) {
  const select = $('day');
  const wanted = ['', ...days];
  const have = [...select.options].map((o) => o.value);
  if (JSON.stringify(have) === JSON.stringify(wanted)) return;
  const options = wanted.map((d) => {
    const o = document.createElement('option');
    o.value = d;
    o.textContent = d === '' ? 'today' : d;
    return o;
  });
  select.replaceChildren(...options);
  select.value = wanted.includes(state.day) ? state.day : '';
}

function showWallet(w) {
  const none = w.eth == null;
  $('wallet-empty').hidden = !none;
  $('wallet').hidden = none;
  if (none) return;
  setText('w-eth', fmtETH(w.eth), w.eth);
  setText('w-usdc', fmtUSD(w.usdc), w.usdc);
  setText('w-value', fmtUSD(w.value), w.value);
  setSign(setText('w-pnl', fmtSigned(w.pnl, w.pnlPercent), w.pnl), w.pnl);
  setSign(setText('w-hodl', fmtSigned(w.pnlVsHodl, w.pnlVsHodlPercent), w.pnlVsHodl), w.pnlVsHodl);
  setText('w-gas', w.gasSpentUsd == null ? fmtETH(w.gasSpentEth) : `${fmtETH(w.gasSpentEth)} (${fmtUSD(w.gasSpentUsd)})`, w.gasSpentEth);
  setText('w-running', fmtDuration(w.runningSeconds), w.runningSeconds);
}

function showStats(s, averages) {
  setText('s-total', String(s.totalTrades), s.totalTrades);
  setText('s-sides', `${s.buyCount} / ${s.sellCount}`);
  setText('s-volume', fmtUSD(s.totalVolume), s.totalVolume);
  setText('s-avg-buy', fmtUSD(averages.buy), averages.buy);
  setText('s-avg-sell', fmtUSD(averages.sell), averages.sell);
  setText('s-first', fmtTime(s.firstTrade));
  setText('s-last', fmtTime(s.lastTrade));
}

// Every trade, for the averages: what is known with the recent list's new trades, or one read
// of them all when those do not reach back to it (see knownTrades).
async function allTrades(stats, recent) {
  state.allTrades = knownTrades(state.allTrades, recent, stats.totalTrades) ??
    ((await getJSON(`/v1/trades/all?limit=${stats.totalTrades}`)) ?? []);
  return state.allTrades;
}

function showGrid(g) {
  const none = g.basePrice == null && g.grid.length === 0;
  $('grid-empty').hidden = !none;
  $('grid').hidden = none;
  if (none) return;
  const buys = g.grid.filter((l) => l.side === 'buy');
  const sells = g.grid.filter((l) => l.side === 'sell');
  setText('g-base', fmtUSD(g.basePrice), g.basePrice);
  setText('g-buys', `${buys.filter((l) => l.filled).length} / ${buys.length}`);
  setText('g-sells', `${sells.filter((l) => l.filled).length} / ${sells.length}`);
  setText('g-trades', String(g.tradesExecuted), g.tradesExecuted);
  setText('g-updated', fmtTime(g.lastUpdate));
}

function showLevels(levels, lastPrice) {
  const view = levelRows(levels, lastPrice);
  $('levels-empty').hidden = levels.length > 0;
  const at = (l) => (l == null ? 'none armed' : `${fmtUSD(l.price)} (level ${l.index})`);
  $('next-levels').textContent = levels.length === 0 ? '' : `Next buy: ${at(view.nextBuy)} · next sell: ${at(view.nextSell)}`;
  fillTable($('levels').tBodies[0], view.rows.map((r) => [
    { text: String(r.index) }, { text: r.side, cls: r.side }, { text: fmtNum(r.price) },
    { text: r.state, cls: r.state }, { text: r.next, cls: r.next === '' ? '' : 'next' },
  ]));
  // The prices as given, for the browser tests.
  $('levels').dataset.prices = JSON.stringify(view.rows.map((r) => r.price));
}

function showSR(history) {
  const list = history ?? [];
  const latest = list[0];
  $('sr-empty').hidden = latest != null;
  $('sr').hidden = latest == null;
  $('srh-empty').hidden = list.length > 0;
  if (latest) {
    setText('sr-support', fmtUSD(latest.support), latest.support);
    setText('sr-resistance', fmtUSD(latest.resistance), latest.resistance);
    setText('sr-midpoint', fmtUSD(latest.midpoint), latest.midpoint);
    setText('sr-method', `${latest.method}, ${latest.lookbackDays} days`);
    setText('sr-time', fmtTime(latest.timestamp));
  }
  fillTable($('sr-history').tBodies[0], list.map((s) => [
    { text: fmtTime(s.timestamp) }, { text: fmtNum(s.support) }, { text: fmtNum(s.resistance) },
    { text: fmtNum(s.midpoint) }, { text: s.method }, { text: s.gridRecalculated ? 'yes' : 'no' },
  ]));
  return latest ?? null;
}

function showTrades(trades) {
  const list = trades ?? [];
  $('trades-empty').hidden = list.length > 0;
  $('more').hidden = list.length < state.tradeLimit;
  fillTable($('trades').tBodies[0], list.map((t) => [
    { text: fmtTime(t.timestamp) }, { text: t.side, cls: t.side },
    { text: fmtNum(t.price) }, { text: t.quantity.toFixed(6) }, { text: fmtNum(t.usdValue) },
    { text: t.gridLevel == null ? '—' : String(t.gridLevel) },
    { text: fmtPercent(t.slippagePercent) }, { text: fmtGas(t.gasCostEth) },
  ]));
}

// The mode and the swaps: live trading from the health answer, which is read every round (the
// last one that came is kept, so an outage does not turn a live page into a paper one).
function showTrading(health, grid, recent) {
  if (health != null) {
    state.live = liveTrading(health);
    state.trading = health.trading ?? null;
    showLimits(state.trading);
  }
  const view = modeView(state.live);
  showPill('mode', view.pill);
  $('wallet-title').textContent = view.walletTitle;
  $('swaps-card').hidden = state.live == null;
  $('limits-card').hidden = state.live == null;
  if (state.live == null || grid == null) return;
  const rows = swapRows(grid.grid, recent, state.trading?.inFlight);
  $('swaps-empty').hidden = rows.length > 0;
  fillTable($('swaps').tBodies[0], rows.map((r) => [
    { text: r.state, cls: r.hash == null ? 'inflight' : '' }, { text: r.side, cls: r.side },
    { text: r.level == null ? '—' : String(r.level) }, { text: fmtNum(r.price) },
    { text: r.quantity == null ? '' : r.quantity.toFixed(6) }, { text: shortHex(r.txHash ?? r.ref) },
    { text: feeText(r, fmtGas) }, { text: depthText(r) },
  ]));
  // The whole hash (or the intent, before the chain's figures came) on hover, and for a test to
  // read.
  [...$('swaps').tBodies[0].rows].forEach((tr, i) => {
    tr.cells[5].title = rows[i].txHash ?? rows[i].ref;
    tr.dataset.ref = rows[i].ref;
    tr.dataset.state = rows[i].state;
    if (rows[i].txHash) tr.dataset.hash = rows[i].txHash;
    else delete tr.dataset.hash;
  });
}

const limitFormats = {
  usd: fmtUSD, eth: fmtETH, signedPercent: (v) => `${v >= 0 ? '+' : ''}${fmtNum(v)} %`,
};

// The limits and how close the bot is to each, with why it stopped when it did.
function showLimits(trading) {
  const rows = limitRows(trading?.limits, limitFormats);
  $('limits-empty').hidden = rows.length > 0;
  $('limits').hidden = rows.length === 0;
  $('limits-stopped').hidden = trading?.stopped == null;
  $('limits-stopped').textContent = trading?.stopped == null ? '' : `Trading stopped: ${trading.stopped}`;
  fillTable($('limits').tBodies[0], rows.map((r) => [
    { text: r.label }, { text: r.now }, { text: r.limit },
    { text: r.used == null ? '' : `${Math.round(r.used * 100)} %`, cls: r.reached ? 'reached' : r.near ? 'near' : '' },
  ]));
  [...$('limits').tBodies[0].rows].forEach((tr, i) => {
    tr.dataset.key = rows[i].key;
    if (rows[i].used == null) delete tr.dataset.used;
    else tr.dataset.used = String(rows[i].used);
  });
}

function showPill(id, view) {
  const el = $(id);
  el.hidden = view == null;
  if (view == null) return;
  el.dataset.state = view.state;
  el.textContent = view.text;
}

function showStatus(view, bot) {
  showPill('api-status', view.api);
  showPill('db-status', view.db);
  showPill('bot-status', view.api.state === 'ok' ? botView(bot) : null);
  $('offline').hidden = view.banner == null;
  if (view.banner != null) $('offline').textContent = view.banner;
}

function showPriceAge() {
  const t = state.latestPriceTime;
  $('price-age').textContent = t == null ? 'no price yet' : `last price ${fmtAge(Date.now() - t)}`;
}

// The API's answers for one round; throws the first ApiError.
async function fetchAnswers(day) {
  const dayPath = (base) => (day === '' ? `${base}/today` : `${base}/day/${day}`);
  const [days, prices, trades, grid, srHistory, stats, recent, wallet, history] = await Promise.all([
    getJSON('/v1/prices/days'),
    getJSON(dayPath('/v1/prices')),
    getJSON(dayPath('/v1/trades')),
    getJSON('/v1/grid/current'),
    getJSON('/v1/support-resistance/history?limit=20'),
    getJSON('/v1/trades/stats'),
    getJSON(`/v1/trades/all?limit=${state.tradeLimit}`),
    getJSON('/v1/wallet'),
    getJSON(day === '' ? '/v1/wallet/history' : `/v1/wallet/history/day/${day}`),
  ]);
  // The latest price is asked for only once prices exist: before, its answer is a 404.
  const latest = days.length > 0 ? await getJSON('/v1/prices/latest') : null;
  const averages = sideAverages(await allTrades(stats, recent));
  return { days, prices, trades, grid, srHistory, stats, recent, wallet, history, latest, averages };
}

function draw(a) {
  showDays(a.days);
  const sr = showSR(a.srHistory);
  priceChart.update(a.prices, a.trades, a.grid.grid, sr);
  $('price-empty').hidden = a.prices.length > 0;
  valueChart.update(a.history);
  $('value-empty').hidden = a.history.length > 0;
  showWallet(a.wallet);
  showStats(a.stats, a.averages);
  showGrid(a.grid);
  showLevels(a.grid.grid, a.latest?.p ?? null);
  showTrades(a.recent);
  state.latestPriceTime = a.latest?.t ?? null;
  setText('last-price', a.latest ? fmtUSD(a.latest.p) : '', a.latest?.p);
  showPriceAge();
  showTrading(null, a.grid, a.recent);
}

// One round: the health check, the bot's state and the answers side by side, then the drawing.
// Never throws: whatever fails is shown, and the next round tries again.
async function refresh() {
  askForToken();
  const day = state.day;
  const [health, bot, answers] = await Promise.allSettled([getJSON('/health'), getBotState(), fetchAnswers(day)]);
  if (day !== state.day) return; // the user picked another day meanwhile
  if (health.status === 'fulfilled') showTrading(health.value, null, null);
  let error = answers.status === 'rejected' ? answers.reason : null;
  if (error == null) {
    try {
      draw(answers.value);
      document.body.dataset.updated = String(Date.now());
    } catch (e) {
      error = e;
    }
  }
  // A fault of the page's own is worth its stack in the console; the API's failures are not.
  if (error != null && !(error instanceof ApiError)) console.error(error);
  showStatus(statusView({
    health: health.status === 'fulfilled' ? health.value : null,
    healthError: health.status === 'rejected' ? health.reason : null,
    error,
  }), bot.value);
}

// A round now, then one every REFRESH_MS. A round started by the user (another day, more trades)
// while one is under way leaves one timer all the same: each round clears the last before it
// sets its own.
async function poll() {
  clearTimeout(state.timer);
  try {
    await refresh();
  } finally {
    clearTimeout(state.timer);
    // A round refused for want of the token asks for it at once rather than a round later.
    state.timer = setTimeout(poll, auth.wanted && !auth.declined ? 0 : REFRESH_MS);
  }
}

$('day-rule').textContent =
  `A trading day runs from 17:00 UTC (${dayChangeLocal()} your time) to 17:00 UTC the next day; times are shown in your time zone.`;
$('day').addEventListener('change', (e) => {
  state.day = e.target.value;
  poll();
});
$('more').addEventListener('click', () => {
  state.tradeLimit += PAGE;
  poll();
});
setInterval(showPriceAge, 1000);
poll();
