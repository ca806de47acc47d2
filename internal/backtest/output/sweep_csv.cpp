/*
 * Writes a sweep's results as CSV text, reads them back and ranks them. A row's swept values,
 * joined as text, are the key that matches it to a combination; the text after its rank field is
 * the body, which ranking copies unchanged. Rows are appended through SweepCsvAppender, then
 * ReadSweepCsv parses them, AddRows drops repeats, RankRows sorts, and RankedCsv with ReplaceFile
 * puts the numbered result in place. The byte count from ReadSweepCsv tells Reopen where an
 * interrupted file may go on.
 */
#include "internal/backtest/output/sweep_csv.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <unistd.h>

#include "internal/backtest/output/report.h"
#include "internal/backtest/settings/settings.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/number.h"

namespace morva::backtest {
namespace {

// The columns after the swept settings.
constexpr const char* kFigureColumns =
    "final_value,pnl_percent,pnl_vs_hodl_percent,trades,refused,recenterings,"
    "max_drawdown_percent,final_eth,final_usdc,cagr_percent,max_drawdown_hours,sharpe,"
    "sortino,volatility_percent,round_trips,round_trip_mean_profit_usd,"
    "round_trip_win_percent,outside_grid_percent,gas_paid_usd,slippage_paid_usd,"
    "trades_per_day,refused_insufficient_usdc,refused_insufficient_eth,refused_other";

// A figure for a CSV field; an empty field when it cannot be computed.
std::string csvFigure(const std::optional<double>& v) {
  return v ? json::FormatNumber(*v) : std::string();
}

// Splits at each comma with no quoting: "a,,b" gives three fields, the middle one empty. The views
// point into `line`, whose text must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = line.find(',');
    out.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    line.remove_prefix(comma + 1);
  }
}

// `choices` holds, per swept column, the values of a setting with choices (empty for a number).
Result<SweepRow> parseRow(std::string_view line, size_t want,
                          const std::vector<std::string_view>& choices) {
  const size_t swept = choices.size();
  std::vector<std::string_view> f = fields(line);
  // Checked first because the indexing below relies on it: with two swept columns, f[1] and f[2]
  // are settings and f[3] is the final value.
  if (f.size() != want) return Fail(Errorf("%d fields, the header has %d", f.size(), want));
  SweepRow row;
  for (size_t k = 0; k < swept; ++k) {
    row.key += (k == 0 ? "" : ",") + std::string(f[1 + k]);
    if (!choices[k].empty()) {
      bool known = false;
      for (std::string_view c : fields(choices[k])) known = known || c == f[1 + k];
      if (!known) return Fail(Errorf("setting %s is not one of %s", f[1 + k], choices[k]));
      row.settings.emplace_back(std::string(f[1 + k]));
      continue;
    }
    std::optional<double> v = ParseNumber(f[1 + k]);
    if (!v) return Fail(Errorf("setting %s is not a number", f[1 + k]));
    row.settings.emplace_back(*v);
  }
  std::optional<double> final = ParseNumber(f[1 + swept]);
  if (!final) return Fail(Errorf("final value %s is not a number", f[1 + swept]));
  row.finalValue = *final;
  // The body begins after the first comma, so rows starting ",8,0.25,1000" and "3,8,0.25,1000" get
  // the same body and differ only in `ranked`.
  row.body = std::string(line.substr(f[0].size() + 1));
  row.ranked = !f[0].empty();
  return row;
}

}  // namespace

// The axes must come in the order in which a combination's values iterate, as SweepCsvLine writes
// the values without their names.
std::string SweepCsvHeader(const std::vector<SweepAxis>& axes) {
  std::string h = "rank";
  for (const auto& a : axes) h += "," + a.key;
  return h + "," + kFigureColumns;
}

// Joins the texts as they stand, so 0.5 and 0.50 are different keys. parseRow joins a row's fields
// the same way, which makes the two comparable.
std::string SweepRowKey(const Overrides& swept) {
  std::string key;
  for (const auto& kv : swept) key += (key.empty() ? "" : ",") + kv.second;
  return key;
}

