/*
 * Turns C++ values into the text parameters of a statement, and reads the text cells of a libpq
 * result back as typed values. The Rows cursor hands out Row handles, and both share ownership of
 * one Impl holding the result, so a copied Row stays readable after its cursor is gone. Typed
 * readers reach their text through cell(), directly or by way of an optional reader, and report
 * NULL or malformed text through cannotRead().
 */
#include "internal/db/row.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "internal/db/pg_result.h"

namespace morva::db {

const Error kNoRows = Error::Sentinel("no rows in result set");
const Error kUnavailable = Error::Sentinel("database unavailable");

Error Unavailable(const Error& why) { return Error::Mark(why, kUnavailable); }

// ---------------------------------------------------------------------------------------------
// Parameters

Param Param::Text(std::string v) {
  Param p;
  p.value_ = std::move(v);
  return p;
}

Param Param::Int(int64_t v) { return Text(std::to_string(v)); }

Param Param::Float(double v) {
  // to_chars would write "nan" and "inf"; these are PostgreSQL's own spellings.
  if (std::isnan(v)) return Text("NaN");
  if (std::isinf(v)) return Text(v > 0 ? "Infinity" : "-Infinity");
  char buf[64];
  // The shortest form of a double needs at most 24 characters, so the buffer cannot run out.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return Text(std::string(buf, end));
}

Param Param::Bool(bool v) { return Text(v ? "true" : "false"); }

Param Param::Timestamp(const Time& v) { return Text(v.RFC3339Nano()); }

// ---------------------------------------------------------------------------------------------
// Rows

struct Row::Impl {
  // `rows` and `cols` read the member `result`, since `r` has been moved from by then; `result`
  // must therefore stay declared first.
  explicit Impl(detail::ResultPtr r)
      : result(std::move(r)), rows(PQntuples(result.get())), cols(PQnfields(result.get())) {}
  detail::ResultPtr result;
  int rows;
  int cols;
};

Row::Row(std::shared_ptr<const Impl> result, int row) : result_(std::move(result)), row_(row) {}

int Row::Columns() const { return result_->cols; }

// A column out of range counts as NULL here, while the readers fail on it.
bool Row::IsNull(int col) const {
  return col < 0 || col >= result_->cols || PQgetisnull(result_->result.get(), row_, col) != 0;
}

// The view points into the result, so it lives only as long as some Row or Rows holds that result.
std::string_view Row::ColumnName(int col) const {
  if (col < 0 || col >= result_->cols) return {};
  return PQfname(result_->result.get(), col);
}

Result<std::optional<std::string_view>> Row::cell(int col) const {
  if (col < 0 || col >= result_->cols) {
    return Fail(Errorf("column %d out of range: the row has %d columns", col, result_->cols));
  }
  // libpq gives an empty string for NULL too, so only this test tells NULL from ''.
  if (PQgetisnull(result_->result.get(), row_, col) != 0) return std::nullopt;
  return std::string_view(PQgetvalue(result_->result.get(), row_, col),
                          static_cast<size_t>(PQgetlength(result_->result.get(), row_, col)));
}

Error Row::cannotRead(int col, std::string_view what, std::optional<std::string_view> text) const {
  std::string value = text ? fmt::format("\"{}\"", *text) : std::string("NULL");
  return Errorf("column %d (%s): cannot read %s as %s", col, std::string(ColumnName(col)), value,
                std::string(what));
}

namespace {

template <class T>
std::optional<T> Number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use: "12abc" yields 12 with `p` at 'a', so
  // the end must be checked as well as the error. Empty and overflowing text set `ec`.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// PostgreSQL sends a boolean as t or f, but as true or false once cast to text.
std::optional<bool> ToBool(std::string_view s) {
  if (s == "t" || s == "true") return true;
  if (s == "f" || s == "false") return false;
  return std::nullopt;
}

}  // namespace

Result<std::optional<int64_t>> Row::OptInt(int col) const {
  MORVA_TRY(auto text, cell(col));
  if (!text) return std::optional<int64_t>();
  auto v = Number<int64_t>(*text);
  if (!v) return Fail(cannotRead(col, "int64", text));
  return v;
}

Result<std::optional<double>> Row::OptFloat(int col) const {
  MORVA_TRY(auto text, cell(col));
  if (!text) return std::optional<double>();
  auto v = Number<double>(*text);
  if (!v) return Fail(cannotRead(col, "float64", text));
  return v;
}

Result<std::optional<std::string>> Row::OptText(int col) const {
  MORVA_TRY(auto text, cell(col));
  if (!text) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*text));
}

Result<std::optional<Time>> Row::OptTimestamp(int col) const {
  MORVA_TRY(auto text, cell(col));
  if (!text) return std::optional<Time>();
  auto t = ParsePostgresTimestamp(*text);
  if (!t) return Fail(cannotRead(col, "time", text));
  return std::optional<Time>(*t);
}

Result<int64_t> Row::Int(int col) const {
  MORVA_TRY(auto v, OptInt(col));
  // Bad text has already returned through MORVA_TRY, so only NULL gets here.
  if (!v) return Fail(cannotRead(col, "int64", std::nullopt));
  return *v;
}

Result<double> Row::Float(int col) const {
  MORVA_TRY(auto v, OptFloat(col));
  if (!v) return Fail(cannotRead(col, "float64", std::nullopt));
  return *v;
}

Result<bool> Row::Bool(int col) const {
  MORVA_TRY(auto text, cell(col));
  if (!text) return Fail(cannotRead(col, "bool", std::nullopt));
  auto v = ToBool(*text);
  if (!v) return Fail(cannotRead(col, "bool", text));
  return *v;
}

Result<std::string> Row::Text(int col) const {
  MORVA_TRY(auto v, OptText(col));
  if (!v) return Fail(cannotRead(col, "text", std::nullopt));
  return std::move(*v);
}

Result<Time> Row::Timestamp(int col) const {
  MORVA_TRY(auto v, OptTimestamp(col));
  if (!v) return Fail(cannotRead(col, "time", std::nullopt));
  return *v;
}

Result<std::string> Row::Date(int col) const {
  MORVA_TRY(auto text, cell(col));
  if (!text) return Fail(cannotRead(col, "date", std::nullopt));
  // The parse only validates; the caller gets the server's text unchanged.
  if (!ParseDate(*text)) return Fail(cannotRead(col, "date", text));
  return std::string(*text);
}

Rows::Rows(std::shared_ptr<const Row::Impl> result) : result_(std::move(result)) {}

bool Rows::Next() {
  if (next_ >= result_->rows) {
    current_.reset();
    return false;
  }
  // Overwrites the row in place, so a reference from row() then shows the new row; copy the Row to
  // keep it.
  current_.emplace(result_, next_++);
  return true;
}

// Valid only after Next() has returned true; before the first call and past the end there is no
// current row.
const Row& Rows::row() const { return *current_; }

int64_t Rows::Size() const { return result_->rows; }

// Rows after the first are ignored.
Result<Row> FirstRowOf(Result<Rows> rows) {
  if (!rows) return Fail(rows.error());
  if (!rows->Next()) return Fail(kNoRows);
  return rows->row();
}

Result<Rows> detail::RowsOf(ResultPtr r) {
  ExecStatusType status = PQresultStatus(r.get());
  // A command that returns no rows is a success with zero rows, which FirstRowOf turns into
  // kNoRows. A null result has a fatal status in libpq, so it fails here.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return Fail(ResultError(r.get()));
  return Rows(std::make_shared<const Row::Impl>(std::move(r)));
}

}  // namespace morva::db
