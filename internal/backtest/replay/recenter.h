// Support/resistance re-centring in series time: the window of the last look-back days of the
// series, an analysis of it every hour of series time, and the service's rebuild rules applied to
// it (midpoint moved by the threshold against the previous analysis, last price outside the grid,
// one side exhausted). The figures are the market simulator's, computed as its analytics
// endpoint computes them; the rules are the ones the S/R scheduler applies (internal/rules).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "internal/engine/engine.h"
#include "internal/strategy/sr_stats.h"

namespace morva::backtest {

inline constexpr int64_t kHourNanos = 3'600'000'000'000;
inline constexpr int64_t kDayNanos = 24 * kHourNanos;

class Recenterer {
 public:
  // The first analysis is due at `start` (the series' first price), then every hour after it.
  Recenterer(strategy::SrMethod method, int64_t lookbackDays, int64_t start);

  // Takes a sane price of the series into the window; when an analysis is due, runs it and
  // returns the midpoint to rebuild the grid around if the rules ask for it. An analysis whose
  // range is empty (support not below resistance) is rejected as the service rejects it: nothing
  // is compared or kept.
  std::optional<double> Observe(int64_t at, double price, const engine::State& state);

  int64_t analyses() const { return analyses_; }
  // Observe runs no analysis before this time.
  int64_t nextAnalysisAt() const { return next_; }

 private:
  strategy::SrMethod method_;
  int64_t lookback_;  // nanoseconds
  int64_t start_;
  int64_t next_;
  std::deque<std::pair<int64_t, double>> window_;
  std::optional<double> previousMidpoint_;
  int64_t analyses_ = 0;
};

}  // namespace morva::backtest
