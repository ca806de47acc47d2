// The files a run writes beside its summary: the trades and equity lines of its replays, or a
// Monte Carlo run's fan in the equity file, and the --report page. Each is opened with its header
// before anything runs, so a path that cannot be written is said at once; none for a path not
// given.
#pragma once

#include <memory>
#include <string>

#include "internal/backtest/output/report.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace morva::backtest {

struct OutputPaths {
  std::string trades;  // empty: none
  std::string equity;
  std::string report;
};

struct Outputs {
  enum class Lines { kNone, kTradesAndEquity, kFan };

  std::unique_ptr<OutputFile> trades, equity, report;

  // The files of `paths` that `lines` writes, and the report. Errors are a file's creation.
  static Result<Outputs> Open(const OutputPaths& paths, Lines lines);

  // The trades and equity files, once every line is in.
  Status CloseLines();

  // The --report page, once its data is known.
  Status WriteReport(const json::Value& data);
};

}  // namespace morva::backtest
