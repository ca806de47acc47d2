/*
 * Keeps timed prices in a deque sorted by time, which lets a look-back window be found by binary
 * search. Record upholds that order by dropping earlier times, and gives up the oldest point once
 * capacity is passed. FillHistory puts its minutes in front without comparing times, so it has to
 * run before the first Record.
 */
#include "tools/market-sim/price_series.h"

#include <algorithm>
#include <cmath>

#include "internal/series/random_walk.h"

namespace morva::marketsim {
namespace {

// Rounds down where plain division rounds towards zero: -1 by 60000 gives -1, so a time before
// 1970 still falls in the minute that contains it.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

void PriceSeries::Record(int64_t at_ms, double price) {
  // Equal times pass, so several prices served in the same millisecond are each kept.
  if (!points_.empty() && at_ms < points_.back().at_ms) return;
  points_.push_back({at_ms, price});
  if (points_.size() > capacity_) points_.pop_front();
}

std::vector<double> PriceSeries::PricesAfter(int64_t after_ms) const {
  auto first = std::upper_bound(points_.begin(), points_.end(), after_ms,
                                [](int64_t t, const Point& p) { return t < p.at_ms; });
  std::vector<double> prices;
  prices.reserve(static_cast<size_t>(points_.end() - first));
  for (auto it = first; it != points_.end(); ++it) prices.push_back(it->price);
  return prices;
}

void PriceSeries::FillHistory(Random& rng, int64_t end_ms, double end_price, int days,
                              double daily_volatility) {
  if (days <= 0) return;
  size_t count = std::min(static_cast<size_t>(days) * (kDayMs / kMinuteMs), capacity_);
  // Variances add up over the day's 1440 minutes, so the deviation shrinks by the square root:
  // 0.03 a day is about 0.00079 a minute.
  double sigma = daily_volatility / std::sqrt(static_cast<double>(kDayMs / kMinuteMs));
  // Walking backwards from the join is itself a random walk, and it makes the history end
  // exactly one step before the live path's first price.
  std::vector<Point> history(count);
  int64_t minute_ms = FloorDiv(end_ms, kMinuteMs) * kMinuteMs;
  double price = end_price;
  for (size_t i = count; i-- > 0;) {
    minute_ms -= kMinuteMs;
    price = series::ClampPrice(price * std::exp(-sigma * rng.Normal()));
    history[i] = {minute_ms, price};
  }
  points_.insert(points_.begin(), history.begin(), history.end());
}

}  // namespace morva::marketsim
