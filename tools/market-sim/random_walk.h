// Geometric random walk: from the start price, the path takes one step every step interval of
// wall-clock time; each step multiplies the price by exp(drift + volatility * Z), Z standard
// normal. Steps are computed lazily when asked, so the price at step k depends only on the seed
// and k, not on when or how often the path is queried.
#pragma once

#include <cstdint>

#include "internal/series/random_walk.h"
#include "tools/market-sim/price_path.h"
#include "tools/market-sim/price_series.h"

namespace morva::marketsim {

struct RandomWalkOptions {
  series::WalkOptions walk;  // start price, drift and volatility of each step
  int64_t step_ms = 1000;     // > 0
  uint64_t seed = 1;
  HistoryOptions history;
};

class RandomWalkPath : public PricePath {
 public:
  // The walk is at its start price at `start_ms`.
  RandomWalkPath(const RandomWalkOptions& options, int64_t start_ms);

  double Quote(int64_t now_ms) override;
  std::vector<double> Lookback(int64_t now_ms, int days) override;

 private:
  void advanceTo(int64_t now_ms);

  RandomWalkOptions options_;
  int64_t start_ms_;
  series::WalkSteps walk_;
  int64_t steps_ = 0;
  PriceSeries series_;
};

}  // namespace morva::marketsim
