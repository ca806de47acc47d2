// Scripted prices for tests: each spot-price request takes the next price of the list, and once
// the list is used up its last price repeats. Time plays no part, so a test knows exactly which
// price each request sees however slow the machine is.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "tools/market-sim/price_path.h"
#include "tools/market-sim/price_series.h"

namespace morva::marketsim {

// The highest price the simulator serves, of a script or as the walk's start.
inline constexpr double kMaxPrice = 1e12;

// "2000,1950,1900": positive numbers up to kMaxPrice separated by commas (blanks around them
// allowed).
Result<std::vector<double>> ParseScript(std::string_view text);

class ScriptedPath : public PricePath {
 public:
  // `prices` must not be empty. The history before `start_ms` leads into the first price.
  ScriptedPath(std::vector<double> prices, const HistoryOptions& history, uint64_t seed,
               int64_t start_ms);

  double Quote(int64_t now_ms) override;
  std::vector<double> Lookback(int64_t now_ms, int days) override;

 private:
  std::vector<double> prices_;
  size_t served_ = 0;
  PriceSeries series_;
};

}  // namespace morva::marketsim
