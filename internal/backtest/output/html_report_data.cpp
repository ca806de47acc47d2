/*
 * Builds the JSON a report page draws, one object per kind of run. Each kind begins with start,
 * which writes the header and the period, and then adds its own members; curves pass through a
 * CurveThinner and columns. RunRecorder is filled by its sinks while a replay runs, and Data is
 * called once the summary exists. The sweep, walk-forward and Monte Carlo functions work on
 * finished results, with `ranking` holding indices into the combinations and summaries.
 */
#include "internal/backtest/output/html_report_data.h"

#include <algorithm>
#include <set>

#include "internal/backtest/output/report.h"
#include "internal/backtest/output/research_output.h"
#include "internal/platform/format.h"

namespace morva::backtest {
namespace {

constexpr int64_t kSecondNanos = 1'000'000'000;

// Unix seconds, rounded down also before 1970, so times stay in order.
int64_t seconds(int64_t nanos) {
  // Division truncates toward zero, so a negative remainder needs one second less: -0.5 s divides
  // to 0 and becomes -1.
  return nanos / kSecondNanos - (nanos % kSecondNanos < 0 ? 1 : 0);
}

// `from` and `to` are Unix nanoseconds, written as text, while the curve, trade and grid times are
// numbers in seconds.
json::Value start(const ReportHeader& h, std::string_view kind, int64_t from, int64_t to) {
  json::Value v = json::Value::object();
  v["kind"] = kind;
  v["title"] = h.title;
  v["input"] = h.input;
  v["command"] = h.command;
  v["from"] = TimeText(from);
  v["to"] = TimeText(to);
  return v;
}

// The columns of the page's curve; of points in one second (the chart's unit), the last.
json::Value columns(const std::vector<CurveThinner::Point>& points) {
  json::Value t = json::Value::array(), price = json::Value::array(), value = json::Value::array(),
              hodl = json::Value::array(), dd = json::Value::array();
  for (const CurveThinner::Point& p : points) {
    const int64_t s = seconds(p.sample.at);
    // Comparing with the last row is enough because the points come in time order. The row is
    // dropped from all five columns so that an index means the same point in each. Samples at 0,
    // 0.5 and 1 s priced 100, 101 and 102 leave times 0, 1 and prices 101, 102.
    if (!t.empty() && t.back().get<int64_t>() == s) {
      for (json::Value* col : {&t, &price, &value, &hodl, &dd}) col->erase(col->size() - 1);
    }
    t.push_back(s);
    price.push_back(p.sample.price);
    value.push_back(p.sample.value);
    hodl.push_back(p.sample.hodl);
    dd.push_back(p.drawdownPercent);
  }
  json::Value v = json::Value::object();
  v["t"] = std::move(t);
  v["price"] = std::move(price);
  v["value"] = std::move(value);
  v["hodl"] = std::move(hodl);
  v["drawdown"] = std::move(dd);
  return v;
}

}  // namespace

json::Value EquityColumns(std::span<const EquityPoint> equity, size_t maxPoints) {
  CurveThinner curve(maxPoints);
  for (const EquityPoint& p : equity) curve.Add(p);
  return columns(curve.Points());
}

// Keeps both the level's price and the price paid: a buy level at 2000 / 1.02, about 1960.78, may
// execute at 1955. Trades are not thinned, so this list grows with their number.
void RunRecorder::Trade(const engine::Fill& f) {
  trades_.push_back(TradeMark{f.At.UnixNanos(), f.Triggered.Direction == engine::Side::kBuy, f.Triggered.Level,
                              f.Triggered.LevelPrice, f.Record.ExecutionPrice});
}

void RunRecorder::Grid(int64_t at, const strategy::Grid& grid) {
  GridMark g{at, {}, {}};
  for (const strategy::GridLevel& l : grid) (l.Side == "buy" ? g.buy : g.sell).push_back(l.Price);
  // A chart time is a second: of grids built in one second, the last is the one that traded.
  if (!grids_.empty() && seconds(grids_.back().at) == seconds(at)) grids_.pop_back();
  // `g` goes in after a grid of the same second has been removed, so no two neighbouring entries
  // share a chart time.
  grids_.push_back(std::move(g));
}

// The sink holds a pointer to this recorder, which must stay in place and outlive it. The recorder
// takes the fill first, then `also` if one was given.
Replay::TradeSink RunRecorder::TradeSink(Replay::TradeSink also) {
  return [this, also = std::move(also)](const engine::Fill& f) {
    Trade(f);
    if (also) also(f);
  };
}

// Same lifetime rule and calling order as TradeSink.
Replay::EquitySink RunRecorder::EquitySink(Replay::EquitySink also) {
  return [this, also = std::move(also)](const EquityPoint& p) {
    Equity(p);
    if (also) also(p);
  };
}

Replay::GridSink RunRecorder::GridSink() {
  return [this](int64_t at, const strategy::Grid& g) { Grid(at, g); };
}

// Changes nothing in the recorder. Trades go out as parallel columns, grids as one object each
// because their numbers of levels can differ.
json::Value RunRecorder::Data(const ReportHeader& header, const Summary& summary) const {
  json::Value v = start(header, "run", summary.firstAt, summary.lastAt);
  v["summary"] = SummaryJSON(summary);
  v["equity"] = columns(curve_.Points());
  json::Value t = json::Value::array(), side = json::Value::array(), level = json::Value::array(),
              trigger = json::Value::array(), price = json::Value::array();
  for (const TradeMark& m : trades_) {
    // Trades within one second all stay, unlike curve points.
    t.push_back(seconds(m.at));
    side.push_back(m.buy ? "buy" : "sell");
    level.push_back(m.level);
    trigger.push_back(m.trigger);
    price.push_back(m.price);
  }
  json::Value trades = json::Value::object();
  trades["t"] = std::move(t);
  trades["side"] = std::move(side);
  trades["level"] = std::move(level);
  trades["trigger"] = std::move(trigger);
  trades["price"] = std::move(price);
  v["trades"] = std::move(trades);
  json::Value grids = json::Value::array();
  for (const GridMark& g : grids_) {
    json::Value one = json::Value::object();
    one["t"] = seconds(g.at);
    one["buy"] = g.buy;
    one["sell"] = g.sell;
    grids.push_back(std::move(one));
  }
  v["grids"] = std::move(grids);
  return v;
}

json::Value SweepData(const ReportHeader& header, const std::vector<SweepAxis>& axes,
                      std::span<const Overrides> combinations, std::span<const Summary> summaries,
                      std::span<const size_t> ranking) {
  // The first summary's dates stand for the whole sweep, so `summaries` must not be empty.
  const Summary& any = summaries.front();
  json::Value v = start(header, "sweep", any.firstAt, any.lastAt);
  json::Value sweep = json::Value::object();
  json::Value ax = json::Value::array();
  for (const SweepAxis& a : axes) {
    json::Value one = json::Value::object();
    one["key"] = a.key;
    json::Value values = json::Value::array();
    // Passing the value through SettingsJSON gives it the same type as in the rows: the text "0.5"
    // becomes the number 0.5.
    for (const std::string& x : a.values) values.push_back(SettingsJSON({{a.key, x}})[a.key]);
    one["values"] = std::move(values);
    ax.push_back(std::move(one));
  }
  sweep["axes"] = std::move(ax);
  // Counts the whole ranking, although at most kRankedRows rows follow.
  sweep["combinations"] = ranking.size();
  json::Value rows = json::Value::array();
  for (size_t r = 0; r < std::min(ranking.size(), kRankedRows); ++r) {
    json::Value row = json::Value::object();
    row["rank"] = r + 1;
    row["settings"] = SettingsJSON(combinations[ranking[r]]);
    row["summary"] = SummaryJSON(summaries[ranking[r]]);
    rows.push_back(std::move(row));
  }
  sweep["rows"] = std::move(rows);

  // The heatmap's cells: of each pair of values of the first two settings, the best combination,
  // the first of the pair in ranking order.
  size_t pairs = axes.empty() ? 0 : axes[0].values.size();
  // With a single axis its values alone are the cells. 101 by 100 values make 10,100 pairs, over
  // the limit, so `cells` becomes null.
  if (axes.size() > 1) pairs *= axes[1].values.size();
  if (pairs == 0 || pairs > kMaxHeatmapCells) {
    sweep["cells"] = nullptr;
  } else {
    std::set<std::pair<std::string, std::string>> seen;
    json::Value cells = json::Value::array();
    for (size_t i : ranking) {
      const Overrides& c = combinations[i];
      // The swept values must stand in the order of the axes, since the pair is read by position.
      // The ranking runs from best to worst, so the first combination to insert a pair is its
      // best: if 4 levels at 0.5 % end at 1000 with amount 50 and at 0 with 100, the cell shows
      // 50.
      if (!seen.insert({c[0].second, axes.size() > 1 ? c[1].second : ""}).second) continue;
      const Summary& s = summaries[i];
      json::Value cell = json::Value::object();
      cell["settings"] = SettingsJSON(c);
      cell["finalValue"] = s.finalValue;
      // Read from the summary's JSON so that a cell and a ranked row show the same figure.
      cell["pnlPercent"] = SummaryJSON(s)["pnlPercent"];
      cell["trades"] = s.trades;
      cells.push_back(std::move(cell));
    }
    sweep["cells"] = std::move(cells);
  }
  v["sweep"] = std::move(sweep);
  return v;
}

// Answers before the sweep runs whether its curves need keeping; an axis with a single mode leaves
// nothing to compare.
bool ComparesModes(const std::vector<SweepAxis>& axes, size_t combinations) {
  if (combinations > kMaxComparedCombinations) return false;
  return std::any_of(axes.begin(), axes.end(),
                     [](const SweepAxis& a) { return a.key == kModeKey && a.values.size() > 1; });
}

json::Value ModeComparison(const std::vector<SweepAxis>& axes,
                           std::span<const Overrides> combinations,
                           std::span<const Summary> summaries, std::span<const size_t> ranking,
                           std::span<const CurveThinner> curves) {
  json::Value out = json::Value::object();
  out["key"] = kModeKey;
  json::Value runs = json::Value::array();
  auto axis = std::find_if(axes.begin(), axes.end(),
                           [](const SweepAxis& a) { return a.key == kModeKey; });
  // Without a mode axis, a ranking or one curve per combination, `runs` stays an empty array.
  if (axis != axes.end() && !ranking.empty() && curves.size() == combinations.size()) {
    // The axis's position is also the position of the mode within each combination.
    const size_t m = static_cast<size_t>(axis - axes.begin());
    const Overrides& best = combinations[ranking.front()];
    for (const std::string& mode : axis->values) {
      // For the best combination's own mode the twin equals the best, so it takes its place in the
      // axis's order. With 6 levels, neighbour, 0.5 % as the best, the runs are 6, classic, 0.5
      // and then the best itself.
      Overrides twin = best;
      twin[m].second = mode;
      auto found = std::find(combinations.begin(), combinations.end(), twin);
      // A mode whose twin was not among the combinations is left out.
      if (found == combinations.end()) continue;
      const size_t i = static_cast<size_t>(found - combinations.begin());
      json::Value run = json::Value::object();
      run["settings"] = SettingsJSON(combinations[i]);
      run["summary"] = SummaryJSON(summaries[i]);
      run["equity"] = columns(curves[i].Points());
      runs.push_back(std::move(run));
    }
  }
  out["runs"] = std::move(runs);
  return out;
}

json::Value WalkForwardData(const ReportHeader& header, json::Value result,
                            std::span<const EquityPoint> stitched) {
  // An empty curve has no front or back to read, so both ends fall back to 0.
  const int64_t from = stitched.empty() ? 0 : stitched.front().at;
  const int64_t to = stitched.empty() ? 0 : stitched.back().at;
  json::Value v = start(header, "walkForward", from, to);
  v["equity"] = EquityColumns(stitched);
  v["result"] = std::move(result);
  return v;
}

json::Value MonteCarloData(const ReportHeader& header, json::Value result) {
  // The zeros hold the place of the dates and remain if the result has no filled fan.
  json::Value v = start(header, "monteCarlo", 0, 0);
  // The span is the fan's, in the result's own words.
  const json::Value* fan = json::Find(result, "fan");
  if (fan != nullptr && fan->is_array() && !fan->empty()) {
    v["from"] = fan->front().value("time", "");
    v["to"] = fan->back().value("time", "");
  }
  // Moved only now, because `fan` points into `result`.
  v["result"] = std::move(result);
  return v;
}

}  // namespace morva::backtest
