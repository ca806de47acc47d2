// The recorded price history of the simulated market: one price per minute of market time (the
// last price seen in that minute), the way an on-chain price table keeps it. The analytics
// endpoint computes its support/resistance figures from a window of this series.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/market-sim/rng.h"

namespace morva::marketsim {

inline constexpr int64_t kMinuteMs = 60'000;
inline constexpr int64_t kDayMs = 86'400'000;

class MinuteSeries {
 public:
  // Records `price` as the price of the minute that holds `at_ms` (Unix milliseconds). A time in
  // an earlier minute than the last recorded one is ignored: the series only moves forward.
  void Record(int64_t at_ms, double price);

  // Prices of the minutes that start strictly after `after_ms`, oldest first.
  std::vector<double> PricesAfter(int64_t after_ms) const;

  // Fills `days` days of minutes before the minute of `end_ms` with a seeded random walk whose
  // daily log-volatility is `daily_volatility` and which leads into `end_price`, so the live path
  // starts where the history ends. Call it on an empty series, before anything is recorded.
  void FillHistory(Rng& rng, int64_t end_ms, double end_price, int days, double daily_volatility);

  size_t size() const { return points_.size(); }

 private:
  struct Point {
    int64_t minute;  // Unix milliseconds / 60000, rounded down
    double price;
  };
  std::vector<Point> points_;
};

// Keeps a simulated price positive and finite however long a walk drifts.
double ClampPrice(double price);

}  // namespace morva::marketsim
