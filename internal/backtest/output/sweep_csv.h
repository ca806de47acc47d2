// The sweep CSV: one row per combination, which its swept settings identify. Rows are appended
// as parts of a sweep finish, unranked, so a sweep killed part-way keeps what it did; once every
// combination is in, the file is rewritten ranked. The files of a sweep's shards rank into the
// file one process would have written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/backtest/replay/replay.h"
#include "internal/backtest/research/overrides.h"
#include "internal/backtest/research/sweep.h"

namespace morva::backtest {

std::string SweepCsvHeader(const std::vector<SweepAxis>& axes);

// One row; the rank field stays empty until the file is ranked.
std::string SweepCsvLine(std::optional<size_t> rank, const Overrides& swept, const Summary& s);

// The swept values of a combination as its rows name them ("6,0.5").
std::string SweepRowKey(const Overrides& swept);

struct SweepRow {
  std::string key;     // the swept values, as SweepRowKey writes them
  // The same for the combination order: numbers as numbers, a choice (GRID_REARM_MODE) as its
  // text, whose alphabetical order is the order a sweep runs its choices in.
  std::vector<std::variant<double, std::string>> settings;
  double finalValue = 0;
  std::string body;    // the row after its rank field
  bool ranked = false; // written by a sweep that had every combination in
};

struct SweepCsvContent {
  std::string header;
  std::vector<SweepRow> rows;
  uint64_t wholeBytes = 0;  // up to the end of the last whole line
};

// The rows of a sweep CSV. A last line without its newline is a row torn by a kill: it is left
// out (and not counted in wholeBytes). Any other malformed line is an error naming it.
Result<SweepCsvContent> ReadSweepCsv(const std::string& path);

// Adds `more` to `rows`: a combination found twice must have the same figures both times.
Status AddRows(std::vector<SweepRow>& rows, std::vector<SweepRow> more, const std::string& from);

// By final value, highest first; ties in combination order (the first axis varying slowest, each
// axis's values increasing), as a sweep in one process ranks them.
void RankRows(std::vector<SweepRow>& rows);

// The header and the rows, numbered in their order.
std::string RankedCsv(const std::string& header, const std::vector<SweepRow>& rows);

// Replaces `path` with `text` at once (a file beside it renamed over it), so a kill leaves the
// old file or the new one, never half of one.
Status ReplaceFile(const std::string& path, const std::string& text);

// Appends lines to a sweep CSV, each flushed to the kernel when written, so a kill -9 loses at
// most the line being written.
class SweepCsvAppender {
 public:
  // A new file holding only `header`.
  static Result<SweepCsvAppender> Create(const std::string& path, const std::string& header);
  // The existing file cut back to `wholeBytes` (dropping a torn last line), open at its end.
  static Result<SweepCsvAppender> Reopen(const std::string& path, uint64_t wholeBytes);
  SweepCsvAppender(SweepCsvAppender&& other) noexcept;
  SweepCsvAppender& operator=(SweepCsvAppender&&) = delete;
  ~SweepCsvAppender();

  Status Line(const std::string& line);
  Status Close();

 private:
  SweepCsvAppender(std::string path, std::FILE* f) : path_(std::move(path)), f_(f) {}
  std::string path_;
  std::FILE* f_;
};

}  // namespace morva::backtest
