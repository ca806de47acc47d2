/*
 * Each step multiplies the stored price and stores the clamped result, so the next step starts
 * from the clamped value.
 */
#include "internal/series/random_walk.h"

#include <algorithm>
#include <cmath>

namespace morva::series {

double ClampPrice(double price) {
  // Tested first because NaN compares false with both bounds and std::clamp would return it
  // unchanged.
  if (!std::isfinite(price)) return 1e12;
  return std::clamp(price, 1e-6, 1e12);
}

WalkSteps::WalkSteps(const WalkOptions& options, uint64_t seed)
    : drift_(options.drift),
      volatility_(options.volatility),
      random_(seed),
      price_(options.start_price) {}

double WalkSteps::Next() {
  price_ = ClampPrice(price_ * std::exp(drift_ + volatility_ * random_.Normal()));
  return price_;
}

}  // namespace morva::series
