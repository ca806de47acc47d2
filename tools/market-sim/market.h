// The one price path that every endpoint reads, behind a lock and a clock: spot prices and
// analytics windows come from the same path, so the figures agree with the prices served.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tools/market-sim/price_path.h"

namespace morva::marketsim {

// Wall-clock time in Unix milliseconds; tests pass their own.
using WallClock = std::function<int64_t()>;
int64_t SystemNowMs();

class Market {
 public:
  Market(std::unique_ptr<PricePath> path, WallClock clock);

  double Quote();
  std::vector<double> Lookback(int days);

 private:
  std::mutex mu_;
  std::unique_ptr<PricePath> path_;  // guarded by mu_
  WallClock clock_;
};

}  // namespace morva::marketsim
