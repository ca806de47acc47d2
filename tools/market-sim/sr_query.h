// The analytics service's side of support/resistance: which figures a query asks for and over how
// many days, and the result rows it answers with (the figures are the strategy's own).
#pragma once

#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/strategy/sr_stats.h"

namespace morva::marketsim {

// Percentile query when the SQL calls approx_percentile, the simple query otherwise.
strategy::SrMethod MethodOfQuery(std::string_view sql);
// N of the query's "interval 'N' day" (letter case and blanks as SQL allows).
Result<int> LookbackDaysOfQuery(std::string_view sql);

// The result rows for `prices`: one row, or none for an empty window (a query over no data
// yields no rows).
json::Value SrRows(strategy::SrMethod method, std::vector<double> prices);

}  // namespace morva::marketsim
