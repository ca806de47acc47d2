#include "tools/market-sim/minute_series.h"

#include <algorithm>
#include <cmath>

namespace morva::marketsim {
namespace {

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

double ClampPrice(double price) {
  if (!std::isfinite(price)) return 1e12;
  return std::clamp(price, 1e-6, 1e12);
}

void MinuteSeries::Record(int64_t at_ms, double price) {
  int64_t minute = FloorDiv(at_ms, kMinuteMs);
  if (!points_.empty()) {
    if (minute < points_.back().minute) return;
    if (minute == points_.back().minute) {
      points_.back().price = price;
      return;
    }
  }
  points_.push_back({minute, price});
}

std::vector<double> MinuteSeries::PricesAfter(int64_t after_ms) const {
  // A minute starts after `after_ms` exactly when it is later than the minute holding it.
  int64_t last_excluded = FloorDiv(after_ms, kMinuteMs);
  auto first = std::upper_bound(points_.begin(), points_.end(), last_excluded,
                                [](int64_t m, const Point& p) { return m < p.minute; });
  std::vector<double> prices;
  prices.reserve(static_cast<size_t>(points_.end() - first));
  for (auto it = first; it != points_.end(); ++it) prices.push_back(it->price);
  return prices;
}

void MinuteSeries::FillHistory(Rng& rng, int64_t end_ms, double end_price, int days,
                               double daily_volatility) {
  if (days <= 0) return;
  int64_t count = static_cast<int64_t>(days) * (kDayMs / kMinuteMs);
  double sigma = daily_volatility / std::sqrt(static_cast<double>(kDayMs / kMinuteMs));
  // Walking backwards from the join is itself a random walk, and it makes the history end
  // exactly one step before the live path's first price.
  std::vector<Point> history(static_cast<size_t>(count));
  int64_t minute = FloorDiv(end_ms, kMinuteMs);
  double price = end_price;
  for (int64_t i = count - 1; i >= 0; --i) {
    --minute;
    price = ClampPrice(price * std::exp(-sigma * rng.Normal()));
    history[static_cast<size_t>(i)] = {minute, price};
  }
  points_.insert(points_.begin(), history.begin(), history.end());
}

}  // namespace morva::marketsim
