// The one grammar of a price CSV, read a line at a time, for the backtest's reader and the market
// simulator's replay alike. Two-column files are "timestamp,price" (an optional header, blank
// lines and '#' comments skipped); wider files, as exchanges and charting tools export them,
// name their time and price columns in a header, or the caller names them. A time is Unix
// seconds (a fraction allowed), Unix milliseconds (from 1e11 on), RFC 3339 text, a YYYY-MM-DD
// date or "YYYY-MM-DD HH:MM:SS[.fff]" (UTC when no offset follows); rows are oldest first.
// As spreadsheets and exchanges export them: a UTF-8 byte-order mark is skipped, and the fields
// may be separated by ',' ';' or a tab, whichever the first line that is not blank or a comment
// uses (';' before a tab before ','). A time in exponent form (1.73042e+12) is refused: a
// spreadsheet has rounded it to hours. A file that runs newest first is refused at its second
// row with a line that says so.
// A row's price is a candle's close. Exchanges stamp most candles with their open time: read
// with CandleTime::kOpen, the close is placed at the open time plus the candle's length, the
// spacing of the first two rows; every later spacing must be a whole number of candles (a gap is
// candles missing), and a file of one row, or whose first two rows share a time, is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/series/tick.h"

namespace morva::series {

// The longest line accepted, its line end excluded; real rows are a few dozen bytes.
inline constexpr size_t kMaxCsvLine = 4096;
// The times a row may carry, in Unix milliseconds: those whose nanoseconds an int64 holds
// (1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z), as a replay keeps them in nanoseconds.
inline constexpr int64_t kMinCsvMs = -9'223'372'036'854;
inline constexpr int64_t kMaxCsvMs = 9'223'372'036'854;

// The time and price columns of a wide file: header names, or 1-based numbers.
struct CsvColumns {
  std::string time;
  std::string price;
};

// What a row's time stamps: the candle's close (the price placed at the time as it is written)
// or its open (the price placed one candle later).
enum class CandleTime { kClose, kOpen };

// "open" or "close" of --candle-time; the line that says what is wrong otherwise.
Result<CandleTime> ParseCandleTime(std::string_view text);

// "TIME,PRICE" of --columns; the line that says what is wrong otherwise.
Result<CsvColumns> ParseCsvColumns(std::string_view text);

class PriceCsv {
 public:
  // Without `columns` a header naming one of time/timestamp/date/datetime and one of
  // price/close/p picks the columns; a two-column file needs no header.
  explicit PriceCsv(std::optional<CsvColumns> columns = {},
                    CandleTime candle = CandleTime::kClose);

  // The tick of `line` (without its "\n"; a "\r" before it is dropped), or none for a blank,
  // comment or header line. Errors say what is wrong with the line, not where it is; after one
  // the file is not read further. With CandleTime::kOpen a row's tick comes one row late, when
  // the next row has told the candle's length.
  Result<std::optional<Tick>> Take(std::string_view line);

  // After the last line: the tick still held (the last row's, with CandleTime::kOpen), or why
  // it cannot be placed. None with CandleTime::kClose, and when called again.
  Result<std::optional<Tick>> Finish();

  // Whether any line but blanks and comments, and any row, has been taken.
  bool sawLine() const { return saw_line_; }
  bool sawRow() const { return last_ms_.has_value(); }

 private:
  Result<bool> chooseColumns(const std::vector<std::string_view>& fields);
  Result<std::string_view> rowOf(std::string_view line);
  bool isItsOwnRow(std::string_view line) const;
  Result<std::optional<Tick>> takeRow(std::string_view text);
  Result<std::optional<Tick>> accept(int64_t at_ms, double price);
  Result<std::optional<Tick>> closeOfHeld(int64_t at_ms, double price);
  bool rowsInFirstTwo() const { return two_column_form_ || (time_col_ == 0 && price_col_ == 1); }

  // The line with its separator made a comma, or why it cannot be.
  Result<std::string_view> withCommas(std::string_view line);

  std::optional<CsvColumns> requested_;
  bool at_start_ = true;             // the first line: a byte-order mark may open it
  std::optional<char> separator_;    // chosen by the first line that is not blank or a comment
  std::string commas_;
  size_t rows_ = 0;
  bool chosen_ = false;
  bool saw_line_ = false;
  bool may_be_header_ = true;  // no row read yet: a two-field line of no numbers is a header
  size_t time_col_ = 0, price_col_ = 1;
  bool two_column_form_ = true;  // no header picked the columns: the lines are read as they are
  bool plain_ok_ = false;        // past the header, rows in columns 1 and 2: PlainRow may read them
  std::string row_;
  std::optional<int64_t> last_ms_;
  CandleTime candle_;
  std::optional<int64_t> held_ms_;  // kOpen: the row whose candle's length is not yet told
  double held_price_ = 0;
  std::optional<int64_t> length_ms_;
};

// The row of a line in the form nearly every line of a long file has, "1700000000,2345.67" (whole
// Unix seconds or milliseconds, a price that starts with a digit, nothing around them), parsed
// without the general rules' trimming and splitting; none when the line is in any other form or
// is wrong, for the general rules to read it and name what is wrong. Where it gives a row, the
// general rules give the same one: PriceCsv::Take reads with it, the fuzz target holds it to that.
std::optional<Tick> PlainRow(std::string_view line);

// The ticks of a whole text: "line N: <why>", or "no price rows" for a text without one. For the
// grammar's tests and the fuzz target, which read texts rather than files.
Result<std::vector<Tick>> ParsePriceCsv(std::string_view text,
                                        CandleTime candle = CandleTime::kClose);

}  // namespace morva::series
