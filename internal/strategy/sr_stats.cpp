/*
 * Sorts a price window once, then takes support, resistance and midpoint from its ends or from
 * interpolated ranks.
 */
#include "internal/strategy/sr_stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace morva::strategy {

double Percentile(const std::vector<double>& sorted, double p) {
  // Five prices at p = 0.95 give rank 3.8: the fourth price plus 0.8 of the gap to the fifth.
  double rank = p * static_cast<double>(sorted.size() - 1);
  size_t below = static_cast<size_t>(std::floor(rank));
  // At p = 1 the next rank would lie past the end, so it stays on the last price.
  size_t above = std::min(below + 1, sorted.size() - 1);
  double frac = rank - static_cast<double>(below);
  return sorted[below] + (sorted[above] - sorted[below]) * frac;
}

SrFigures ComputeSr(SrMethod method, std::vector<double> prices) {
  std::sort(prices.begin(), prices.end());
  SrFigures f;
  f.low = prices.front();
  f.high = prices.back();
  f.average =
      std::accumulate(prices.begin(), prices.end(), 0.0) / static_cast<double>(prices.size());
  if (method == SrMethod::kPercentile) {
    f.support = Percentile(prices, 0.05);
    f.resistance = Percentile(prices, 0.95);
    f.midpoint = Percentile(prices, 0.50);
  } else {
    f.support = f.low;
    f.resistance = f.high;
    f.midpoint = (f.low + f.high) / 2;
  }
  return f;
}

}  // namespace morva::strategy
