/*
 * Loads timestamped prices from a file and replays them against the wall clock. Quote and Lookback
 * both turn the caller's time into market time and then advance a shared cursor over the rows,
 * which updates the current price and records each passed row in the series. That series starts
 * with generated history ending at the first row, so look-backs have data from the start.
 */
#include "tools/market-sim/csv_replay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "internal/series/line_reader.h"
#include "internal/series/price_csv.h"

namespace morva::marketsim {

Result<std::vector<CsvRow>> LoadPriceCsv(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Fail(Errorf("open %s: cannot read the file", path));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
  std::vector<CsvRow> rows;
  series::PriceCsv csv;
  series::LineReader reader(file, series::kMaxCsvLine);
  for (;;) {
    std::string_view line;
    auto more = reader.Next(line);
    if (!more) return Fail(Errorf("read %s: %s", path, more.error().message()));
    if (!*more) break;
    auto row = csv.Take(line);
    if (!row) return Fail(Errorf("%s: line %d: %s", path, reader.number(), row.error().message()));
    // The division turns nanoseconds into milliseconds. A line can be accepted without yielding a
    // row, and is then skipped.
    if (*row) rows.push_back(CsvRow{(*row)->at / 1'000'000, (*row)->price});
  }
  // The CsvReplayPath constructor reads the first row unconditionally, so an empty list must not
  // get through.
  if (rows.empty()) return Fail(Errorf("%s: no price rows", path));
  return rows;
}

CsvReplayPath::CsvReplayPath(std::vector<CsvRow> rows, double speed, const HistoryOptions& history,
                             uint64_t seed, int64_t start_ms)
    : rows_(std::move(rows)), speed_(speed), start_ms_(start_ms), price_(rows_.front().price) {
  Random rng(seed);
  series_.FillHistory(rng, rows_.front().at_ms, price_, history.days, history.daily_volatility);
  advanceTo(rows_.front().at_ms);
}

int64_t CsvReplayPath::marketTime(int64_t now_ms) const {
  // A time before the start counts as zero. At speed 60, 1000 ms of wall clock become 60000 ms of
  // market time.
  double elapsed = static_cast<double>(std::max<int64_t>(0, now_ms - start_ms_)) * speed_;
  // Market time stops at the last row: its price holds, and the look-back keeps reading the
  // file's final days instead of sliding into an empty future.
  double span = static_cast<double>(rows_.back().at_ms - rows_.front().at_ms);
  // The limit is applied while the value is still a double, so a huge speed cannot overflow the
  // cast to int64_t.
  return rows_.front().at_ms + static_cast<int64_t>(std::min(elapsed, span));
}

// The cursor only moves forward, so each row is recorded once, and an earlier market_ms leaves the
// price as it is. Rows skipped between two requests are still recorded.
void CsvReplayPath::advanceTo(int64_t market_ms) {
  while (next_ < rows_.size() && rows_[next_].at_ms <= market_ms) {
    price_ = rows_[next_].price;
    series_.Record(rows_[next_].at_ms, price_);
    ++next_;
  }
}

double CsvReplayPath::Quote(int64_t now_ms) {
  advanceTo(marketTime(now_ms));
  return price_;
}

std::vector<double> CsvReplayPath::Lookback(int64_t now_ms, int days) {
  int64_t market = marketTime(now_ms);
  advanceTo(market);
  return series_.PricesAfter(market - static_cast<int64_t>(days) * kDayMs);
}

}  // namespace morva::marketsim
