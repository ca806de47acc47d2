// The table of a run's figures: every member of the summary, in the order the tool writes them,
// each row carrying the raw value beside the shown one (data-key, data-value) so a reader of the
// page's markup, such as the browser test, can hold the two against the tool's --json output.
import {
  fmtETH, fmtGeneral, fmtHours, fmtInt, fmtNum, fmtPercent, fmtSeconds, fmtSignedPercent,
  fmtSignedUSD, fmtTime, fmtUSD,
} from './format.js';

// Label and format of each figure the tool writes; a figure added later still shows, under its
// own name, with a general number format.
const known = {
  prices: ['Prices replayed', fmtInt],
  from: ['Series start', fmtTime],
  to: ['Series end', fmtTime],
  hours: ['Time span', fmtHours],
  priceChecks: ['Price checks', fmtInt],
  outsideSanityRange: ['Outside the sanity range', fmtInt],
  skippedInCooldown: ['Skipped in cooldown', fmtInt],
  trades: ['Trades', fmtInt],
  buys: ['Buys', fmtInt],
  sells: ['Sells', fmtInt],
  refusedTrades: ['Refused trades', fmtInt],
  recenterings: ['Re-centrings', fmtInt],
  firstPrice: ['First price (grid centre)', fmtUSD],
  lastPrice: ['Last price', fmtUSD],
  finalETH: ['Final ETH', fmtETH],
  finalUSDC: ['Final USDC', fmtUSD],
  startValue: ['Start value', fmtUSD],
  finalValue: ['Final value', fmtUSD],
  pnl: ['P&L', fmtSignedUSD],
  pnlPercent: ['P&L', fmtSignedPercent],
  hodlValue: ['HODL value', fmtUSD],
  pnlVsHodl: ['P&L against HODL', fmtSignedUSD],
  pnlVsHodlPercent: ['P&L against HODL', fmtSignedPercent],
  gasETH: ['Gas spent', fmtETH],
  gasUSD: ['Gas spent at the last price', fmtUSD],
  maxDrawdownPercent: ['Maximum drawdown', fmtPercent],
  maxDrawdownUSD: ['Maximum drawdown', fmtUSD],
  figureIntervalSeconds: ['Sampling interval of the ratios', fmtSeconds],
  cagrPercent: ['CAGR', fmtSignedPercent],
  maxDrawdownHours: ['Longest time below a peak', fmtHours],
  sharpe: ['Sharpe ratio (annualised)', (v) => fmtNum(v)],
  sortino: ['Sortino ratio (annualised)', (v) => fmtNum(v)],
  volatilityPercent: ['Volatility (a year)', fmtPercent],
  annualisedMinDays: ['Shortest span given yearly figures', (v) => `${fmtInt(v)} days`],
  sampleSharpe: ['Sharpe ratio per sample (not annualised)', (v) => fmtNum(v)],
  roundTrips: ['Round trips', fmtInt],
  roundTripMeanProfitUSD: ['Mean round-trip profit', fmtSignedUSD],
  roundTripWinPercent: ['Round trips won', fmtPercent],
  outsideGridHours: ['Time outside the grid', fmtHours],
  outsideGridPercent: ['Time outside the grid', fmtPercent],
  gasPaidUSD: ['Gas paid', fmtUSD],
  slippagePaidUSD: ['Slippage paid', fmtUSD],
  tradesPerDay: ['Trades per day', (v) => fmtNum(v)],
  'refusedByReason.insufficientUSDC': ['Refused: short of USDC', fmtInt],
  'refusedByReason.insufficientETH': ['Refused: short of ETH', fmtInt],
  'refusedByReason.other': ['Refused: other reasons', fmtInt],
};

function show(key, value) {
  const k = known[key];
  if (k) return [k[0], k[1](value)];
  return [key, typeof value === 'number' || value == null ? fmtGeneral(value) : String(value)];
}

// [key, value] of every leaf of `summary`; nested objects as "outer.inner".
function leaves(summary, prefix = '') {
  const out = [];
  for (const [k, v] of Object.entries(summary)) {
    const key = prefix + k;
    if (v !== null && typeof v === 'object' && !Array.isArray(v)) out.push(...leaves(v, `${key}.`));
    else out.push([key, v]);
  }
  return out;
}

export function figuresTable(summary) {
  const table = document.createElement('table');
  table.className = 'figures';
  const body = table.createTBody();
  for (const [key, value] of leaves(summary)) {
    const [label, text] = show(key, value);
    const row = body.insertRow();
    row.dataset.key = key;
    row.dataset.value = JSON.stringify(value);
    const th = document.createElement('th');
    th.scope = 'row';
    th.textContent = label;
    row.append(th);
    const td = row.insertCell();
    td.textContent = text;
    if (typeof value === 'number' && /^(pnl|cagr|roundTripMean)/.test(key)) {
      td.className = value > 0 ? 'up' : value < 0 ? 'down' : '';
    }
  }
  return table;
}

// The few figures a reader looks at first, as cards above the charts.
export function headline(summary) {
  const cards = [
    ['Final value', fmtUSD(summary.finalValue), null],
    ['P&L', fmtSignedPercent(summary.pnlPercent), summary.pnlPercent],
    ['Against HODL', fmtSignedPercent(summary.pnlVsHodlPercent), summary.pnlVsHodlPercent],
    ['Max drawdown', fmtPercent(summary.maxDrawdownPercent), null],
    ['Sharpe', fmtNum(summary.sharpe), null],
    ['Trades', fmtInt(summary.trades), null],
  ];
  return cardRow(cards);
}

// Cards of [label, text, signed value or null].
export function cardRow(cards) {
  const row = document.createElement('div');
  row.className = 'cards';
  for (const [label, text, signed] of cards) {
    const card = document.createElement('div');
    card.className = 'card';
    const l = document.createElement('div');
    l.className = 'label';
    l.textContent = label;
    const v = document.createElement('div');
    v.className = `value${signed > 0 ? ' up' : signed < 0 ? ' down' : ''}`;
    v.textContent = text;
    card.append(l, v);
    row.append(card);
  }
  return row;
}