std::string SweepCsvLine(std::optional<size_t> rank, const Overrides& swept, const Summary& s) {
  json::Value j = SummaryJSON(s);
  std::string line = rank ? std::to_string(*rank) : std::string();
  for (const auto& kv : swept) line += "," + kv.second;
  // The nine figures here and the fifteen below must keep the order and number of kFigureColumns.
  // A wrong count is refused on reading, but two swapped figures would go unnoticed.
  line += Sprintf(",%s,%s,%s,%d,%d,%d,%s,%s,%s", json::FormatNumber(s.finalValue),
                  json::FormatNumber(j["pnlPercent"].get<double>()),
                  json::FormatNumber(j["pnlVsHodlPercent"].get<double>()), s.trades, s.refused,
                  s.recenterings, json::FormatNumber(s.maxDrawdownPercent),
                  json::FormatNumber(s.finalETH), json::FormatNumber(s.finalUSDC));
  const Figures& f = s.figures;
  line += Sprintf(",%s,%s,%s,%s,%s,%d,%s,%s,%s,%s,%s,%s,%d,%d,%d", csvFigure(f.cagrPercent),
                  json::FormatNumber(f.maxDrawdownHours), csvFigure(f.sharpe),
                  csvFigure(f.sortino), csvFigure(f.volatilityPercent), f.roundTrips,
                  csvFigure(f.roundTripMeanProfitUSD), csvFigure(f.roundTripWinPercent),
                  json::FormatNumber(f.outsideGridPercent), json::FormatNumber(f.gasPaidUSD),
                  json::FormatNumber(f.slippagePaidUSD), csvFigure(f.tradesPerDay),
                  f.refusedInsufficientUSDC, f.refusedInsufficientETH, f.refusedOther);
  return line;
}

Result<SweepCsvContent> ReadSweepCsv(const std::string& path) {
  // Binary mode keeps offsets in `text` equal to offsets in the file, which wholeBytes relies on.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (in.bad()) return Fail(Errorf("read %s: %s", path, std::strerror(errno)));

  SweepCsvContent c;
  size_t newline = text.find('\n');
  if (newline == std::string::npos) return Fail(Errorf("%s: no header line", path));
  c.header = text.substr(0, newline);
  const size_t want = fields(c.header).size();
  const size_t figures = fields(kFigureColumns).size();
  if (!c.header.starts_with("rank,") || !c.header.ends_with(kFigureColumns) ||
      want < 1 + figures) {
    return Fail(Errorf("%s: not a sweep CSV (its header is %s)", path, c.header));
  }
  std::vector<std::string_view> choices;
  const std::vector<std::string_view> names = fields(c.header);
  // A header of 27 fields less 24 figures leaves k at 1 and 2, the swept columns after rank. A
  // name FindSetting does not know is read as a number.
  for (size_t k = 1; k < want - figures; ++k) {
    const SettingKey* key = FindSetting(names[k]);
    choices.push_back(key != nullptr ? key->choices : std::string_view());
  }
  size_t at = newline + 1;
  c.wholeBytes = at;
  for (int64_t line = 2;; ++line) {
    newline = text.find('\n', at);
    if (newline == std::string::npos) break;  // nothing left, or a row torn before its end
    auto row = parseRow(std::string_view(text).substr(at, newline - at), want, choices);
    if (!row) return Fail(Error::Wrap(Sprintf("%s line %d", path, line), row.error()));
    c.rows.push_back(std::move(*row));
    at = newline + 1;
    c.wholeBytes = at;
  }
  return c;
}

