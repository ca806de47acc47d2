/*
 * Reads the method and look-back out of SQL text by pattern search, without parsing the SQL, and
 * turns a price window into result rows. The two halves meet only through SrMethod: it picks the
 * formulas in ComputeSr and the columns in SrRows. ComputeSr sorts the prices first, and the
 * lowest, highest and percentile figures all rest on that order.
 */
#include "tools/market-sim/sr_stats.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>

#include "internal/platform/text.h"
#include "tools/market-sim/number.h"

namespace morva::marketsim {

SrMethod MethodOfQuery(std::string_view sql) {
  return sql.find("approx_percentile") != std::string_view::npos ? SrMethod::kPercentile
                                                                 : SrMethod::kSimple;
}

namespace {

// Case-insensitive match of lower-case `word` at `pos`; advances `pos` past it on success.
bool takeWord(std::string_view text, size_t& pos, std::string_view word) {
  // substr cuts short near the end of the text, so a partial word fails to match. It throws if pos
  // is beyond the end, so callers keep pos at or below text.size().
  if (!EqualsIgnoreCase(text.substr(pos, word.size()), word)) return false;
  pos += word.size();
  return true;
}

void skipBlanks(std::string_view text, size_t& pos) {
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
}

// Reads "interval 'N' day" at `pos` (blanks and letter case as SQL allows); the digits of N.
std::optional<std::string_view> intervalDays(std::string_view text, size_t pos) {
  if (!takeWord(text, pos, "interval")) return std::nullopt;
  skipBlanks(text, pos);
  if (pos >= text.size() || text[pos] != '\'') return std::nullopt;
  ++pos;
  skipBlanks(text, pos);
  size_t digits = pos;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
  std::string_view number = text.substr(digits, pos - digits);
  skipBlanks(text, pos);
  // '-3' and 'x' end here, since no digit follows the quote.
  if (number.empty() || pos >= text.size() || text[pos] != '\'') return std::nullopt;
  ++pos;
  skipBlanks(text, pos);
  if (!takeWord(text, pos, "day")) return std::nullopt;
  // The plural is optional, so the result is ignored; the check below then refuses longer words
  // such as "dayx".
  takeWord(text, pos, "s");
  if (pos < text.size() &&
      (std::isalnum(static_cast<unsigned char>(text[pos])) || text[pos] == '_')) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

Result<int> LookbackDaysOfQuery(std::string_view sql) {
  for (size_t pos = 0; pos < sql.size(); ++pos) {
    if (pos > 0 &&
        (std::isalnum(static_cast<unsigned char>(sql[pos - 1])) || sql[pos - 1] == '_')) {
      continue;  // inside a longer word
    }
    auto number = intervalDays(sql, pos);
    // A failed match moves on, so "interval '2' hour AND x > interval ' 3 ' days" yields 3.
    if (!number) continue;
    auto days = ParseUnsigned(*number);
    // The first well-formed interval decides, even when its number is refused. The upper limit
    // also keeps the cast to int within range.
    if (!days || *days > 100000) return Fail("query look-back is out of range");
    return static_cast<int>(*days);
  }
  return Fail("query has no look-back of the form interval 'N' day");
}

double Percentile(const std::vector<double>& sorted, double p) {
  // For 1900, 2000, 2100 and p = 0.95 the rank is 1.9, giving 2000 + 100 * 0.9 = 2090. An empty
  // vector would make size() - 1 wrap around.
  double rank = p * static_cast<double>(sorted.size() - 1);
  size_t below = static_cast<size_t>(std::floor(rank));
  // Keeps the upper neighbour inside the vector when p is 1 or there is a single price.
  size_t above = std::min(below + 1, sorted.size() - 1);
  double frac = rank - static_cast<double>(below);
  return sorted[below] + (sorted[above] - sorted[below]) * frac;
}

// Takes the prices by value, so sorting does not disturb the caller's order.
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

json::Value SrRows(SrMethod method, std::vector<double> prices) {
  json::Value rows = json::Value::array();
  // Must come before ComputeSr, which reads front() and back() and divides by the size.
  if (prices.empty()) return rows;
  SrFigures f = ComputeSr(method, std::move(prices));

  json::Value row = json::Value::object();
  row["support"] = f.support;
  row["resistance"] = f.resistance;
  row["midpoint"] = f.midpoint;
  row["avg_price"] = f.average;
  if (method == SrMethod::kPercentile) {
    row["absolute_low"] = f.low;
    row["absolute_high"] = f.high;
  }
  rows.push_back(std::move(row));
  return rows;
}

}  // namespace morva::marketsim
