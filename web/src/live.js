// What the page shows of live trading: the mode from the health answer (a live service names its
// chain and wallet there; a paper service says nothing, and the page then looks as it always
// has), and the swaps in flight from the grid's pending levels beside the latest settled swap.
// No DOM here.

// health: the /health answer (or null). Answers null on paper, else {chainId, wallet}.
export function liveTrading(health) {
  const t = health?.trading;
  if (t?.mode !== 'live') return null;
  return { chainId: t.chainId ?? null, wallet: typeof t.wallet === 'string' ? t.wallet : '' };
}

// "0x3C44…93BC": an address or hash short enough for a cell; the whole one goes in its title.
export function shortHex(hex) {
  if (typeof hex !== 'string') return '';
  return hex.length > 14 ? `${hex.slice(0, 6)}…${hex.slice(-4)}` : hex;
}

// The header pill and the wallet card's title for `live` (from liveTrading).
export function modeView(live) {
  if (live == null) return { pill: null, walletTitle: 'Paper wallet' };
  const chain = live.chainId == null ? '' : ` on chain ${live.chainId}`;
  return {
    pill: { state: 'live', text: `LIVE${chain}` },
    walletTitle: `Wallet ${shortHex(live.wallet)}${chain}`,
  };
}

// The rows of the swaps card: every level with a swap in flight (pending: signed, waiting to be
// mined and settled), then the latest settled swap with its hash. grid: /v1/grid/current's
// levels; trades: the recent trades, newest first; inFlight: the health answer's
// trading.inFlight (the transactions not at their end, with hash, fee and depth), when it came.
// A transaction in flight for no level (an approval of the router) has a row of its own.
export function swapRows(grid, trades, inFlight = null) {
  const txs = Array.isArray(inFlight) ? inFlight : [];
  const byIntent = new Map(txs.map((t) => [t.intent, t]));
  const chainOf = (t) => (t == null ? {} : {
    hash: null, txHash: t.txHash ?? null, chainState: t.state ?? null, feeEth: t.feeEth ?? null,
    feeFinal: t.feeFinal === true, confirmations: t.confirmations ?? null,
    confirmationsNeeded: t.confirmationsNeeded ?? null,
  });
  const levels = (grid ?? []).filter((l) => typeof l.pending === 'string' && l.pending !== '');
  const rows = levels.map((l) => ({
    state: 'in flight', side: l.side, level: l.index, price: l.price, quantity: l.quantity,
    ref: l.pending, hash: null, ...chainOf(byIntent.get(l.pending)),
  }));
  const shown = new Set(levels.map((l) => l.pending));
  for (const t of txs) {
    if (shown.has(t.intent)) continue;
    rows.push({
      state: 'in flight', side: t.kind === 'approve' ? 'approve' : t.side ?? null, level: t.gridLevel ?? null,
      price: null, quantity: null, ref: t.intent, ...chainOf(t),
    });
  }
  const settled = (trades ?? []).find((t) => t.isPaperTrade === false && typeof t.txHash === 'string');
  if (settled) {
    rows.push({
      state: 'settled', side: settled.side, level: settled.gridLevel ?? null, price: settled.price,
      quantity: settled.quantity, ref: settled.txHash, hash: settled.txHash, txHash: settled.txHash,
      feeEth: settled.gasCostEth ?? null, feeFinal: true, chainState: 'settled',
    });
  }
  return rows;
}

// "2 of 2 blocks", "sent", …: how far a swap is on the chain.
export function depthText(row) {
  if (row.state === 'settled') return 'settled';
  if (row.confirmations != null && row.confirmationsNeeded != null) {
    return `${row.confirmations} of ${row.confirmationsNeeded} blocks`;
  }
  return row.chainState ?? '';
}

// A fee in ETH: what was paid, or "≤ …" for the most a transaction not mined yet may pay.
export function feeText(row, fmt) {
  if (row.feeEth == null) return '';
  return row.feeFinal ? fmt(row.feeEth) : `≤ ${fmt(row.feeEth)}`;
}

// The rows of the limits card, from the health answer's trading.limits: each limit with the
// figure it bounds and how far towards it the bot is (`used`, 1 at the limit; null while the
// limit is off or the figure unknown). near: at 80 % of the way or more; reached: there.
export function limitRows(limits, fmt) {
  if (limits == null) return [];
  const row = (key, label, entry, show, usedOf) => {
    const now = entry?.now ?? null;
    const limit = entry?.limit ?? null;
    const used = now == null || limit == null ? null : usedOf(now, limit);
    return {
      key, label, now: now == null ? '' : show.now(now), limit: limit == null ? 'off' : show.limit(limit),
      used, near: used != null && used >= 0.8, reached: used != null && used >= 1,
    };
  };
  const plain = (v) => String(v);
  return [
    row('dailyTrades', 'Trades today', limits.dailyTrades, { now: plain, limit: plain }, (n, l) => n / l),
    row('positionUsd', 'Position', limits.positionUsd, { now: fmt.usd, limit: fmt.usd }, (n, l) => n / l),
    row('stopLossPercent', 'Stop-loss', limits.stopLossPercent,
      { now: fmt.signedPercent, limit: (l) => fmt.signedPercent(-l) }, (n, l) => Math.max(0, -n) / l),
    row('takeProfitPercent', 'Take-profit', limits.takeProfitPercent,
      { now: fmt.signedPercent, limit: (l) => fmt.signedPercent(l) }, (n, l) => Math.max(0, n) / l),
    // The reserve is reached as the ETH falls to it: all the way at the reserve itself.
    row('gasReserveEth', 'ETH for gas', limits.gasReserveEth, { now: fmt.eth, limit: fmt.eth },
      (n, l) => (n <= 0 ? 1 : Math.min(1, l / n))),
    row('failedInRow', 'Failed swaps in a row', limits.failedInRow, { now: plain, limit: plain }, (n, l) => n / l),
  ];
}
