/*
 * Turns "timestamp,price" text into time-ordered rows and plays them back as a price path. The
 * whole-text parser and the file loader both feed a PriceCsvLines one line at a time, so header
 * and ordering rules cannot differ between them. The replay maps wall-clock time to market time
 * and moves a cursor forward over the rows, recording each passed row in the series that
 * look-backs read. The cursor never moves back, so a request with an earlier clock value still
 * sees the latest price reached.
 */
#include "tools/market-sim/csv_replay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "internal/platform/text.h"
#include "internal/platform/timeutil.h"
#include "tools/market-sim/line_reader.h"
#include "tools/market-sim/number.h"

namespace morva::marketsim {
namespace {

// Unix seconds below this are taken as seconds, above as milliseconds: 1e11 seconds lie in
// the year 5138, while milliseconds of any date after 1973 exceed it.
constexpr double kMillisThreshold = 1e11;

Error outOfRange() {
  return Error("out of range (1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z)");
}

// A plain number is tried first because Unix seconds such as 1700000000 have ten characters, just
// like a YYYY-MM-DD date; only text that is not a number is sorted by length.
Result<int64_t> parseTimestamp(std::string_view text) {
  text = Trim(text);
  int64_t ms = 0;
  if (auto number = ParseNumber(text)) {
    if (*number < 0) return Fail("negative timestamp");
    // 1700000000 is below the threshold and becomes 1700000000000 ms, while 1700000000000 is kept
    // as it is.
    double scaled = *number >= kMillisThreshold ? *number : *number * 1000.0;
    // Compared as a double before the conversion, which is undefined past INT64_MAX.
    if (!(scaled <= static_cast<double>(kMaxCsvMs))) return Fail(outOfRange());
    ms = std::llround(scaled);
  } else {
    // Outside the range the parsers fail on their own ("value out of range").
    auto at = text.size() == 10 ? ParseDate(text) : ParseRFC3339(text);
    if (!at) return Fail(at.error());
    ms = at->UnixMillis();
  }
  // The lower bound matters only for text dates, since negative numbers were refused above.
  if (ms < kMinCsvMs || ms > kMaxCsvMs) return Fail(outOfRange());
  return ms;
}

}  // namespace

Result<std::optional<CsvRow>> PriceCsvLines::Take(std::string_view line) {
  if (line.size() > kMaxCsvLine) return Fail(Errorf("longer than %d bytes", kMaxCsvLine));
  line = Trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  // Blank and comment lines return before this, so a header may still follow them; the first line
  // with content uses up the allowance.
  bool may_be_header = first_line_;
  first_line_ = false;

  size_t comma = line.find(',');
  if (comma == std::string_view::npos || line.find(',', comma + 1) != std::string_view::npos) {
    return Fail("want two fields, timestamp,price");
  }
  auto at = parseTimestamp(line.substr(0, comma));
  auto price = ParseNumber(line.substr(comma + 1));
  // Both fields must fail for a header: "timestamp,price" is skipped, but "timestamp,2000" is
  // reported as a bad timestamp.
  if (!at && !price && may_be_header) return std::nullopt;
  if (!at) return Fail(Error::Wrap("bad timestamp", at.error()));
  if (!price || !(*price > 0)) return Fail("price is not a positive number");
  // Equal timestamps pass; the replay then steps over both rows at once and the later one sets the
  // price.
  if (last_ms_ && *at < *last_ms_) return Fail("timestamp earlier than the row before");
  last_ms_ = *at;
  return CsvRow{*at, *price};
}

Result<std::vector<CsvRow>> ParsePriceCsv(std::string_view text) {
  std::vector<CsvRow> rows;
  PriceCsvLines lines;
  int line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    auto row = lines.Take(line);
    if (!row) return Fail(Errorf("line %d: %s", line_no, row.error().message()));
    if (*row) rows.push_back(**row);
  }
  if (rows.empty()) return Fail("no price rows");
  return rows;
}

Result<std::vector<CsvRow>> LoadPriceCsv(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Fail(Errorf("open %s: cannot read the file", path));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
  std::vector<CsvRow> rows;
  PriceCsvLines lines;
  // An overlong line arrives cut to kMaxCsvLine + 1 bytes, which Take refuses by its size, so a
  // shortened row is never parsed.
  LineReader reader(file, kMaxCsvLine);
  for (;;) {
    std::string_view line;
    auto more = reader.Next(line);
    if (!more) return Fail(Errorf("read %s: %s", path, more.error().message()));
    if (!*more) break;
    auto row = lines.Take(line);
    if (!row) return Fail(Errorf("%s: line %d: %s", path, reader.number(), row.error().message()));
    if (*row) rows.push_back(**row);
  }
  if (rows.empty()) return Fail(Errorf("%s: no price rows", path));
  return rows;
}

// rows_ is declared before price_ and so is filled first; price_ must read rows_, as the parameter
// has been moved from.
CsvReplayPath::CsvReplayPath(std::vector<CsvRow> rows, double speed, const HistoryOptions& history,
                             uint64_t seed, int64_t start_ms)
    : rows_(std::move(rows)), speed_(speed), start_ms_(start_ms), price_(rows_.front().price) {
  Rng rng(seed);
  series_.FillHistory(rng, rows_.front().at_ms, price_, history.days, history.daily_volatility);
  advanceTo(rows_.front().at_ms);
}

int64_t CsvReplayPath::marketTime(int64_t now_ms) const {
  double elapsed = static_cast<double>(std::max<int64_t>(0, now_ms - start_ms_)) * speed_;
  // Market time stops at the last row: its price holds, and the look-back keeps reading the
  // file's final days instead of sliding into an empty future.
  double span = static_cast<double>(rows_.back().at_ms - rows_.front().at_ms);
  // The minimum is taken as a double before the cast, so a huge speed cannot overflow the integer.
  // At speed 60, one wall-clock second moves the market 60000 ms.
  return rows_.front().at_ms + static_cast<int64_t>(std::min(elapsed, span));
}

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
  // Rows that have come due must be recorded before the series is read, or the look-back would
  // miss them.
  advanceTo(market);
  return series_.PricesAfter(market - static_cast<int64_t>(days) * kDayMs);
}

}  // namespace morva::marketsim
