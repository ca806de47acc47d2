// Walk-forward testing: the series cut into training windows, each followed by a test window; on
// every training window the best of the candidate settings by an objective is chosen, then run on
// the test window that follows, with the wallet (ETH and USDC) carried from one test window to the
// next. What a sweep on the whole series cannot say, this does: how the choice fares on prices it
// was not chosen on. Works on a series held in memory; the engine itself reads nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backtest/replay/replay.h"
#include "internal/series/tick.h"

namespace morva::backtest {

// "14d", "36h", "90m", "45s" or sums of them ("1d12h"): a whole number before each unit, at most
// 36500 days in all. Nanoseconds.
Result<int64_t> ParseDuration(std::string_view text);
// The shortest such text of `nanos` ("3d12h", "90m" is "1h30m"); whole seconds, "0s" for none.
std::string DurationText(int64_t nanos);

struct WalkForwardPlan {
  int64_t trainNanos = 0;
  int64_t testNanos = 0;
  int64_t stepNanos = 0;  // from one training window's start to the next; at least testNanos
};

// "TRAIN:TEST[:STEP]"; STEP defaults to TEST. A STEP shorter than TEST is refused: overlapping
// test windows cannot carry one wallet.
Result<WalkForwardPlan> ParseWalkForward(std::string_view text);

// How a training run is judged. Higher is better for each.
enum class Objective {
  kFinalValue,          // the wallet's value at the window's last price
  kSharpe,              // the equity curve's annualised Sharpe ratio
  kReturnOverDrawdown,  // return in percent over the maximum drawdown in percent
};

// "final-value", "sharpe", "return-over-drawdown".
Result<Objective> ParseObjective(std::string_view text);
std::string_view ObjectiveName(Objective o);
// The objective of a run; none when it cannot be computed (Sharpe under two hourly returns or
// without variation, return over a drawdown of zero). A run without one ranks below every run
// with one.
std::optional<double> ObjectiveOf(Objective o, const Summary& s);

// One window, as positions into the series and the times that bound it. A window holds the ticks
// at or after its start and before its end; the last test window may end early with the series.
struct WindowBounds {
  size_t trainBegin = 0, trainEnd = 0;  // [begin, end) into the ticks
  size_t testBegin = 0, testEnd = 0;
  int64_t trainFrom = 0, trainTo = 0;   // nominal times, Unix nanoseconds
  int64_t testFrom = 0, testTo = 0;
};

// The windows of `ticks` (in time order): training windows start at the first tick and every
// STEP after it, as long as a test window with at least one tick follows. An error when the
// training window is not shorter than the series' span.
Result<std::vector<WindowBounds>> SplitWindows(std::span<const series::Tick> ticks,
                                               const WalkForwardPlan& plan);

struct WalkForwardInput {
  std::span<const series::Tick> ticks;
  // The settings to choose from, one per sweep combination. Their starting balances are those of
  // every training run and of the first test run.
  std::vector<ReplayOptions> candidates;
  WalkForwardPlan plan;
  Objective objective = Objective::kFinalValue;
  int jobs = 1;  // threads for the training runs
};

struct WalkForwardWindow {
  WindowBounds bounds;
  size_t chosen = 0;  // index into the candidates
  // Every candidate's training objective, in candidate order (a heatmap of one window).
  std::vector<std::optional<double>> trainObjectives;
  Summary inSample;     // the chosen candidate on the training window, from the starting balances
  Summary outOfSample;  // the chosen candidate on the test window, from the carried wallet
  std::optional<double> inSampleObjective;
  std::optional<double> outOfSampleObjective;
  double inSampleReturnPercent = 0;
  double outOfSampleReturnPercent = 0;
  // Out-of-sample over in-sample return, both as compounded daily rates over their own spans;
  // none when the in-sample return is not positive or a span is zero.
  std::optional<double> efficiency;
};

struct WalkForwardResult {
  std::vector<WalkForwardWindow> windows;
  // The test runs' equity samples one after the other (at most one a minute); hodl is the first
  // test run's starting balances at each price.
  std::vector<EquityPoint> equity;
  double startValue = 0;  // the wallet at the first test price
  double finalValue = 0;  // at the last test price
  double hodlValue = 0;   // the first test run's starting balances at the last test price
  double outOfSampleReturnPercent = 0;
  // Compounded yearly rates (never below -100 %): the stitched out-of-sample return over the
  // span from the first test price to the last, and the mean of the windows' in-sample returns
  // each over its own span. None when a span is under the minimum for a yearly rate.
  std::optional<double> outOfSampleAnnualPercent;
  std::optional<double> inSampleAnnualPercent;
  // The out-of-sample daily rate over the mean in-sample one, the walk-forward efficiency: near
  // 1 when the chosen settings keep on unseen prices what they promised on the prices they were
  // chosen on; none when the in-sample rate is not positive.
  std::optional<double> efficiency;
};

// Runs every window. `onTrade` receives the test runs' trades in series order.
Result<WalkForwardResult> RunWalkForward(const WalkForwardInput& in,
                                         const Replay::TradeSink& onTrade = {});

}  // namespace morva::backtest
