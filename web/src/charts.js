// The two charts: ETH price with grid levels, S/R lines and trade markers; wallet value against
// holding. Updates keep the user's zoom and scroll: data that only grew is appended point by
// point, and a full replacement restores the visible range the user had.
import { createChart, createSeriesMarkers, LineSeries, LineStyle } from 'lightweight-charts';
import { chartLocalization, fmtNum, spanUnit, tickLabel } from './format.js';
import { barAtOrBefore, groupTrades } from './trades.js';

const colors = {
  text: '#8797ad', grid: '#1c2838', price: '#e3e9f2', buy: '#2ec27e', sell: '#ef5b5b',
  filled: '#7d8896', sr: '#4f9df0', mid: '#e0b341', value: '#b08cf0', hodl: '#8797ad',
};

// The width a trade marker needs, in pixels: markers of one side closer than this are merged.
const MARKER_PX = 40;

// A chart whose time labels follow the span in view (see spanUnit); the chart caches labels, so
// the formatter is replaced, which clears them, only when the unit changes. `times()` gives the
// drawn points' times, ascending, for the point before a mark. The edges are fixed to the data,
// so the first and last time labels are moved inside instead of being cut, and price labels that
// would be cut at the top or bottom are left out.
function baseChart(el, times) {
  let unit = 'minutes';
  const formatter = (u) => (t, type, locale) => {
    const list = times();
    const i = barAtOrBefore(list, t);
    return tickLabel(t, type, u, locale, i > 0 ? list[i - 1] : null);
  };
  const chart = createChart(el, {
    autoSize: true,
    layout: { background: { color: 'transparent' }, textColor: colors.text, attributionLogo: false },
    grid: { vertLines: { color: colors.grid }, horzLines: { color: colors.grid } },
    timeScale: {
      timeVisible: true, secondsVisible: true, tickMarkFormatter: formatter(unit),
      tickMarkMaxCharacterLength: 11, fixLeftEdge: true, fixRightEdge: true,
    },
    localization: chartLocalization,
    rightPriceScale: { borderColor: colors.grid, entireTextOnly: true },
  });
  el.dataset.tickUnit = unit;
  chart.timeScale().subscribeVisibleTimeRangeChange((r) => {
    const next = r ? spanUnit(r.to - r.from) : unit;
    if (next === unit) return;
    unit = next;
    el.dataset.tickUnit = unit;
    chart.applyOptions({ timeScale: { tickMarkFormatter: formatter(unit) } });
  });
  return chart;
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
    this.state = { data: [] };
    this.chart = baseChart(el, () => this.times);
    this.times = [];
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
    this.trades = [];
    this.barsPerMarker = 1;
    this.chart.timeScale().subscribeVisibleLogicalRangeChange((r) => {
      // The visible range, for anyone (the browser tests) who wants to see that updates keep it.
      el.dataset.visibleFrom = r ? String(r.from) : '';
      el.dataset.visibleTo = r ? String(r.to) : '';
      // Zooming out brings markers closer together: merge those that would touch.
      const width = this.chart.timeScale().width();
      if (!r || r.to <= r.from || width <= 0) return;
      const bars = Math.max(1, Math.ceil(MARKER_PX / (width / (r.to - r.from))));
      if (bars === this.barsPerMarker) return;
      this.barsPerMarker = bars;
      this.drawMarkers();
    });
    this.lines = [];
    this.linesKey = '';
  }

  // prices [{t, p}], trades [{t, side, price}], grid levels [{price, side, filled}], sr or null.
  update(prices, trades, levels, sr) {
    const data = prices.map((p) => toPoint(p.t, p.p));
    setSeries(this.chart, this.series, data, this.state);
    this.times = data.map((p) => p.time);

    this.trades = trades;
    this.drawMarkers();

    // Each level labelled with its price, on the line and on the axis, so "where is the next
    // buy?" is read off the chart.
    const wanted = levels.map((l) => ({
      price: l.price, color: l.filled ? colors.filled : l.side === 'buy' ? colors.buy : colors.sell,
      lineWidth: 1, lineStyle: l.filled ? LineStyle.Dotted : LineStyle.Dashed, axisLabelVisible: true,
      title: `${l.side} ${fmtNum(l.price)}${l.filled ? ' (filled)' : ''}`, kind: 'grid',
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
    this.el.dataset.gridLines = String(this.lines.filter((l) => l.kind === 'grid').length);
    this.el.dataset.gridLabels = JSON.stringify(wanted.filter((l) => l.kind === 'grid').map((l) => l.title));
  }

  drawMarkers() {
    const groups = groupTrades(this.times, this.trades, this.barsPerMarker);
    this.markers.setMarkers(groups.map((g) => {
      const buy = g.side === 'buy';
      const letter = buy ? 'B' : 'S';
      return {
        time: g.time, position: buy ? 'atPriceBottom' : 'atPriceTop', price: g.price,
        color: buy ? colors.buy : colors.sell, shape: buy ? 'arrowUp' : 'arrowDown',
        text: g.count === 1 ? letter : `${letter}×${g.count}`,
      };
    }));
    // What the markers show, for the browser tests: how many, and how many trades they stand for.
    this.el.dataset.markers = String(groups.length);
    this.el.dataset.markedTrades = String(groups.reduce((n, g) => n + g.count, 0));
  }
}

export class ValueChart {
  constructor(el) {
    this.el = el;
    this.valueState = { data: [] };
    this.hodlState = { data: [] };
    this.chart = baseChart(el, () => this.times);
    this.times = [];
    this.value = this.chart.addSeries(LineSeries, { color: colors.value, lineWidth: 2, priceLineVisible: false, title: 'wallet' });
    this.hodl = this.chart.addSeries(LineSeries, { color: colors.hodl, lineWidth: 1, lineStyle: LineStyle.Dashed, priceLineVisible: false, title: 'hold' });
  }

  update(points) {
    setSeries(this.chart, this.value, points.map((p) => toPoint(p.t, p.value)), this.valueState);
    setSeries(this.chart, this.hodl, points.map((p) => toPoint(p.t, p.hodl)), this.hodlState);
    this.times = this.valueState.data.map((p) => p.time);
    this.el.dataset.points = String(this.value.data().length);
  }
}
