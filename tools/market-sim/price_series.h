// The recorded price history of the simulated market: every price the path has taken, with its
// market time: the generated history (one point per minute, like an on-chain price table), then
// every walk step, replayed row or served scripted price. The analytics endpoint computes its
// support/resistance figures from a window of this series.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "internal/platform/random.h"

namespace morva::marketsim {

inline constexpr int64_t kMinuteMs = 60'000;
inline constexpr int64_t kDayMs = 86'400'000;

class PriceSeries {
 public:
  // At most `capacity` points are kept; the oldest go first, so a long, fast run stays bounded
  // (2 million points hold 23 days of one-second steps in about 32 MB).
  explicit PriceSeries(size_t capacity = 2'000'000) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Appends `price` at `at_ms` (Unix milliseconds). A time earlier than the last point's is
  // ignored: the series only moves forward.
  void Record(int64_t at_ms, double price);

  // Prices of the points strictly after `after_ms`, oldest first.
  std::vector<double> PricesAfter(int64_t after_ms) const;

  // Fills `days` days of minutes before the minute of `end_ms` with a seeded random walk whose
  // daily log-volatility is `daily_volatility` and which leads into `end_price`, so the live path
  // starts where the history ends. Call it on an empty series, before anything is recorded.
  void FillHistory(Random& rng, int64_t end_ms, double end_price, int days, double daily_volatility);

  size_t size() const { return points_.size(); }

 private:
  struct Point {
    int64_t at_ms;
    double price;
  };
  size_t capacity_;
  std::deque<Point> points_;
};

}  // namespace morva::marketsim
