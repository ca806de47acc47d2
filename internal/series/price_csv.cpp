#include "internal/series/price_csv.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <span>

#include "internal/platform/number.h"
#include "internal/platform/text.h"
#include "internal/platform/timeutil.h"
#include "internal/series/line_reader.h"

namespace morva::series {
namespace {

constexpr std::array<std::string_view, 4> kTimeNames = {"time", "timestamp", "date", "datetime"};
constexpr std::array<std::string_view, 3> kPriceNames = {"price", "close", "p"};

// Unix times below this are taken as seconds, above as milliseconds: 1e11 seconds lie in the
// year 5138, while milliseconds of any date after 1973 exceed it.
constexpr int64_t kMillisThreshold = 100'000'000'000;

// A field without its blanks and the double quotes spreadsheets put around text.
std::string_view cell(std::string_view field) {
  field = Trim(field);
  if (field.size() >= 2 && field.front() == '"' && field.back() == '"') {
    field = Trim(field.substr(1, field.size() - 2));
  }
  return field;
}

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = line.find(',');
    out.push_back(cell(line.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    line.remove_prefix(comma + 1);
  }
}

std::optional<size_t> findColumn(const std::vector<std::string_view>& header,
                                 std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    for (size_t i = 0; i < header.size(); ++i) {
      if (ToLower(header[i]) == name) return i;
    }
  }
  return std::nullopt;
}

std::optional<size_t> columnNumber(std::string_view text) {
  auto n = ParseUnsigned(text);
  if (!n || *n == 0 || *n > kMaxCsvLine) return std::nullopt;
  return static_cast<size_t>(*n - 1);
}

// "2025-01-01 00:01:00[.fff][offset]" in the RFC 3339 form, UTC when no offset follows; any
// other text as it is.
std::string rfc3339(std::string_view t) {
  bool spaced = t.size() >= 19 && t[4] == '-' && t[7] == '-' && t[10] == ' ' && t[13] == ':' &&
                t[16] == ':';
  if (!spaced) return std::string(t);
  std::string out(t);
  out[10] = 'T';
  size_t end = 19;
  if (end < out.size() && out[end] == '.') {
    ++end;
    while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end]))) ++end;
  }
  if (end == out.size()) out += 'Z';
  return out;
}

Error outOfRange() {
  return Error("out of range (1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z)");
}

Result<int64_t> parseTimestamp(std::string_view text) {
  text = Trim(text);
  int64_t ms = 0;
  if (auto number = ParseNumber(text)) {
    if (text.find_first_of("eE") != std::string_view::npos) {
      return Fail("a time in exponent form has lost its digits (a spreadsheet's display keeps "
                  "six); export the times as whole numbers or dates");
    }
    if (*number < 0) return Fail("negative timestamp");
    double scaled =
        *number >= static_cast<double>(kMillisThreshold) ? *number : *number * 1000.0;
    // Compared as a double before the conversion, which is undefined past INT64_MAX.
    if (!(scaled <= static_cast<double>(kMaxCsvMs))) return Fail(outOfRange());
    ms = std::llround(scaled);
  } else {
    // Outside the range the parsers fail on their own ("value out of range").
    auto at = text.size() == 10 ? ParseDate(text) : ParseRFC3339(text);
    if (!at) return Fail(at.error());
    ms = at->UnixMillis();
  }
  if (ms < kMinCsvMs || ms > kMaxCsvMs) return Fail(outOfRange());
  return ms;
}

bool isDigit(char c) { return static_cast<unsigned>(c - '0') < 10; }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// ';' first: it never stands inside a time or a number, while a ';'-separated file may well
// write its prices with a decimal comma.
char detectSeparator(std::string_view line) {
  for (char c : {';', '\t', ','}) {
    if (line.find(c) != std::string_view::npos) return c;
  }
  return ',';
}

std::string_view separatorName(char c) { return c == ';' ? "';'" : "tabs"; }

}  // namespace

Result<CandleTime> ParseCandleTime(std::string_view text) {
  if (text == "close") return CandleTime::kClose;
  if (text == "open") return CandleTime::kOpen;
  return Fail(Errorf("bad --candle-time %s: want open or close (what the rows' times stamp)",
                     QuoteLine(text)));
}

Result<CsvColumns> ParseCsvColumns(std::string_view text) {
  size_t comma = text.find(',');
  CsvColumns c;
  if (comma != std::string_view::npos) {
    c.time = std::string(Trim(text.substr(0, comma)));
    c.price = std::string(Trim(text.substr(comma + 1)));
  }
  if (c.time.empty() || c.price.empty() || c.price.find(',') != std::string::npos) {
    return Fail(Errorf("bad --columns %s: want TIME,PRICE (header names or 1-based numbers)", text));
  }
  for (const std::string& col : {c.time, c.price}) {
    if (std::all_of(col.begin(), col.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); }) &&
        !columnNumber(col)) {
      return Fail(Errorf("bad --columns %s: column numbers start at 1", text));
    }
  }
  return c;
}

