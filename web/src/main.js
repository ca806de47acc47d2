// The dashboard: reads the service's REST API every few seconds and draws what it answers. When
// the API cannot be reached it says so, keeps the last answers on screen and tries again.
import './style.css';
import { PriceChart, ValueChart } from './charts.js';
import {
  dayChangeLocal, fmtAge, fmtDuration, fmtETH, fmtNum, fmtSigned, fmtTime, fmtUSD,
} from './format.js';

const REFRESH_MS = 3000;
const PAGE = 20;

const $ = (id) => document.getElementById(id);
const state = { day: '', tradeLimit: PAGE, latestPriceTime: null, timer: null };

class ApiError extends Error {}

async function getJSON(path) {
  let res;
  try {
    res = await fetch(path, { cache: 'no-store', headers: { Accept: 'application/json' } });
  } catch (e) {
    throw new ApiError(`unreachable: ${e.message}`);
  }
  const body = await res.json().catch(() => null);
  if (!res.ok) throw new ApiError(body?.error ?? `${res.status} ${res.statusText}`);
  return body;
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
      td.textContent = c.text;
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

function showStats(s) {
  setText('s-total', String(s.totalTrades), s.totalTrades);
  setText('s-sides', `${s.buyCount} / ${s.sellCount}`);
  setText('s-volume', fmtUSD(s.totalVolume), s.totalVolume);
  setText('s-avg', fmtUSD(s.avgPrice), s.avgPrice);
  setText('s-first', fmtTime(s.firstTrade));
  setText('s-last', fmtTime(s.lastTrade));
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
  ]));
}

function showHealth(h) {
  const api = $('api-status');
  api.dataset.state = h ? 'ok' : 'bad';
  api.textContent = h ? 'API online' : 'API unreachable';
  const db = $('db-status');
  const connected = h?.services?.database === 'connected';
  db.dataset.state = h == null ? 'loading' : connected ? 'ok' : 'bad';
  db.textContent = h == null ? 'database unknown' : connected ? 'database connected' : 'database disconnected';
}

function showPriceAge() {
  const t = state.latestPriceTime;
  $('price-age').textContent = t == null ? 'no price yet' : `last price ${fmtAge(Date.now() - t)}`;
}

async function refresh() {
  const day = state.day;
  const dayPath = (base) => (day === '' ? `${base}/today` : `${base}/day/${day}`);
  try {
    const [health, days, prices, trades, grid, srHistory, stats, recent, wallet, history] = await Promise.all([
      getJSON('/health'),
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
    if (day !== state.day) return; // the user picked another day meanwhile

    $('offline').hidden = true;
    showHealth(health);
    showDays(days);
    const sr = showSR(srHistory);
    priceChart.update(prices, trades, grid.grid, sr);
    $('price-empty').hidden = prices.length > 0;
    valueChart.update(history);
    $('value-empty').hidden = history.length > 0;
    showWallet(wallet);
    showStats(stats);
    showGrid(grid);
    showTrades(recent);
    state.latestPriceTime = latest?.t ?? null;
    setText('last-price', latest ? fmtUSD(latest.p) : '', latest?.p);
    showPriceAge();
    document.body.dataset.updated = String(Date.now());
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    $('offline').hidden = false;
    $('offline').textContent = `The API cannot be reached (${e.message}); showing the last answers and retrying…`;
    showHealth(null);
  }
}

function schedule() {
  clearTimeout(state.timer);
  state.timer = setTimeout(async () => {
    await refresh();
    schedule();
  }, REFRESH_MS);
}

$('day-rule').textContent =
  `A trading day runs from 17:00 UTC (${dayChangeLocal()} your time) to 17:00 UTC the next day; times are shown in your time zone.`;
$('day').addEventListener('change', (e) => {
  state.day = e.target.value;
  refresh().then(schedule);
});
$('more').addEventListener('click', () => {
  state.tradeLimit += PAGE;
  refresh().then(schedule);
});
setInterval(showPriceAge, 1000);
refresh().then(schedule);
