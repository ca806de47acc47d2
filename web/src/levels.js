// The grid's levels as the levels table shows them: highest price first, each armed, filled or
// pending (a live swap in flight), with the level the next buy and the next sale would trade.

// A check trades the first armed level the price has crossed, in ascending price: of the buys
// at or above the last price the lowest, or, with none there, the highest armed buy (the first
// the price meets on its way down); of the sells always the lowest armed one. Without a last
// price the price is taken to stand between the sides.
export function levelRows(levels, lastPrice = null) {
  const armed = levels.filter((l) => !l.filled && l.pending == null);
  const buys = armed.filter((l) => l.side === 'buy');
  const sells = armed.filter((l) => l.side === 'sell');
  const crossed = lastPrice == null ? [] : buys.filter((l) => l.price >= lastPrice);
  const pick = (list, better) => list.reduce((best, l) => (best == null || better(l, best) ? l : best), null);
  const nextBuy = crossed.length > 0 ? pick(crossed, (a, b) => a.price < b.price) : pick(buys, (a, b) => a.price > b.price);
  const nextSell = pick(sells, (a, b) => a.price < b.price);
  const rows = [...levels].sort((a, b) => b.price - a.price).map((l) => ({
    index: l.index,
    price: l.price,
    side: l.side,
    state: l.pending != null ? 'pending' : l.filled ? 'filled' : 'armed',
    next: l === nextBuy ? 'next buy' : l === nextSell ? 'next sell' : '',
  }));
  return { rows, nextBuy, nextSell };
}