Status AddRows(std::vector<SweepRow>& rows, std::vector<SweepRow> more, const std::string& from) {
  std::unordered_map<std::string, size_t> seen;
  for (size_t i = 0; i < rows.size(); ++i) seen.emplace(rows[i].key, i);
  for (SweepRow& r : more) {
    // rows.size() is the position a new row is about to take. Its key enters `seen` at once, so
    // repeats within `more` are found too.
    auto [it, fresh] = seen.emplace(r.key, rows.size());
    if (fresh) {
      rows.push_back(std::move(r));
    } else if (rows[it->second].body != r.body) {
      return Fail(Errorf("%s: combination %s is there twice with different figures (%s, %s); "
                         "the files are not of one sweep",
                         from, r.key, rows[it->second].body, r.body));
    }
  }
  return Ok();
}

void RankRows(std::vector<SweepRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const SweepRow& a, const SweepRow& b) {
    if (a.finalValue != b.finalValue) return a.finalValue > b.finalValue;
    // Numbers compare by value: at equal final values 9 levels come before 10, though as text "10"
    // sorts first. std::sort may reorder equal rows, so the settings must decide ties.
    return a.settings < b.settings;
  });
}

std::string RankedCsv(const std::string& header, const std::vector<SweepRow>& rows) {
  std::string out = header + "\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    // The body carries no rank, so numbering rows that were ranked before replaces their old
    // numbers.
    out += std::to_string(i + 1) + "," + rows[i].body + "\n";
  }
  return out;
}

Status ReplaceFile(const std::string& path, const std::string& text) {
  // The temporary file sits in the same directory because rename replaces a file in one step only
  // within a file system.
  const std::string temp = path + ".ranking";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return Fail(Errorf("create %s: %s", temp, std::strerror(errno)));
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // `ok` stands last so that each step runs even after a failure, above all fclose, which releases
  // the file. fsync precedes the rename, so the name does not move to data still unwritten.
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(::fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    Error e = Errorf("write %s: %s", path, std::strerror(errno));
    std::remove(temp.c_str());
    return Fail(e);
  }
  return Ok();
}

Result<SweepCsvAppender> SweepCsvAppender::Create(const std::string& path,
                                                  const std::string& header) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Fail(Errorf("create %s: %s", path, std::strerror(errno)));
  SweepCsvAppender a(path, f);
  MORVA_RETURN_IF_ERROR(a.Line(header));
  return a;
}

// `wholeBytes` must be what ReadSweepCsv gave for this file, as truncate pads with zero bytes if
// it is larger. Cutting first makes the next row start right after the last newline.
Result<SweepCsvAppender> SweepCsvAppender::Reopen(const std::string& path, uint64_t wholeBytes) {
  if (::truncate(path.c_str(), static_cast<off_t>(wholeBytes)) != 0) {
    return Fail(Errorf("cut the torn last row of %s: %s", path, std::strerror(errno)));
  }
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  return SweepCsvAppender(path, f);
}

SweepCsvAppender::SweepCsvAppender(SweepCsvAppender&& other) noexcept
    : path_(std::move(other.path_)), f_(std::exchange(other.f_, nullptr)) {}

// Closes without reporting an error; a caller that must know of a failed close calls Close itself.
SweepCsvAppender::~SweepCsvAppender() {
  if (f_ != nullptr) std::fclose(f_);
}

Status SweepCsvAppender::Line(const std::string& line) {
  // One write of the whole line, so a kill cuts at most this line, which a resume drops.
  std::string whole = line + "\n";
  if (std::fwrite(whole.data(), 1, whole.size(), f_) != whole.size() || std::fflush(f_) != 0) {
    return Fail(Errorf("write %s: %s", path_, std::strerror(errno)));
  }
  return Ok();
}

// Clears f_ first, since fclose ends the stream even when it fails and the destructor must not
// close it again. No Line or second Close may follow.
Status SweepCsvAppender::Close() {
  int rc = std::fclose(std::exchange(f_, nullptr));
  if (rc != 0) return Fail(Errorf("write %s: %s", path_, std::strerror(errno)));
  return Ok();
}

}  // namespace morva::backtest
