// The two charts: ETH price with grid levels, S/R lines and trade markers; wallet value against
// holding. Updates keep the user's zoom and scroll: data that only grew is appended point by
// point, and a full replacement restores the visible range the user had.
import { createChart, createSeriesMarkers, LineSeries, LineStyle } from 'lightweight-charts';
import { chartLocalization, tickMark } from './format.js';

const colors = {
  text: '#8797ad', grid: '#1c2838', price: '#e3e9f2', buy: '#2ec27e', sell: '#ef5b5b',
  filled: '#7d8896', sr: '#4f9df0', mid: '#e0b341', value: '#b08cf0', hodl: '#8797ad',
};

function baseChart(el) {
  return createChart(el, {
    autoSize: true,
    layout: { background: { color: 'transparent' }, textColor: colors.text, attributionLogo: false },
    grid: { vertLines: { color: colors.grid }, horzLines: { color: colors.grid } },
    timeScale: { timeVisible: true, secondsVisible: false, tickMarkFormatter: tickMark },
    localization: chartLocalization,
    rightPriceScale: { borderColor: colors.grid },
  });
}

// Replaces or extends a series' data, whichever keeps the view: a series that only gained points
// at its end gets them one by one; anything else is replaced with the visible range kept.
function setSeries(chart, series, data, state) {
  const old = state.data;
  const extends_ = old.length > 0 && data.length >= old.length &&
    data[0].time === old[0].time && data[old.length - 1].time === old[old.length - 1].time &&
    data[old.length - 1].value === old[old.length - 1].value;
  if (extends_) {
    for (let i = old.length; i < data.length; i++) series.update(data[i]);
  } else {
    const range = old.length > 0 ? chart.timeScale().getVisibleLogicalRange() : null;
    series.setData(data);
    if (range && data.length > 0) chart.timeScale().setVisibleLogicalRange(range);
    else if (data.length > 0) chart.timeScale().fitContent();
  }
  state.data = data;
}

const toPoint = (t, value) => ({ time: t / 1000, value });

export class PriceChart {
  constructor(el) {
    this.el = el;
    this.chart = baseChart(el);
    // The price scale takes in the grid and the S/R lines too, so every level is always in view.
    this.extra = [];
    this.series = this.chart.addSeries(LineSeries, {
      color: colors.price, lineWidth: 2, priceLineVisible: false,
      autoscaleInfoProvider: (original) => {
        const res = original();
        if (this.extra.length === 0) return res;
        const lo = Math.min(...this.extra);
        const hi = Math.max(...this.extra);
        if (!res || !res.priceRange) return { priceRange: { minValue: lo, maxValue: hi } };
        res.priceRange.minValue = Math.min(res.priceRange.minValue, lo);
        res.priceRange.maxValue = Math.max(res.priceRange.maxValue, hi);
        return res;
      },
    });
    this.markers = createSeriesMarkers(this.series, []);
    this.state = { data: [] };
    // The visible range, for anyone (the browser tests) who wants to see that updates keep it.
    this.chart.timeScale().subscribeVisibleLogicalRangeChange((r) => {
      el.dataset.visibleFrom = r ? String(r.from) : '';
      el.dataset.visibleTo = r ? String(r.to) : '';
    });
    this.lines = [];
    this.linesKey = '';
  }

  // prices [{t, p}], trades [{t, side, price}], grid levels [{price, side, filled}], sr or null.
  update(prices, trades, levels, sr) {
    const data = prices.map((p) => toPoint(p.t, p.p));
    setSeries(this.chart, this.series, data, this.state);

    // A trade is drawn at the price point it was triggered by: the last one at or before it.
    const markers = [];
    for (const t of trades) {
      const at = lastAtOrBefore(data, t.t / 1000);
      if (at == null) continue;
      const buy = t.side === 'buy';
      markers.push({
        time: at, position: buy ? 'atPriceBottom' : 'atPriceTop', price: t.price,
        color: buy ? colors.buy : colors.sell, shape: buy ? 'arrowUp' : 'arrowDown',
        text: buy ? 'B' : 'S',
      });
    }
    markers.sort((a, b) => a.time - b.time);
    this.markers.setMarkers(markers);

    const wanted = levels.map((l) => ({
      price: l.price, color: l.filled ? colors.filled : l.side === 'buy' ? colors.buy : colors.sell,
      lineWidth: 1, lineStyle: l.filled ? LineStyle.Dotted : LineStyle.Dashed, axisLabelVisible: false,
      title: `${l.side}${l.filled ? ' (filled)' : ''}`, kind: 'grid',
    }));
    if (sr) {
      wanted.push({ price: sr.support, color: colors.sr, lineWidth: 2, lineStyle: LineStyle.Solid, axisLabelVisible: true, title: 'support', kind: 'sr' });
      wanted.push({ price: sr.resistance, color: colors.sr, lineWidth: 2, lineStyle: LineStyle.Solid, axisLabelVisible: true, title: 'resistance', kind: 'sr' });
      wanted.push({ price: sr.midpoint, color: colors.mid, lineWidth: 1, lineStyle: LineStyle.LargeDashed, axisLabelVisible: true, title: 'midpoint', kind: 'sr' });
    }
    this.extra = wanted.map((l) => l.price);
    const key = JSON.stringify(wanted);
    if (key !== this.linesKey) {
      for (const l of this.lines) this.series.removePriceLine(l);
      this.lines = wanted.map(({ kind, ...opts }) => Object.assign(this.series.createPriceLine(opts), { kind }));
      this.linesKey = key;
    }

    // What the chart holds, for anyone (the browser tests) who wants to count it.
    this.el.dataset.points = String(this.series.data().length);
    this.el.dataset.markers = String(this.markers.markers().length);
    this.el.dataset.gridLines = String(this.lines.filter((l) => l.kind === 'grid').length);
  }
}

function lastAtOrBefore(data, time) {
  let lo = 0;
  let hi = data.length - 1;
  let found = null;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (data[mid].time <= time) {
      found = data[mid].time;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found ?? (data.length > 0 ? data[0].time : null);
}

export class ValueChart {
  constructor(el) {
    this.el = el;
    this.chart = baseChart(el);
    this.value = this.chart.addSeries(LineSeries, { color: colors.value, lineWidth: 2, priceLineVisible: false, title: 'wallet' });
    this.hodl = this.chart.addSeries(LineSeries, { color: colors.hodl, lineWidth: 1, lineStyle: LineStyle.Dashed, priceLineVisible: false, title: 'hold' });
    this.valueState = { data: [] };
    this.hodlState = { data: [] };
  }

  update(points) {
    setSeries(this.chart, this.value, points.map((p) => toPoint(p.t, p.value)), this.valueState);
    setSeries(this.chart, this.hodl, points.map((p) => toPoint(p.t, p.hodl)), this.hodlState);
    this.el.dataset.points = String(this.value.data().length);
  }
}
