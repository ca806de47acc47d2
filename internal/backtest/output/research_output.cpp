/*
 * Presents the results of walk-forward, Monte Carlo and sweep runs as aligned text tables, JSON
 * and CSV lines. The text and JSON functions take finished results plus labels describing the
 * setup and compute no research figures of their own. Combinations are referred to by index, so
 * the lists of combinations, summaries and order passed in must belong together. Single replays
 * inside a result go through SummaryJSON, which gives them the same shape as an ordinary backtest.
 */
#include "internal/backtest/output/research_output.h"

#include <algorithm>

#include "internal/backtest/output/report.h"
#include "internal/platform/format.h"
#include "internal/platform/number.h"

namespace morva::backtest {
namespace {

// The format is chosen by the caller at run time and must take exactly one double.
std::string orNA(const std::optional<double>& v, const char* format) {
  return v ? Sprintf(RuntimeFormat(format), *v) : "n/a";
}

// A column is as wide as its key but at least 8: a key of 3 letters gets 8, one of 12 gets 12.
// Heading and rows use the same width, which is what keeps them aligned.
int axisWidth(const SweepAxis& a) { return static_cast<int>(std::max<size_t>(a.key.size(), 8)); }

// Adds one key per level to `v`, so a level of 5 becomes "p5". Passing an object that already
// holds something, as the fan does with its time, puts the percentiles beside it.
json::Value percentilesJSON(const Percentiles& p, json::Value v = json::Value::object()) {
  for (size_t i = 0; i < kPercentileLevels.size(); ++i) {
    v[Sprintf("p%d", static_cast<int>(kPercentileLevels[i]))] = p[i];
  }
  return v;
}

std::string percentilesRow(const char* label, const Percentiles& p, const char* format) {
  std::string out = Sprintf("%-17s", label);
  // The number is formatted first and padded as text, so a dollar or percent sign counts towards
  // the 11 characters: 1234.5 as "$%.2f" becomes "$1234.50" with three spaces of padding, plus the
  // separating one.
  for (double v : p) out += Sprintf(" %11s", Sprintf(RuntimeFormat(format), v));
  return out + "\n";
}

// One line of the WalkForwardText table; the widths here repeat those of its heading and must
// change with them. A time in whole seconds, such as 2024-01-01T00:00:00Z, fills its 20 characters
// exactly.
std::string windowRow(size_t index, const WalkForwardWindow& w, const WalkForwardLabels& l) {
  const WindowBounds& b = w.bounds;
  std::string out = Sprintf("%-4d %-20s %-20s %-20s", index + 1, TimeText(b.trainFrom),
                            TimeText(b.testFrom), TimeText(b.testTo));
  // `chosen` is an index into the combinations, and the settings of a combination must be in the
  // order of the axes, since the value is picked by position and its key is not compared.
  const Overrides& swept = l.combinations[w.chosen];
  for (size_t k = 0; k < l.axes.size(); ++k) {
    out += Sprintf(" %*s", axisWidth(l.axes[k]), swept[k].second);
  }
  out += Sprintf(" %12s %13s %+9.2f %+9.2f %7s\n", orNA(w.inSampleObjective, "%.2f"),
                 orNA(w.outOfSampleObjective, "%.2f"), w.inSampleReturnPercent,
                 w.outOfSampleReturnPercent, orNA(w.efficiency, "%.2f"));
  return out;
}

}  // namespace

// Settings arrive as text and leave as JSON numbers where they parse as such; other text stays a
// string.
json::Value SettingsJSON(const Overrides& swept) {
  json::Value settings = json::Value::object();
  for (const auto& [k, v] : swept) {
    std::optional<double> n = ParseNumber(v);
    if (!n) {
      settings[k] = v;
    } else if (v.find_first_of(".eE") == std::string::npos) {
      // Without a point or exponent the text is written as an integer: "30" gives 30, while "0.5"
      // and "1e3" take the branch below and stay doubles.
      settings[k] = static_cast<int64_t>(*n);
    } else {
      settings[k] = *n;
    }
  }
  return settings;
}

// Needs at least one window, because the out-of-sample line reads the first and the last.
std::string WalkForwardText(const WalkForwardResult& r, const WalkForwardLabels& l) {
  std::string out = Sprintf(
      "Walk-forward: %d windows, training %s, testing %s, every %s; %d combinations chosen by "
      "%s\n",
      r.windows.size(), DurationText(l.parsed.trainNanos), DurationText(l.parsed.testNanos),
      DurationText(l.parsed.stepNanos), l.combinations.size(), ObjectiveName(l.objective));
  out += Sprintf("%-4s %-20s %-20s %-20s", "#", "train from", "test from", "test to");
  for (const SweepAxis& a : l.axes) out += Sprintf(" %*s", axisWidth(a), a.key);
  out += Sprintf(" %12s %13s %9s %9s %7s\n", "in-sample", "out-of-sample", "IS ret %",
                 "OOS ret %", "OOS/IS");
  for (size_t i = 0; i < r.windows.size(); ++i) out += windowRow(i, r.windows[i], l);
  // The out-of-sample period runs from the first price of the first test window to the last price
  // of the last one.
  const Summary& first = r.windows.front().outOfSample;
  const Summary& last = r.windows.back().outOfSample;
  out += Sprintf("Out of sample:    $%.2f to $%.2f (%+.2f%%) from %s to %s; HODL $%.2f\n",
                 r.startValue, r.finalValue, r.outOfSampleReturnPercent, TimeText(first.firstAt),
                 TimeText(last.lastAt), r.hodlValue);
  // The note on the shortest span is added when either annual figure is missing, so a reader sees
  // why n/a is there.
  out += Sprintf("Annual returns:   %s in sample (mean of the windows), %s out of sample "
                 "(compounded)%s\n",
                 orNA(r.inSampleAnnualPercent, "%+.2f%%"),
                 orNA(r.outOfSampleAnnualPercent, "%+.2f%%"),
                 r.inSampleAnnualPercent && r.outOfSampleAnnualPercent
                     ? ""
                     : Sprintf("; n/a where the span is under %d days", kMinAnnualisedDays));
  out += Sprintf("Efficiency:       %s (out-of-sample over in-sample daily return)\n",
                 orNA(r.efficiency, "%.2f"));
  return out;
}

// Like the text form it needs at least one window. It also gives what the table leaves out: the
// end of training, the objectives from training and both full summaries of a window.
json::Value WalkForwardJSON(const WalkForwardResult& r, const WalkForwardLabels& l) {
  json::Value setup = json::Value::object();
  setup["plan"] = l.plan;
  setup["train"] = DurationText(l.parsed.trainNanos);
  setup["test"] = DurationText(l.parsed.testNanos);
  setup["step"] = DurationText(l.parsed.stepNanos);
  setup["objective"] = std::string(ObjectiveName(l.objective));
  setup["combinations"] = l.combinations.size();
  json::Value windows = json::Value::array();
  for (size_t i = 0; i < r.windows.size(); ++i) {
    const WalkForwardWindow& w = r.windows[i];
    json::Value v = json::Value::object();
    v["window"] = i + 1;
    v["trainFrom"] = TimeText(w.bounds.trainFrom);
    v["trainTo"] = TimeText(w.bounds.trainTo);
    v["testFrom"] = TimeText(w.bounds.testFrom);
    v["testTo"] = TimeText(w.bounds.testTo);
    v["settings"] = SettingsJSON(l.combinations[w.chosen]);
    v["inSampleObjective"] = NumberOrNull(w.inSampleObjective);
    v["outOfSampleObjective"] = NumberOrNull(w.outOfSampleObjective);
    v["inSampleReturnPercent"] = w.inSampleReturnPercent;
    v["outOfSampleReturnPercent"] = w.outOfSampleReturnPercent;
    v["efficiency"] = NumberOrNull(w.efficiency);
    json::Value objectives = json::Value::array();
    // A missing objective is kept as null rather than skipped, so the later ones do not move to
    // another position.
    for (const auto& o : w.trainObjectives) objectives.push_back(NumberOrNull(o));
    v["trainObjectives"] = std::move(objectives);
    v["inSample"] = SummaryJSON(w.inSample);
    v["outOfSample"] = SummaryJSON(w.outOfSample);
    windows.push_back(std::move(v));
  }
  json::Value oos = json::Value::object();
  oos["from"] = TimeText(r.windows.front().outOfSample.firstAt);
  oos["to"] = TimeText(r.windows.back().outOfSample.lastAt);
  oos["startValue"] = r.startValue;
  oos["finalValue"] = r.finalValue;
  oos["returnPercent"] = r.outOfSampleReturnPercent;
  oos["hodlValue"] = r.hodlValue;
  oos["annualPercent"] = NumberOrNull(r.outOfSampleAnnualPercent);
  json::Value v = json::Value::object();
  v["walkForward"] = std::move(setup);
  v["windows"] = std::move(windows);
  v["outOfSample"] = std::move(oos);
  v["inSampleAnnualPercent"] = NumberOrNull(r.inSampleAnnualPercent);
  v["efficiency"] = NumberOrNull(r.efficiency);
  return v;
}

// A block length above zero selects the bootstrap wording, and zero the random walk with its
// volatility. MonteCarloJSON makes the same choice by the same test.
std::string MonteCarloText(const MonteCarloResult& r, const MonteCarloLabels& l) {
  std::string out =
      l.blockLength > 0
          ? Sprintf("Monte Carlo: %d paths of %d prices, block bootstrap of the series' log "
                    "returns in blocks of %d, seed %d\n",
                    l.paths, l.prices, l.blockLength, l.seed)
          : Sprintf("Monte Carlo: %d paths of %d prices, random walks of volatility %s a step, "
                    "seed %d\n",
                    l.paths, l.prices, json::FormatNumber(l.volatility), l.seed);
  out += Sprintf("Start value:      $%.2f\n", r.startValue);
  out += Sprintf("%-17s", "percentile");
  // Ten characters and the percent sign make 11, the width of a cell in percentilesRow.
  for (double p : kPercentileLevels) out += Sprintf(" %10d%%", static_cast<int>(p));
  out += "\n";
  out += percentilesRow("Final value", r.finalValue, "$%.2f");
  out += percentilesRow("Max drawdown", r.maxDrawdownPercent, "%.2f%%");
  out += percentilesRow("Round trips", r.roundTrips, "%.1f");
  // The probability is a fraction of one: 0.125 prints as 12.50%.
  out += Sprintf("Probability of loss: %.2f%% (final value below the start value)\n",
                 r.lossProbability * 100);
  return out;
}

json::Value MonteCarloJSON(const MonteCarloResult& r, const MonteCarloLabels& l) {
  json::Value setup = json::Value::object();
  setup["paths"] = l.paths;
  setup["prices"] = l.prices;
  setup["seed"] = l.seed;
  setup["method"] = l.blockLength > 0 ? "block-bootstrap" : "random-walk";
  // Of blockLength and volatility one is null, depending on the method, so a value that played no
  // part is not reported as if it had.
  setup["blockLength"] = l.blockLength > 0 ? json::Value(l.blockLength) : json::Value();
  setup["volatility"] = l.blockLength > 0 ? json::Value() : json::Value(l.volatility);
  json::Value v = json::Value::object();
  v["monteCarlo"] = std::move(setup);
  v["startValue"] = r.startValue;
  v["finalValue"] = percentilesJSON(r.finalValue);
  v["maxDrawdownPercent"] = percentilesJSON(r.maxDrawdownPercent);
  v["roundTrips"] = percentilesJSON(r.roundTrips);
  v["lossProbability"] = r.lossProbability;
  v["fanIntervalSeconds"] = r.fanIntervalNanos / 1'000'000'000;
  json::Value fan = json::Value::array();
  // fanTimes runs parallel to the fan and must have an entry for each of its points.
  for (size_t k = 0; k < r.fan.size(); ++k) {
    json::Value point = json::Value::object();
    point["time"] = TimeText(r.fanTimes[k]);
    fan.push_back(percentilesJSON(r.fan[k], std::move(point)));
  }
  v["fan"] = std::move(fan);
  return v;
}

// These names are fixed text, while percentilesJSON builds its keys from kPercentileLevels. A
// change to the levels or their order must be made here as well, or the columns carry wrong names.
std::string FanCsvHeader() { return "time,p5,p25,p50,p75,p95"; }

// Shortest round-trip numbers, in the order in which the percentiles are stored.
std::string FanCsvLine(int64_t at, const Percentiles& p) {
  std::string line = TimeText(at);
  for (double v : p) line += "," + json::FormatNumber(v);
  return line;
}

// `order` holds indices into both `combinations` and `sums`, best first. With an order of 2, 0, 1
// the combination at index 2 gets rank 1. Nothing is sorted here.
json::Value SweepJSON(std::span<const Overrides> combinations, std::span<const Summary> sums,
                      std::span<const size_t> order) {
  json::Value all = json::Value::array();
  for (size_t r = 0; r < order.size(); ++r) {
    json::Value row = json::Value::object();
    row["rank"] = r + 1;
    // Every swept setting is a number, and the rows give it as one.
    row["settings"] = SettingsJSON(combinations[order[r]]);
    row["summary"] = SummaryJSON(sums[order[r]]);
    all.push_back(std::move(row));
  }
  return all;
}

// The heading says the rows are ranked by final value, but they are printed in the order given, so
// the caller must have ranked them that way. There must be at least one summary, since the price
// count is taken from the first.
std::string SweepText(const std::vector<SweepAxis>& axes, std::span<const Overrides> combinations,
                      std::span<const Summary> sums, std::span<const size_t> order) {
  std::string out = Sprintf("%d combinations over %d prices, ranked by final value\n",
                            combinations.size(), sums.front().prices);
  out += Sprintf("%-5s", "rank");
  // The same width rule as axisWidth, used again for the values below.
  for (const auto& a : axes) out += Sprintf(" %*s", static_cast<int>(std::max<size_t>(a.key.size(), 8)), a.key);
  out += Sprintf(" %12s %9s %9s %7s %7s %8s %7s %7s %9s\n", "final value", "P&L %", "vs HODL %",
                 "trades", "refused", "max DD %", "Sharpe", "trips", "trip P&L");
  for (size_t r = 0; r < order.size(); ++r) {
    const Summary& s = sums[order[r]];
    // The summary holds no percentages of profit and loss; taking them from its JSON form gives
    // the table the same figures as the JSON output.
    json::Value j = SummaryJSON(s);
    out += Sprintf("%-5d", r + 1);
    for (size_t k = 0; k < axes.size(); ++k) {
      out += Sprintf(" %*s", static_cast<int>(std::max<size_t>(axes[k].key.size(), 8)),
                     combinations[order[r]][k].second);
    }
    const Figures& f = s.figures;
    out += Sprintf(" %12.2f %+9.2f %+9.2f %7d %7d %8.2f %7s %7d %9s\n", s.finalValue,
                   j["pnlPercent"].get<double>(), j["pnlVsHodlPercent"].get<double>(), s.trades,
                   s.refused, s.maxDrawdownPercent, f.sharpe ? Sprintf("%.2f", *f.sharpe) : "n/a",
                   f.roundTrips,
                   f.roundTripMeanProfitUSD ? Sprintf("%+.2f", *f.roundTripMeanProfitUSD) : "n/a");
  }
  return out;
}

}  // namespace morva::backtest