std::optional<Tick> PlainRow(std::string_view line) {
  const char* p = line.data();
  const char* end = p + line.size();
  int64_t t = 0;
  const char* digits = p;
  while (p != end && isDigit(*p) && p - digits < 16) t = t * 10 + (*p++ - '0');
  if (p == digits || p - digits > 15 || p == end || *p != ',') return std::nullopt;
  ++p;
  if (p == end || !isDigit(*p)) return std::nullopt;
  double price = 0;
  auto [stop, ec] = std::from_chars(p, end, price);
  if (ec != std::errc() || stop != end || !std::isfinite(price) || !(price > 0)) {
    return std::nullopt;
  }
  // The time the general rules give: up to 15 digits are exact as a double, and so is their
  // product by 1000.
  int64_t ms = t >= kMillisThreshold ? t : t * 1000;
  if (ms > kMaxCsvMs) return std::nullopt;
  return Tick{ms * 1'000'000, price};
}

PriceCsv::PriceCsv(std::optional<CsvColumns> columns, CandleTime candle)
    : requested_(std::move(columns)), candle_(candle) {}

Result<bool> PriceCsv::chooseColumns(const std::vector<std::string_view>& fields) {
  if (requested_) {
    bool named = false;
    auto pick = [&](const std::string& want) -> Result<size_t> {
      if (auto n = columnNumber(want)) return *n;
      named = true;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (ToLower(fields[i]) == ToLower(want)) return i;
      }
      return Fail(Errorf("no column %s in the header", QuoteLine(want)));
    };
    MORVA_TRY(time_col_, pick(requested_->time));
    MORVA_TRY(price_col_, pick(requested_->price));
    two_column_form_ = false;
    return named;
  }
  auto time = findColumn(fields, kTimeNames);
  auto price = findColumn(fields, kPriceNames);
  if (time && price) {
    time_col_ = *time;
    price_col_ = *price;
    two_column_form_ = false;
    return true;
  }
  if (fields.size() == 2) return false;
  return Fail(
      "want a header naming the time column (time, timestamp, date or datetime) and the price "
      "column (price, close or p), or --columns TIME,PRICE");
}

// The line as the two-field row "time,price" of its chosen columns, or the line itself when it
// keeps that form already (and gets the row rules' own error).
Result<std::string_view> PriceCsv::rowOf(std::string_view line) {
  auto fields = split(line);
  if (two_column_form_) {
    if (fields.size() != 2) return line;
    std::string time = rfc3339(fields[0]);
    if (time == fields[0]) return line;
    row_ = time + "," + std::string(fields[1]);
    return std::string_view(row_);
  }
  size_t need = std::max(time_col_, price_col_) + 1;
  if (fields.size() < need) {
    return Fail(Errorf("want at least %d fields, found %d", need, fields.size()));
  }
  row_ = rfc3339(fields[time_col_]) + "," + std::string(fields[price_col_]);
  return std::string_view(row_);
}

// True when rowOf would give the line itself, told without splitting it: most lines of a long
// file.
bool PriceCsv::isItsOwnRow(std::string_view line) const {
  // A plain loop: find_first_of searches the set once per character of the line.
  if (std::any_of(line.begin(), line.end(), [](char c) { return c == '"' || c == ' '; })) {
    return false;
  }
  if (two_column_form_) return true;
  // Picked columns that are the line's only two, in the order of the rows.
  size_t comma = line.find(',');
  return time_col_ == 0 && price_col_ == 1 && comma != std::string_view::npos &&
         line.find(',', comma + 1) == std::string_view::npos;
}

Result<std::optional<Tick>> PriceCsv::accept(int64_t at_ms, double price) {
  if (last_ms_ && at_ms < *last_ms_) {
    // Exchanges export their newest candle first; told at the second row, such a file is
    // recognised before a single tick of it has been replayed backwards.
    if (rows_ == 1) {
      return Fail("timestamp earlier than the row before: the file runs newest first; reverse "
                  "its rows so that the oldest comes first");
    }
    return Fail("timestamp earlier than the row before");
  }
  if (candle_ == CandleTime::kOpen) return closeOfHeld(at_ms, price);
  last_ms_ = at_ms;
  ++rows_;
  return Tick{at_ms * 1'000'000, price};
}

