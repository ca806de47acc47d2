#include "tools/market-sim/sr_stats.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numeric>
#include <regex>
#include <string>

#include "tools/market-sim/number.h"

namespace morva::marketsim {

SrMethod MethodOfQuery(std::string_view sql) {
  return sql.find("approx_percentile") != std::string_view::npos ? SrMethod::kPercentile
                                                                  : SrMethod::kSimple;
}

Result<int> LookbackDaysOfQuery(std::string_view sql) {
  static const std::regex kInterval(R"(interval\s*'\s*(\d+)\s*'\s*days?\b)", std::regex::icase);
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(sql.begin(), sql.end(), match, kInterval)) {
    return Fail("query has no look-back of the form interval 'N' day");
  }
  auto days = ParseUnsigned(match[1].str());
  if (!days || *days > 100000) return Fail("query look-back is out of range");
  return static_cast<int>(*days);
}

double Percentile(const std::vector<double>& sorted, double p) {
  double rank = p * static_cast<double>(sorted.size() - 1);
  size_t below = static_cast<size_t>(std::floor(rank));
  size_t above = std::min(below + 1, sorted.size() - 1);
  double frac = rank - static_cast<double>(below);
  return sorted[below] + (sorted[above] - sorted[below]) * frac;
}

json::Value SrRows(SrMethod method, std::vector<double> prices) {
  json::Value rows = json::Value::array();
  if (prices.empty()) return rows;
  std::sort(prices.begin(), prices.end());
  double low = prices.front();
  double high = prices.back();
  double average = std::accumulate(prices.begin(), prices.end(), 0.0) / static_cast<double>(prices.size());

  json::Value row = json::Value::object();
  if (method == SrMethod::kPercentile) {
    row["support"] = Percentile(prices, 0.05);
    row["resistance"] = Percentile(prices, 0.95);
    row["midpoint"] = Percentile(prices, 0.50);
    row["avg_price"] = average;
    row["absolute_low"] = low;
    row["absolute_high"] = high;
  } else {
    row["support"] = low;
    row["resistance"] = high;
    row["midpoint"] = (low + high) / 2;
    row["avg_price"] = average;
  }
  rows.push_back(std::move(row));
  return rows;
}

}  // namespace morva::marketsim
