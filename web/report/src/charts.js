// The report's charts on lightweight-charts, the dashboard's library: the price with the grid
// levels and the trades, the value against holding, the drawdown, and the Monte Carlo fan.
// Times are Unix seconds, shown in UTC like every time in the report.
import {
  AreaSeries, createChart, createSeriesMarkers, LineSeries, LineStyle, LineType,
} from 'lightweight-charts';
import { fmtTime } from './format.js';

const colors = {
  text: '#4a5568', grid: '#edf0f4', border: '#d5dae1', price: '#1f2937', buy: '#16a34a',
  sell: '#dc2626', value: '#7c3aed', hodl: '#94a3b8', drawdown: '#dc2626', fan: '#2563eb',
};

const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const two = (n) => String(n).padStart(2, '0');

// Axis labels in UTC: the year in full, "Mar 2025", "Mar 14", "12:00" (with seconds when the axis
// asks for them).
function tickMark(t, type) {
  const d = new Date(t * 1000);
  const month = months[d.getUTCMonth()];
  if (type === 0) return String(d.getUTCFullYear());
  if (type === 1) return `${month} ${d.getUTCFullYear()}`;
  if (type === 2) return `${month} ${d.getUTCDate()}`;
  const hm = `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
  return type === 4 ? `${hm}:${two(d.getUTCSeconds())}` : hm;
}

function baseChart(el) {
  return createChart(el, {
    autoSize: true,
    layout: {
      background: { color: '#ffffff' }, textColor: colors.text, fontSize: 12, attributionLogo: false,
      fontFamily: 'system-ui, -apple-system, "Segoe UI", Roboto, sans-serif',
    },
    grid: { vertLines: { color: colors.grid }, horzLines: { color: colors.grid } },
    // Room above and below the lines, so the top and bottom axis labels are never cut off.
    rightPriceScale: { borderColor: colors.border, scaleMargins: { top: 0.08, bottom: 0.08 } },
    // A curve of thousands of points fits the width: the library's default least spacing of half
    // a pixel a point would show only the last part of it.
    timeScale: {
      borderColor: colors.border, timeVisible: true, secondsVisible: false, rightOffset: 2, minBarSpacing: 0.01,
      tickMarkFormatter: tickMark,
    },
    localization: { timeFormatter: (t) => fmtTime(t) },
    crosshair: { horzLine: { labelBackgroundColor: '#334155' }, vertLine: { labelBackgroundColor: '#334155' } },
    handleScroll: true,
    handleScale: true,
  });
}

// The whole curve in view, with room on the left for the first time label, which the axis centres
// on the first point and would otherwise cut in half. The chart counts in bars (one per time that
// any of its series has) and knows its width only once it is laid out.
function fit(chart, el) {
  const scale = chart.timeScale();
  const apply = () => {
    const times = new Set();
    for (const s of chart.panes()[0].getSeries()) for (const d of s.data()) times.add(d.time);
    if (times.size === 0) return;
    const pad = (times.size * 28) / Math.max(200, scale.width() - 28);
    scale.setVisibleLogicalRange({ from: -pad, to: times.size - 1 + pad / 4 });
  };
  if (scale.width() > 0) {
    apply();
    return;
  }
  const once = (width) => {
    if (width <= 0) return;
    scale.unsubscribeSizeChange(once);
    apply();
  };
  scale.subscribeSizeChange(once);
}

const points = (t, values) => t.map((time, i) => ({ time, value: values[i] }));
const plain = { priceLineVisible: false, lastValueVisible: false, crosshairMarkerVisible: false };

// Index of the last of the sorted times `t` at or before `time` (the first when none is).
function lastAtOrBefore(t, time) {
  let lo = 0;
  let hi = t.length - 1;
  let found = 0;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (t[mid] <= time) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

// The price line, each grid level as a stepped line over the span of every grid it belonged to
// (one grid without re-centring, a new one at each re-centring), and one marker per trade at the
// price sample it happened at. Sets data-markers and data-grid-series on `el`.
export function priceChart(el, equity, trades, grids) {
  const chart = baseChart(el);
  const end = equity.t[equity.t.length - 1];
  for (const side of ['buy', 'sell']) {
    const count = Math.max(0, ...grids.map((g) => g[side].length));
    for (let i = 0; i < count; i++) {
      const data = [];
      for (const g of grids) {
        if (i < g[side].length && (data.length === 0 || g.t > data[data.length - 1].time)) {
          data.push({ time: g.t, value: g[side][i] });
        }
      }
      if (data.length > 0 && end > data[data.length - 1].time) {
        data.push({ time: end, value: data[data.length - 1].value });
      }
      chart.addSeries(LineSeries, {
        ...plain, color: side === 'buy' ? 'rgba(22,163,74,0.45)' : 'rgba(220,38,38,0.45)',
        lineWidth: 1, lineStyle: LineStyle.Dashed, lineType: LineType.WithSteps,
      }).setData(data);
    }
  }
  el.dataset.gridSeries = String(chart.panes()[0].getSeries().length);

  const series = chart.addSeries(LineSeries, {
    color: colors.price, lineWidth: 2, priceLineVisible: false, title: 'ETH',
    priceFormat: { type: 'price', precision: 2, minMove: 0.01 },
  });
  series.setData(points(equity.t, equity.price));
  // Several trades at one sample keep a marker each; arrows without letters stay legible when
  // trades crowd together. Each stands at the price the trade was made at: in a fast move that
  // lies well past its level, which is where the price line is.
  const markers = trades.t.map((time, i) => {
    const buy = trades.side[i] === 'buy';
    return {
      time: equity.t[lastAtOrBefore(equity.t, time)], price: trades.price[i],
      position: buy ? 'atPriceBottom' : 'atPriceTop', shape: buy ? 'arrowUp' : 'arrowDown',
      color: buy ? colors.buy : colors.sell, size: 1,
    };
  });
  const plugin = createSeriesMarkers(series, markers, { zOrder: 'top' });
  fit(chart, el);
  el.dataset.markers = String(plugin.markers().length);
  // The markers' prices, for the browser tests.
  el.dataset.markerPrices = JSON.stringify(plugin.markers().map((m) => m.price));
  return chart;
}

// The wallet's value and the starting balances held, on one scale. `marks`: extra markers on the
// value line (the walk-forward's window starts).
export function equityChart(el, equity, marks = []) {
  const chart = baseChart(el);
  const hodl = chart.addSeries(LineSeries, {
    color: colors.hodl, lineWidth: 2, lineStyle: LineStyle.Dashed, priceLineVisible: false, title: 'HODL',
  });
  hodl.setData(points(equity.t, equity.hodl));
  const value = chart.addSeries(LineSeries, {
    color: colors.value, lineWidth: 2, priceLineVisible: false, title: 'grid',
  });
  value.setData(points(equity.t, equity.value));
  if (marks.length > 0) {
    createSeriesMarkers(value, marks.map((m) => ({
      time: equity.t[lastAtOrBefore(equity.t, m.t)], position: 'aboveBar', shape: 'square',
      color: '#0f766e', text: m.text, size: 0.5,
    })));
  }
  fit(chart, el);
  el.dataset.points = String(value.data().length);
  return chart;
}

// The colours of the runs a comparison draws, in order.
export const compareColors = ['#7c3aed', '#0891b2', '#ea580c', '#16a34a'];

// The values of several runs on the same prices, one line each (`runs[i].equity`, labelled
// `titles[i]`), with the starting balances held, which the runs share, dashed.
export function compareChart(el, runs, titles) {
  const chart = baseChart(el);
  const first = runs[0].equity;
  const hodl = chart.addSeries(LineSeries, {
    color: colors.hodl, lineWidth: 2, lineStyle: LineStyle.Dashed, priceLineVisible: false, title: 'HODL',
  });
  hodl.setData(points(first.t, first.hodl));
  runs.forEach((run, i) => {
    const line = chart.addSeries(LineSeries, {
      color: compareColors[i % compareColors.length], lineWidth: 2, priceLineVisible: false, title: titles[i],
    });
    line.setData(points(run.equity.t, run.equity.value));
  });
  fit(chart, el);
  el.dataset.series = String(runs.length);
  return chart;
}

// How far the value stands below its running peak, in percent (zero or negative).
export function drawdownChart(el, equity) {
  const chart = baseChart(el);
  const s = chart.addSeries(AreaSeries, {
    lineColor: colors.drawdown, topColor: 'rgba(220,38,38,0.05)', bottomColor: 'rgba(220,38,38,0.35)',
    lineWidth: 1, priceLineVisible: false, invertFilledArea: true,
    priceFormat: { type: 'custom', formatter: (v) => `${v.toFixed(1)} %`, minMove: 0.01 },
  });
  s.setData(points(equity.t, equity.drawdown));
  fit(chart, el);
  return chart;
}

// The percentiles of the paths' value over time: the median bold, the quartiles and the 5th and
// 95th percentiles fainter the further out they lie.
export function fanChart(el, fan) {
  const chart = baseChart(el);
  const styles = {
    p5: [1, LineStyle.Dotted, 0.45], p25: [1, LineStyle.Solid, 0.7], p50: [3, LineStyle.Solid, 1],
    p75: [1, LineStyle.Solid, 0.7], p95: [1, LineStyle.Dotted, 0.45],
  };
  for (const [key, [width, style, alpha]] of Object.entries(styles)) {
    chart.addSeries(LineSeries, {
      color: `rgba(37,99,235,${alpha})`, lineWidth: width, lineStyle: style, priceLineVisible: false,
      title: key,
    }).setData(points(fan.t, fan[key]));
  }
  fit(chart, el);
  el.dataset.series = String(chart.panes()[0].getSeries().length);
  return chart;
}

// Scrolling or zooming one chart moves the others to the same time range. Only the chart the
// reader works on leads, so the charts' own first fitting moves nothing else.
export function syncTime(charts) {
  let leader = null;
  for (const c of charts) {
    const el = c.chartElement().parentElement;
    for (const event of ['pointerdown', 'wheel', 'touchstart']) {
      el.addEventListener(event, () => { leader = c; }, { passive: true, capture: true });
    }
    c.timeScale().subscribeVisibleTimeRangeChange((range) => {
      if (leader !== c || !range) return;
      for (const other of charts) {
        if (other !== c) other.timeScale().setVisibleRange(range);
      }
    });
  }
}
