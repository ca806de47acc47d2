/*
 * Creates, fills and closes the files a run writes. Open comes first; the caller then writes its
 * lines through `trades` and `equity` and ends with CloseLines, while WriteReport fills and closes
 * the report on its own. A null pointer stands for a file not asked for, and closing it succeeds.
 */
#include "internal/backtest/output/outputs.h"

#include "internal/backtest/output/html_report.h"
#include "internal/backtest/output/research_output.h"

namespace morva::backtest {
namespace {

Result<std::unique_ptr<OutputFile>> open(const std::string& path, const std::string& header) {
  if (path.empty()) return nullptr;
  MORVA_TRY(auto f, OutputFile::Create(path));
  if (!header.empty()) f->Line(header);
  return f;
}

// The pointer stays set after closing, so call this once for a file.
Status close(std::unique_ptr<OutputFile>& f) {
  if (f == nullptr) return Ok();
  return f->Close();
}

}  // namespace

Result<Outputs> Outputs::Open(const OutputPaths& paths, Lines lines) {
  Outputs out;
  if (lines == Lines::kTradesAndEquity) {
    MORVA_TRY(out.trades, open(paths.trades, TradesCsvHeader()));
    MORVA_TRY(out.equity, open(paths.equity, EquityCsvHeader()));
  } else if (lines == Lines::kFan) {
    // The fan takes the equity path; a trades path is ignored here.
    MORVA_TRY(out.equity, open(paths.equity, FanCsvHeader()));
  }
  MORVA_TRY(out.report, open(paths.report, ""));
  return out;
}

Status Outputs::CloseLines() {
  // A failed trades file returns at once and leaves equity to its destructor.
  for (auto* f : {&trades, &equity}) MORVA_RETURN_IF_ERROR(close(*f));
  return Ok();
}

Status Outputs::WriteReport(const json::Value& data) {
  if (report == nullptr) return Ok();
  report->Line(ReportPage(data));
  return close(report);
}

}  // namespace morva::backtest
