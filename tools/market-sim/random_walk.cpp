/*
 * Runs a seeded price walk on demand: both queries first advance it to the requested time,
 * recording each step, then read the current price or a window of the series. The constructor
 * fills the history before it records the start price, because the generated minutes go in front
 * of an empty series.
 */
#include "tools/market-sim/random_walk.h"

namespace morva::marketsim {

// The history draws from its own stream, so changing its length leaves the live steps alone.
inline constexpr uint64_t kHistoryStream = 0x9e3779b97f4a7c15ULL;

RandomWalkPath::RandomWalkPath(const RandomWalkOptions& options, int64_t start_ms)
    : options_(options),
      start_ms_(start_ms),
      walk_(options.walk, options.seed) {
  Random history_rng(options.seed ^ kHistoryStream);
  series_.FillHistory(history_rng, start_ms, walk_.price(), options.history.days,
                      options.history.daily_volatility);
  series_.Record(start_ms, walk_.price());
}

void RandomWalkPath::advanceTo(int64_t now_ms) {
  if (now_ms <= start_ms_) return;
  // Only whole intervals count: with step_ms 500, 20499 ms after the start gives 40. A time
  // earlier than one already reached gives a smaller target, so no step is taken or undone.
  int64_t target = (now_ms - start_ms_) / options_.step_ms;
  while (steps_ < target) {
    ++steps_;
    series_.Record(start_ms_ + steps_ * options_.step_ms, walk_.Next());
  }
}

double RandomWalkPath::Quote(int64_t now_ms) {
  advanceTo(now_ms);
  return walk_.price();
}

std::vector<double> RandomWalkPath::Lookback(int64_t now_ms, int days) {
  advanceTo(now_ms);
  return series_.PricesAfter(now_ms - static_cast<int64_t>(days) * kDayMs);
}

}  // namespace morva::marketsim
