// Support/resistance figures of a price window, as the analytics service computes them for the
// two queries the trading service sends: the simple one (lowest, highest, their mean, average)
// and the percentile one (5th/95th percentile, median, average, lowest, highest). The market
// simulator answers those queries with them and a backtest re-centres on them.
#pragma once

#include <vector>

namespace morva::strategy {

enum class SrMethod { kSimple, kPercentile };

// Percentile `p` in [0, 1] of ascending `sorted` (not empty), linear between neighbouring ranks.
double Percentile(const std::vector<double>& sorted, double p);

// The figures of one window. The simple method fills support (lowest), resistance (highest),
// midpoint (their mean) and average; the percentile method support (5th percentile), resistance
// (95th), midpoint (median), average, lowest and highest.
struct SrFigures {
  double support = 0;
  double resistance = 0;
  double midpoint = 0;
  double average = 0;
  double low = 0;
  double high = 0;
};

// The figures of `prices`, which must not be empty.
SrFigures ComputeSr(SrMethod method, std::vector<double> prices);

}  // namespace morva::strategy
