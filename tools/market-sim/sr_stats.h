// Support/resistance figures of a price window, in the row shapes the analytics service returns
// for the two queries the trading service sends: the simple one (lowest, highest, their mean,
// average) and the percentile one (5th/95th percentile, median, average, lowest, highest).
#pragma once

#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace morva::marketsim {

enum class SrMethod { kSimple, kPercentile };

// Percentile query when the SQL calls approx_percentile, the simple query otherwise.
SrMethod MethodOfQuery(std::string_view sql);
// N of the query's "interval 'N' day" (letter case and blanks as SQL allows).
Result<int> LookbackDaysOfQuery(std::string_view sql);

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

// The result rows for `prices`: one row, or none for an empty window (a query over no data
// yields no rows).
json::Value SrRows(SrMethod method, std::vector<double> prices);

}  // namespace morva::marketsim
