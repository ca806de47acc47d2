// The steps of a geometric random walk, with no clock and no history: each Next() multiplies the
// price by exp(drift + volatility * Z), Z standard normal, kept positive and finite. The same
// seed gives the same prices: the backtest's simulated series and the market simulator's served
// path are the same walk.
#pragma once

#include <cstdint>

#include "internal/platform/random.h"

namespace morva::series {

// Keeps a simulated price positive and finite however long a walk drifts.
double ClampPrice(double price);

// The walk's shape; its defaults are the market simulator's.
struct WalkOptions {
  double start_price = 2000;
  double drift = 0;           // mean log-return per step
  double volatility = 0.003;  // standard deviation of the log-return per step
};

class WalkSteps {
 public:
  WalkSteps(const WalkOptions& options, uint64_t seed);

  double price() const { return price_; }
  // Takes one step; returns the new price.
  double Next();

 private:
  double drift_;
  double volatility_;
  Random random_;
  double price_;
};

}  // namespace morva::series
