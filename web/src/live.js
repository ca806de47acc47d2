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
// levels; trades: the recent trades, newest first.
export function swapRows(grid, trades) {
  const rows = (grid ?? [])
    .filter((l) => typeof l.pending === 'string' && l.pending !== '')
    .map((l) => ({
      state: 'in flight', side: l.side, level: l.index, price: l.price, quantity: l.quantity,
      ref: l.pending, hash: null,
    }));
  const settled = (trades ?? []).find((t) => t.isPaperTrade === false && typeof t.txHash === 'string');
  if (settled) {
    rows.push({
      state: 'settled', side: settled.side, level: settled.gridLevel ?? null, price: settled.price,
      quantity: settled.quantity, ref: settled.txHash, hash: settled.txHash,
    });
  }
  return rows;
}
