/*
 * Reads SQL by matching patterns in the text rather than parsing it, and turns a price window into
 * JSON result rows. The method is chosen by a substring search, and the look-back comes from
 * trying the interval pattern at each word start until one fits. The row builder leaves the
 * arithmetic to the strategy code and picks the columns by method.
 */
#include "tools/market-sim/sr_query.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>

#include "internal/platform/number.h"
#include "internal/platform/text.h"

namespace morva::marketsim {

strategy::SrMethod MethodOfQuery(std::string_view sql) {
  return sql.find("approx_percentile") != std::string_view::npos ? strategy::SrMethod::kPercentile
                                                                 : strategy::SrMethod::kSimple;
}

namespace {

// Case-insensitive match of lower-case `word` at `pos`; advances `pos` past it on success.
bool takeWord(std::string_view text, size_t& pos, std::string_view word) {
  // Near the end of the text substr returns a shorter piece, but it throws if `pos` is beyond the
  // size, so callers keep `pos` within it.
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
  if (number.empty() || pos >= text.size() || text[pos] != '\'') return std::nullopt;
  ++pos;
  skipBlanks(text, pos);
  if (!takeWord(text, pos, "day")) return std::nullopt;
  takeWord(text, pos, "s");
  // The plural "s" is optional, but the unit must end there: "days" passes, while "dayx" leaves an
  // "x" and is refused.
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
    // Another unit is no error: with "interval '2' hour" the scan goes on to later intervals.
    if (!number) continue;
    auto days = ParseUnsigned(*number);
    // The first match settles the result, even when its number is refused. The cap also keeps the
    // cast to int from overflowing.
    if (!days || *days > 100000) return Fail("query look-back is out of range");
    return static_cast<int>(*days);
  }
  return Fail("query has no look-back of the form interval 'N' day");
}

json::Value SrRows(strategy::SrMethod method, std::vector<double> prices) {
  json::Value rows = json::Value::array();
  // ComputeSr needs at least one price.
  if (prices.empty()) return rows;
  strategy::SrFigures f = strategy::ComputeSr(method, std::move(prices));

  json::Value row = json::Value::object();
  row["support"] = f.support;
  row["resistance"] = f.resistance;
  row["midpoint"] = f.midpoint;
  row["avg_price"] = f.average;
  if (method == strategy::SrMethod::kPercentile) {
    row["absolute_low"] = f.low;
    row["absolute_high"] = f.high;
  }
  rows.push_back(std::move(row));
  return rows;
}

}  // namespace morva::marketsim
