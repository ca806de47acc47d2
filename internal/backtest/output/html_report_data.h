// The data of a backtest's HTML report, as the page (web/report/) reads it: what one replay did
// (gathered from its sinks while it runs), a sweep's combinations, a walk-forward's windows or a
// Monte Carlo's distributions. Long curves are thinned to a few thousand points that keep each
// stretch's extremes, so a report of years of prices stays a page a browser opens at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/backtest/output/html_report_curve.h"
#include "internal/backtest/replay/replay.h"
#include "internal/backtest/research/overrides.h"
#include "internal/backtest/research/sweep.h"
#include "internal/engine/engine.h"
#include "internal/platform/json.h"

namespace morva::backtest {

// What the page's header says about the run.
struct ReportHeader {
  std::string title;    // "Backtest", "Sweep", ...
  std::string input;    // the series: "--sim 5000 (seed 1)", "prices.csv"
  std::string command;  // the command line as typed
};

// The most points of a curve in the page; a longer curve is thinned (CurveThinner).
inline constexpr size_t kMaxCurvePoints = 6000;

// Columns t (Unix seconds), price, value, hodl and drawdown (percent below the running peak,
// zero or negative) of `equity`, thinned to at most `maxPoints`.
json::Value EquityColumns(std::span<const EquityPoint> equity, size_t maxPoints = kMaxCurvePoints);

// Collects one replay's trades, equity samples and grids through its sinks.
class RunRecorder {
 public:
  void Trade(const engine::Fill& f);
  void Equity(const EquityPoint& p) { curve_.Add(p); }
  void Grid(int64_t at, const strategy::Grid& grid);

  // Hands the replay the three sinks (chained after `onTrade` and `onEquity` when given).
  Replay::TradeSink TradeSink(Replay::TradeSink also = {});
  Replay::EquitySink EquitySink(Replay::EquitySink also = {});
  Replay::GridSink GridSink();

  // kind "run": the header, the summary as --json writes it, the curves, the trades and grids.
  json::Value Data(const ReportHeader& header, const Summary& summary) const;

 private:
  struct TradeMark {
    int64_t at;
    bool buy;
    int level;
    double trigger, price;
  };
  struct GridMark {
    int64_t at;
    std::vector<double> buy, sell;
  };
  std::vector<TradeMark> trades_;
  CurveThinner curve_{kMaxCurvePoints};
  std::vector<GridMark> grids_;
};

// The rows of a sweep's ranking a report shows with their whole summary, and the most cells its
// heatmap draws: a page of a million-combination sweep stays one a browser opens.
inline constexpr size_t kRankedRows = 15;
inline constexpr size_t kMaxHeatmapCells = 10'000;

// kind "sweep": the axes; the first kRankedRows of the ranking with their settings (as numbers)
// and summaries, as --json writes its rows; and the heatmap's cells, for each pair of values of
// the first two settings the best combination's settings, final value, P&L and trades (none when
// there would be more than kMaxHeatmapCells). `combinations[i]` are the swept values of
// `summaries[i]`.
json::Value SweepData(const ReportHeader& header, const std::vector<SweepAxis>& axes,
                      std::span<const Overrides> combinations, std::span<const Summary> summaries,
                      std::span<const size_t> ranking);

// A sweep over both re-arm modes compares them on the same prices: the page draws the value of
// the best combination beside that of each combination that differs from it in the mode alone.
// That takes every combination's value curve while the sweep runs (it cannot know the best
// before the end), so only a sweep of at most kMaxComparedCombinations keeps them, each thinned
// to kComparedCurvePoints.
inline constexpr size_t kMaxComparedCombinations = 256;
inline constexpr size_t kComparedCurvePoints = 2000;
inline constexpr std::string_view kModeKey = "GRID_REARM_MODE";

// Whether a sweep over `axes` of `combinations` compares the modes: GRID_REARM_MODE is swept over
// more than one and the sweep is small enough.
bool ComparesModes(const std::vector<SweepAxis>& axes, size_t combinations);

// The `comparison` member of a sweep's data: {key, runs}, runs being the best combination and
// its twins in the other modes, in the axis's order, each with its settings (as SweepData's
// rows), its summary and its curve (t, price, value, hodl, drawdown as a run's equity).
// `curves[i]` is the value curve of `summaries[i]`.
json::Value ModeComparison(const std::vector<SweepAxis>& axes,
                           std::span<const Overrides> combinations,
                           std::span<const Summary> summaries, std::span<const size_t> ranking,
                           std::span<const CurveThinner> curves);

// kind "walkForward": `result` as --json writes it (WalkForwardJSON) and the stitched
// out-of-sample curve.
json::Value WalkForwardData(const ReportHeader& header, json::Value result,
                            std::span<const EquityPoint> stitched);

// kind "monteCarlo": `result` as --json writes it (MonteCarloJSON), its equity fan included.
json::Value MonteCarloData(const ReportHeader& header, json::Value result);

}  // namespace morva::backtest
