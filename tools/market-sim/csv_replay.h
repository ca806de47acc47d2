// Replays recorded prices from a price CSV file. Market time starts at the
// first row when the simulator starts and runs `speed` times as fast as the wall clock; a request
// sees the price of the last row whose time has come. At the last row market time stops: its price
// holds and look-backs keep ending there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "tools/market-sim/price_path.h"
#include "tools/market-sim/price_series.h"

namespace morva::marketsim {

struct CsvRow {
  int64_t at_ms;  // Unix milliseconds
  double price;
};

// The rows of a price CSV file (internal/series/price_csv.h), read line by line:
// "PATH: line N: <why>", "PATH: no price rows".
Result<std::vector<CsvRow>> LoadPriceCsv(const std::string& path);

class CsvReplayPath : public PricePath {
 public:
  // `rows` must not be empty; `speed` > 0. The replay starts at wall-clock time `start_ms`.
  CsvReplayPath(std::vector<CsvRow> rows, double speed, const HistoryOptions& history,
                uint64_t seed, int64_t start_ms);

  double Quote(int64_t now_ms) override;
  // The look-back is measured in market time, the time of the rows.
  std::vector<double> Lookback(int64_t now_ms, int days) override;

 private:
  int64_t marketTime(int64_t now_ms) const;
  void advanceTo(int64_t market_ms);

  std::vector<CsvRow> rows_;
  double speed_;
  int64_t start_ms_;
  size_t next_ = 0;
  double price_;
  PriceSeries series_;
};

}  // namespace morva::marketsim
