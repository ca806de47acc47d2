/*
 * Parses a comma-separated price list and serves it one price per Quote, recording each under the
 * time of its request. Only Quote moves through the list; Lookback just reads the recorded series,
 * so analytics queries never use up a price.
 */
#include "tools/market-sim/scripted_path.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "internal/platform/json.h"
#include "internal/platform/number.h"
#include "internal/platform/text.h"

namespace morva::marketsim {

Result<std::vector<double>> ParseScript(std::string_view text) {
  std::vector<double> prices;
  size_t pos = 0;
  // The loop ends at the item with no comma after it, so an empty text or a trailing comma still
  // yields an empty item, which is refused. A successful result thus holds at least one price, as
  // the ScriptedPath constructor needs.
  while (true) {
    size_t comma = text.find(',', pos);
    std::string_view item =
        text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
    auto price = ParseNumber(item);
    if (!price || !(*price > 0)) {
      return Fail(Errorf("script price %d (\"%s\") is not a positive number",
                         static_cast<int>(prices.size() + 1), std::string(Trim(item))));
    }
    if (*price > kMaxPrice) {
      return Fail(Errorf("script price %d (\"%s\") is above %s",
                         static_cast<int>(prices.size() + 1),
                         std::string(Trim(item)), json::FormatNumber(kMaxPrice)));
    }
    prices.push_back(*price);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return prices;
}

ScriptedPath::ScriptedPath(std::vector<double> prices, const HistoryOptions& history, uint64_t seed,
                           int64_t start_ms)
    : prices_(std::move(prices)) {
  Random rng(seed);
  series_.FillHistory(rng, start_ms, prices_.front(), history.days, history.daily_volatility);
}

double ScriptedPath::Quote(int64_t now_ms) {
  // The index stops at the last price: with three prices the fifth request has served_ at 4 and
  // reads index 2.
  double price = prices_[std::min(served_, prices_.size() - 1)];
  ++served_;
  series_.Record(now_ms, price);
  return price;
}

std::vector<double> ScriptedPath::Lookback(int64_t now_ms, int days) {
  return series_.PricesAfter(now_ms - static_cast<int64_t>(days) * kDayMs);
}

}  // namespace morva::marketsim
