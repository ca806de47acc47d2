// What walk-forward and Monte Carlo runs print: a text table or one JSON object, and the lines
// of the Monte Carlo equity fan's CSV. The JSON is the reference form: every figure a report
// shows is one of its members.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "internal/backtest/research/monte_carlo.h"
#include "internal/backtest/research/overrides.h"
#include "internal/backtest/research/sweep.h"
#include "internal/backtest/research/walk_forward.h"
#include "internal/platform/json.h"

namespace morva::backtest {

// The swept settings of one combination as numbers where they are numbers ({"GRID_LEVELS": 6}).
json::Value SettingsJSON(const Overrides& swept);

// A sweep's ranking, `order` the positions of `combinations` and their `sums` best first: as
// --json prints it (rank, settings as numbers, summary), and as a text table after a line saying
// how many combinations over how many prices.
json::Value SweepJSON(std::span<const Overrides> combinations, std::span<const Summary> sums,
                      std::span<const size_t> order);
std::string SweepText(const std::vector<SweepAxis>& axes, std::span<const Overrides> combinations,
                      std::span<const Summary> sums, std::span<const size_t> order);

// How a walk-forward was set up, for its outputs.
struct WalkForwardLabels {
  std::string plan;                  // as typed, "14d:7d"
  WalkForwardPlan parsed;
  Objective objective = Objective::kFinalValue;
  std::vector<SweepAxis> axes;
  std::vector<Overrides> combinations;  // the candidates' swept values, in candidate order
};

std::string WalkForwardText(const WalkForwardResult& r, const WalkForwardLabels& l);
json::Value WalkForwardJSON(const WalkForwardResult& r, const WalkForwardLabels& l);

// Where a Monte Carlo run's paths came from, for its outputs.
struct MonteCarloLabels {
  int64_t paths = 0;
  int64_t prices = 0;         // of each path
  uint64_t seed = 0;
  int64_t blockLength = 0;    // a bootstrap of the series; 0 for random walks
  double volatility = 0;      // of the random walks' steps
};

std::string MonteCarloText(const MonteCarloResult& r, const MonteCarloLabels& l);
json::Value MonteCarloJSON(const MonteCarloResult& r, const MonteCarloLabels& l);

// time,p5,p25,p50,p75,p95
std::string FanCsvHeader();
std::string FanCsvLine(int64_t at, const Percentiles& p);

}  // namespace morva::backtest
