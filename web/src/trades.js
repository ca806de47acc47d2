// What the page derives from trade lists: the markers on the price chart and the average price
// of each side. No DOM and no chart here, so node can test it.

// The index of the last time at or before `time` in ascending `times`; 0 when all come after it
// (a trade just before the day's first price is drawn at that price), -1 when there is none.
export function barAtOrBefore(times, time) {
  let lo = 0;
  let hi = times.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid] <= time) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found === -1 && times.length > 0 ? 0 : found;
}

// The chart's trade markers. `times`: the price points' times in seconds, ascending; `trades`:
// [{t (ms), side, price}]. A trade is drawn at the price point that triggered it. Trades of one
// side less than `barsPerMarker` bars apart would print over one another ("BB"), so they become
// one marker at the first one's bar, at their mean price, saying how many it stands for.
// Answers [{index, time, side, price, count}] in time order, as the chart wants them.
export function groupTrades(times, trades, barsPerMarker = 1) {
  const placed = [];
  for (const t of trades) {
    const index = barAtOrBefore(times, t.t / 1000);
    if (index >= 0) placed.push({ index, side: t.side, price: t.price });
  }
  placed.sort((a, b) => a.index - b.index);
  const open = new Map(); // side -> the group still taking trades
  const groups = [];
  for (const p of placed) {
    const g = open.get(p.side);
    if (g && p.index - g.index < barsPerMarker) {
      g.sum += p.price;
      g.count++;
      continue;
    }
    const fresh = { index: p.index, side: p.side, sum: p.price, count: 1 };
    open.set(p.side, fresh);
    groups.push(fresh);
  }
  return groups.map((g) => ({
    index: g.index, time: times[g.index], side: g.side, price: g.sum / g.count, count: g.count,
  }));
}

// All `total` trades, newest first, from those already known and the recent list (newest first),
// or null when they cannot be told from them and the whole list must be read. Trades are only
// ever added, so the known ones are kept: the recent list brings the new ones when it reaches
// back to the newest known trade. Many new trades at once, or a database emptied, need a read.
export function knownTrades(known, recent, total) {
  const list = recent ?? [];
  if (list.length >= total) return list;
  const have = known ?? [];
  const fresh = total - have.length;
  if (fresh === 0) return have;
  if (fresh > 0 && have.length > 0 && list[fresh]?.id === have[0].id) return [...list.slice(0, fresh), ...have];
  return null;
}

// The mean price of the buys and of the sells (null for a side without trades): the plain mean
// of the trades' prices, the same kind of average the service gives over all trades.
export function sideAverages(trades) {
  const sums = { buy: [0, 0], sell: [0, 0] };
  for (const t of trades ?? []) {
    const s = sums[t.side];
    if (!s) continue;
    s[0] += t.price;
    s[1]++;
  }
  const mean = ([sum, n]) => (n === 0 ? null : sum / n);
  return { buy: mean(sums.buy), sell: mean(sums.sell) };
}
