// Replays recorded prices from a CSV file of "timestamp,price" rows. Market time starts at the
// first row when the simulator starts and runs `speed` times as fast as the wall clock; a request
// sees the price of the last row whose time has come. At the last row market time stops: its price
// holds and look-backs keep ending there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "tools/market-sim/price_path.h"
#include "tools/market-sim/price_series.h"

namespace morva::marketsim {

struct CsvRow {
  int64_t at_ms;  // Unix milliseconds
  double price;
};

// The longest line accepted, its line end excluded; real rows are a few dozen bytes.
inline constexpr size_t kMaxCsvLine = 4096;
// The times a row may carry, in Unix milliseconds: those whose nanoseconds an int64 holds
// (1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z), as a backtest replays them in nanoseconds.
inline constexpr int64_t kMinCsvMs = -9'223'372'036'854;
inline constexpr int64_t kMaxCsvMs = 9'223'372'036'854;

// Rows of "timestamp,price", oldest first. A timestamp is Unix seconds (fraction allowed), Unix
// milliseconds (13 digits and more), RFC 3339 text or a YYYY-MM-DD date, within the range above.
// The first line may be a header; blank lines and lines starting with '#' are skipped. Errors
// name the line.
Result<std::vector<CsvRow>> ParsePriceCsv(std::string_view text);

// The same rules one line at a time, for readers that stream a file: it remembers whether the
// header may still come and the time of the row before.
class PriceCsvLines {
 public:
  // The row of `line` (its line end removed), or none for a blank, comment or header line.
  // Errors say what is wrong with the line, not where it is.
  Result<std::optional<CsvRow>> Take(std::string_view line);

 private:
  bool first_line_ = true;
  std::optional<int64_t> last_ms_;
};
// ParsePriceCsv of a file, read line by line: "PATH: line N: <why>".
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