// The held candle placed at its close, now that the row after it tells the candles' length;
// the row is held in its place.
Result<std::optional<Tick>> PriceCsv::closeOfHeld(int64_t at_ms, double price) {
  std::optional<Tick> out;
  if (held_ms_) {
    const int64_t step = at_ms - *held_ms_;
    if (!length_ms_) {
      if (step == 0) {
        return Fail("two candles at one time: their length cannot be told, so their closes "
                    "cannot be placed (candles stamped at their open time)");
      }
      length_ms_ = step;
    } else if (step == 0 || step % *length_ms_ != 0) {
      return Fail(Errorf("candles %d ms apart here, %d ms at the start: candles stamped at their "
                         "open time must be of one length (a gap a whole number of them)",
                         step, *length_ms_));
    }
    out = Tick{(*held_ms_ + *length_ms_) * 1'000'000, held_price_};
  }
  held_ms_ = at_ms;
  held_price_ = price;
  last_ms_ = at_ms;
  ++rows_;
  return out;
}

Result<std::optional<Tick>> PriceCsv::Finish() {
  if (!held_ms_) return std::nullopt;
  const int64_t at_ms = *held_ms_;
  held_ms_.reset();
  if (!length_ms_) {
    return Fail("one candle: its length cannot be told from the times of the rows, so its close "
                "cannot be placed (candles stamped at their open time need two rows or more)");
  }
  if (at_ms > kMaxCsvMs - *length_ms_) return Fail(Error::Wrap("the last candle's close", outOfRange()));
  return Tick{(at_ms + *length_ms_) * 1'000'000, held_price_};
}

// The rules of a "timestamp,price" row.
Result<std::optional<Tick>> PriceCsv::takeRow(std::string_view text) {
  if (text.size() > kMaxCsvLine) return Fail(Errorf("longer than %d bytes", kMaxCsvLine));
  text = Trim(text);
  if (text.empty() || text.front() == '#') return std::nullopt;
  bool may_be_header = may_be_header_;
  may_be_header_ = false;

  size_t comma = text.find(',');
  if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) {
    return Fail("want two fields, timestamp,price");
  }
  auto at = parseTimestamp(text.substr(0, comma));
  auto price = ParseNumber(text.substr(comma + 1));
  if (!at && !price && may_be_header) return std::nullopt;
  if (!at) return Fail(Error::Wrap("bad timestamp", at.error()));
  if (!price || !(*price > 0)) return Fail("price is not a positive number");
  return accept(*at, *price);
}

Result<std::string_view> PriceCsv::withCommas(std::string_view line) {
  std::string_view trimmed = Trim(line);
  if (!separator_) {
    if (trimmed.empty() || trimmed.front() == '#') return line;
    separator_ = detectSeparator(trimmed);
  }
  if (*separator_ == ',' || trimmed.empty() || trimmed.front() == '#') return line;
  if (line.find(',') != std::string_view::npos) {
    return Fail(Errorf("a comma in a file separated by %s: decimal commas are not read; export "
                       "the prices with a decimal point",
                       separatorName(*separator_)));
  }
  commas_.assign(line);
  std::replace(commas_.begin(), commas_.end(), *separator_, ',');
  return std::string_view(commas_);
}

Result<std::optional<Tick>> PriceCsv::Take(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (at_start_) {
    at_start_ = false;
    if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  }
  // A comma-separated file, nearly every one, passes untouched once its first line is known.
  if (separator_ != ',') {
    MORVA_TRY(line, withCommas(line));
  }
  const bool fits = line.size() <= kMaxCsvLine;
  // Once the header is behind, a row in the plain two-column form is read at once; only its
  // order is left to check.
  if (plain_ok_ && fits) {
    if (auto row = PlainRow(line)) {
      saw_line_ = true;
      return accept(row->at / 1'000'000, row->price);
    }
  }
  std::string_view trimmed = Trim(line);
  if (fits && (trimmed.empty() || trimmed.front() == '#')) return std::nullopt;
  saw_line_ = true;
  if (!fits) return takeRow(line);
  if (!chosen_) {
    chosen_ = true;
    MORVA_TRY(bool header, chooseColumns(split(trimmed)));
    if (header) {
      // The first row after a header is a row, not a second header.
      may_be_header_ = false;
      plain_ok_ = rowsInFirstTwo();
      return std::nullopt;
    }
  }
  std::string_view text = trimmed;
  if (!isItsOwnRow(trimmed)) {
    MORVA_TRY(text, rowOf(trimmed));
  }
  MORVA_TRY(auto row, takeRow(text));
  plain_ok_ = rowsInFirstTwo();
  return row;
}

Result<std::vector<Tick>> ParsePriceCsv(std::string_view text, CandleTime candle) {
  std::vector<Tick> rows;
  PriceCsv csv({}, candle);
  int line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    auto row = csv.Take(line);
    if (!row) return Fail(Errorf("line %d: %s", line_no, row.error().message()));
    if (*row) rows.push_back(**row);
  }
  MORVA_TRY(auto last, csv.Finish());
  if (last) rows.push_back(*last);
  if (rows.empty()) return Fail("no price rows");
  return rows;
}

}  // namespace morva::series
