// A simulated ETH/USD price path: what a spot-price request sees at a given moment, and the
// recorded history the analytics queries read. Implementations are not thread-safe; the
// server serialises calls.
#pragma once

#include <cstdint>
#include <vector>

namespace morva::marketsim {

// Settings of the generated history that precedes every path, so that look-back queries find
// data from the first request on.
struct HistoryOptions {
  int days = 30;
  double daily_volatility = 0.03;  // standard deviation of the daily log-return
};

class PricePath {
 public:
  virtual ~PricePath() = default;

  // The price of one spot-price request made at wall-clock time `now_ms` (Unix milliseconds).
  virtual double Quote(int64_t now_ms) = 0;

  // The recorded prices of the last `days` days of market time as of `now_ms`, oldest first.
  virtual std::vector<double> Lookback(int64_t now_ms, int days) = 0;
};

}  // namespace morva::marketsim
