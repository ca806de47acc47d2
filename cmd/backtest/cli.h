// The command line of morva-backtest, read into plain options. Nothing is opened or loaded here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/backtest/csv_source.h"
#include "cmd/backtest/db_source.h"
#include "cmd/backtest/replay.h"
#include "cmd/backtest/settings.h"
#include "cmd/backtest/sweep.h"

namespace morva::backtest {

inline constexpr uint64_t kDefaultSeed = 1;

struct Options {
  enum class Input { kCsv, kDb, kSim };
  Input input = Input::kSim;
  std::string csvPath;
  std::optional<CsvColumns> columns;  // none: a header or the two-column form says
  int64_t simCount = 0;
  std::optional<DayRange> days;
  uint64_t seed = kDefaultSeed;
  Overrides overrides;
  SrMode sr = SrMode::kNone;
  bool json = false;
  std::string tradesCsv;
  std::string equityCsv;
  std::vector<SweepAxis> sweep;
  std::string sweepCsv;
  int jobs = 0;  // 0: every core
  bool help = false;
};

// The options of `args` (without the program name), or the one line that says what is wrong.
Result<Options> ParseArgs(const std::vector<std::string>& args);

std::string Usage();

}  // namespace morva::backtest
