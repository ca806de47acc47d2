#include "cmd/backtest/csv_source.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/platform/text.h"
#include "tools/market-sim/number.h"

namespace morva::backtest {
namespace {

constexpr std::array<std::string_view, 4> kTimeNames = {"time", "timestamp", "date", "datetime"};
constexpr std::array<std::string_view, 3> kPriceNames = {"price", "close", "p"};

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

// "2025-01-01 00:01:00[.fff][offset]" in the RFC 3339 form the row reader takes, UTC when no
// offset follows; any other text as it is.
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

bool isDigit(char c) { return static_cast<unsigned>(c - '0') < 10; }

// The row of a line in the form nearly every line of a long file has, "1700000000,2345.67" (whole
// Unix seconds or milliseconds, a price that starts with a digit, nothing around them), parsed
// here without the general rules' trimming and splitting; none when the line is in any other form
// or is wrong, for the general rules to read it and name what is wrong. The time is the one those
// rules give: up to 15 digits are exact as a double, and so is their product by 1000.
std::optional<marketsim::CsvRow> plainRow(std::string_view line) {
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
  // Seconds below 1e11, milliseconds from there, as the general rules tell them apart.
  int64_t ms = t >= 100'000'000'000 ? t : t * 1000;
  if (ms > marketsim::kMaxCsvMs) return std::nullopt;
  return marketsim::CsvRow{ms, price};
}

std::optional<size_t> columnNumber(std::string_view text) {
  auto n = marketsim::ParseUnsigned(text);
  if (!n || *n == 0 || *n > marketsim::kMaxCsvLine) return std::nullopt;
  return static_cast<size_t>(*n - 1);
}

}  // namespace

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

Result<std::unique_ptr<CsvSource>> CsvSource::Open(const std::string& path,
                                                   std::optional<CsvColumns> columns) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  return std::unique_ptr<CsvSource>(new CsvSource(path, f, std::move(columns)));
}

CsvSource::CsvSource(std::string path, std::FILE* file, std::optional<CsvColumns> columns)
    : path_(std::move(path)),
      file_(file),
      reader_(file, marketsim::kMaxCsvLine),
      requested_(std::move(columns)) {}

CsvSource::~CsvSource() { std::fclose(file_); }

Result<bool> CsvSource::chooseColumns(const std::vector<std::string_view>& fields) {
  if (requested_) {
    bool named = false;
    auto pick = [&](const std::string& want) -> Result<size_t> {
      if (auto n = columnNumber(want)) return *n;
      named = true;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (ToLower(fields[i]) == ToLower(want)) return i;
      }
      return Fail(Errorf("no column %s in the header", marketsim::QuoteLine(want)));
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

Result<std::string_view> CsvSource::rowOf(std::string_view line) {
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

bool CsvSource::isItsOwnRow(std::string_view line) const {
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

Result<size_t> CsvSource::Read(std::span<Tick> out) {
  size_t n = 0;
  while (n < out.size()) {
    std::string_view line;
    auto more = reader_.Next(line);
    if (!more) return Fail(Errorf("read %s: %s", path_, more.error().message()));
    if (!*more) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fail = [&](const Error& why) {
      return Fail(Errorf("%s line %d: %s: %s", path_, reader_.number(), why.message(),
                         marketsim::QuoteLine(line)));
    };
    // Once the header is behind, a row in the plain two-column form is read at once; only its
    // order is left to check, against the row before whichever way that one was read.
    if (plain_ok_ && line.size() <= marketsim::kMaxCsvLine) {
      if (auto row = plainRow(line)) {
        if (last_ms_ && row->at_ms < *last_ms_) {
          return fail(Error("timestamp earlier than the row before"));
        }
        last_ms_ = row->at_ms;
        any_line_ = any_row_ = true;
        out[n++] = Tick{row->at_ms * 1'000'000, row->price};
        continue;
      }
    }
    std::string_view trimmed = Trim(line);
    if (line.size() <= marketsim::kMaxCsvLine && (trimmed.empty() || trimmed.front() == '#')) {
      continue;
    }
    any_line_ = true;
    std::string_view text = line;
    if (line.size() <= marketsim::kMaxCsvLine) {
      if (!chosen_) {
        chosen_ = true;
        auto header = chooseColumns(split(trimmed));
        if (!header) return fail(header.error());
        if (*header) {
          // The header is used up here; the first row after it is a row, not a second header.
          (void)lines_.Take("time,price");
          plain_ok_ = rowsInFirstTwo();
          continue;
        }
      }
      // A line without quotes or blanks is already in the form the rows are read in, as rowOf
      // would find after splitting it: most lines of a long file, read without a split each.
      if (isItsOwnRow(trimmed)) {
        text = trimmed;
      } else {
        auto row = rowOf(trimmed);
        if (!row) return fail(row.error());
        text = *row;
      }
    }
    auto row = lines_.Take(text);
    if (!row) return fail(row.error());
    // Past the first line the general rules take no header; their order check sees only the
    // rows they read, so the check against a row read at once is made here.
    plain_ok_ = rowsInFirstTwo();
    if (!*row) continue;
    if (last_ms_ && (*row)->at_ms < *last_ms_) {
      return fail(Error("timestamp earlier than the row before"));
    }
    last_ms_ = (*row)->at_ms;
    any_row_ = true;
    out[n++] = Tick{(*row)->at_ms * 1'000'000, (*row)->price};
  }
  if (n == 0 && !out.empty() && !any_row_) {
    if (!any_line_) return Fail(Errorf("%s is empty", path_));
    return Fail(Errorf("%s has no price rows", path_));
  }
  return n;
}

}  // namespace morva::backtest
