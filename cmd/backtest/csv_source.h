// Prices from a CSV file, read as a stream. Two-column files are the market simulator's format
// ("timestamp,price": RFC 3339, Unix seconds or Unix milliseconds, an optional header, blank
// lines ignored); wider files, as exchanges and charting tools export them, name their time and
// price columns in a header, or the caller names them. Times may also be written
// "YYYY-MM-DD HH:MM:SS[.fff]", taken as UTC when no offset follows.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/backtest/price_source.h"
#include "tools/market-sim/csv_replay.h"
#include "tools/market-sim/line_reader.h"

namespace morva::backtest {

// The time and price columns of --columns: header names, or 1-based numbers.
struct CsvColumns {
  std::string time;
  std::string price;
};

// "TIME,PRICE" of --columns; the line that says what is wrong otherwise.
Result<CsvColumns> ParseCsvColumns(std::string_view text);

class CsvSource final : public PriceSource {
 public:
  // "open FILE: <why>" when the file cannot be read. Without `columns` a header naming one of
  // time/timestamp/date/datetime and one of price/close/p picks the columns; a two-column file
  // needs no header.
  static Result<std::unique_ptr<CsvSource>> Open(const std::string& path,
                                                 std::optional<CsvColumns> columns = {});
  ~CsvSource() override;

  // A malformed line ends the series with an error naming the file, the line number and the
  // line (its start, when it is long): `prices.csv line 3: price is not a positive number:
  // "1700000000,abc"`. A line over 4 KiB is an error before it is read whole. A file without a
  // single price row is an error too ("prices.csv is empty"), not an empty series.
  Result<size_t> Read(std::span<Tick> out) override;

 private:
  CsvSource(std::string path, std::FILE* file, std::optional<CsvColumns> columns);
  // Picks the columns from the first line that is not blank or a comment; true when that line
  // was a header and is used up.
  Result<bool> chooseColumns(const std::vector<std::string_view>& fields);
  // The line as the two-field row the simulator's rules read, or the line itself when it keeps
  // their own form (and their own error).
  Result<std::string_view> rowOf(std::string_view line);
  // True when rowOf would give the line itself, told without splitting it.
  bool isItsOwnRow(std::string_view line) const;

  // The time in the first column and the price in the second, as plain rows have them.
  bool rowsInFirstTwo() const { return two_column_form_ || (time_col_ == 0 && price_col_ == 1); }

  std::string path_;
  std::FILE* file_;
  marketsim::LineReader reader_;
  marketsim::PriceCsvLines lines_;
  std::optional<CsvColumns> requested_;
  bool chosen_ = false;
  bool any_line_ = false;
  bool any_row_ = false;
  size_t time_col_ = 0, price_col_ = 1;
  bool two_column_form_ = true;  // no header picked the columns: the lines are read as they are
  std::string row_;
  bool plain_ok_ = false;  // past the header, the rows in columns 1 and 2: plainRow may read them
  std::optional<int64_t> last_ms_;
};

}  // namespace morva::backtest
