// What a statement takes and gives back, for the blocking pool and the loop connections alike:
// positional parameters as text or NULL, and rows read by column position. A result is read whole
// before its connection is used again, so rows are plain values that any thread may read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/timeutil.h"

namespace morva::db {

// The error of a single-row read that finds nothing: "no rows in result set".
extern const Error kNoRows;

// In the chain of every error of a query that failed because the database could not be reached
// or its connection broke, never of a statement the server answered with an error. Such texts
// name hosts, ports and users: a client is told this one's message, "database unavailable".
extern const Error kUnavailable;
// `why` marked as kUnavailable, its text unchanged.
Error Unavailable(const Error& why);

// One positional parameter: its text form, or NULL.
class Param {
 public:
  static Param Null() { return Param(); }
  static Param Text(std::string v);
  static Param Int(int64_t v);
  // Shortest text that reads back the same double.
  static Param Float(double v);
  static Param Bool(bool v);
  // RFC 3339 with nanoseconds and the value's offset.
  static Param Timestamp(const Time& v);

  // Absent optionals become NULL.
  static Param OptFloat(const std::optional<double>& v) { return v ? Float(*v) : Null(); }
  static Param OptInt(const std::optional<int64_t>& v) { return v ? Int(*v) : Null(); }
  static Param OptText(const std::optional<std::string>& v) { return v ? Text(*v) : Null(); }
  static Param OptTimestamp(const std::optional<Time>& v) { return v ? Timestamp(*v) : Null(); }

  bool is_null() const { return !value_.has_value(); }
  const std::string& text() const { return *value_; }

 private:
  Param() = default;
  std::optional<std::string> value_;
};

using Params = std::vector<Param>;

// One row of a result. Readers take the column position (0-based). A non-optional reader fails
// on NULL or on text that is not of its type; the optional readers give nullopt for NULL.
class Row {
 public:
  int Columns() const;
  bool IsNull(int col) const;
  std::string_view ColumnName(int col) const;

  Result<int64_t> Int(int col) const;
  Result<double> Float(int col) const;
  Result<bool> Bool(int col) const;
  Result<std::string> Text(int col) const;
  // timestamptz text (the session runs in UTC).
  Result<Time> Timestamp(int col) const;
  // A date column rendered as "YYYY-MM-DD".
  Result<std::string> Date(int col) const;

  Result<std::optional<int64_t>> OptInt(int col) const;
  Result<std::optional<double>> OptFloat(int col) const;
  Result<std::optional<std::string>> OptText(int col) const;
  Result<std::optional<Time>> OptTimestamp(int col) const;

  struct Impl;
  Row(std::shared_ptr<const Impl> result, int row);

 private:
  // The cell's text, nullopt for NULL; fails for a column out of range.
  Result<std::optional<std::string_view>> cell(int col) const;
  Error cannotRead(int col, std::string_view what, std::optional<std::string_view> text) const;
  std::shared_ptr<const Impl> result_;
  int row_;
};

// A cursor over the rows of one result: `while (rows.Next()) { use(rows.row()); }`. The result
// is complete when the cursor exists, so walking it cannot fail.
class Rows {
 public:
  bool Next();
  const Row& row() const;
  // Test support: how many rows the result holds.
  int64_t Size() const;

  explicit Rows(std::shared_ptr<const Row::Impl> result);

 private:
  std::shared_ptr<const Row::Impl> result_;
  int next_ = 0;
  std::optional<Row> current_;
};

// Every row, or the first one (kNoRows when there is none): the two shapes most reads take.
inline Result<Rows> AllRows(Result<Rows> rows) { return rows; }
Result<Row> FirstRowOf(Result<Rows> rows);

}  // namespace morva::db
