// The command line of morva-backtest, read into plain options. Nothing is opened or loaded here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/backtest/input/series_input.h"
#include "internal/backtest/output/html_report_data.h"
#include "internal/backtest/replay/replay.h"
#include "internal/backtest/research/shard.h"
#include "internal/backtest/research/sweep.h"
#include "internal/backtest/research/walk_forward.h"
#include "internal/backtest/settings/settings.h"

namespace morva::backtest {

inline constexpr uint64_t kDefaultSeed = 1;

struct Options {
  SeriesInput series;
  uint64_t seed = kDefaultSeed;
  Overrides overrides;
  SrMode sr = SrMode::kNone;
  bool enforceLimits = false;  // --enforce-limits: the replay keeps the live bot's limits
  bool json = false;
  std::string tradesCsv;
  std::string equityCsv;
  std::vector<SweepAxis> sweep;
  std::string sweepCsv;
  bool resume = false;         // --resume: keep the rows --sweep-csv already holds
  std::optional<Shard> shard;  // --shard K/N: only the combinations i with i mod N = K
  std::string reportHtml;  // --report: the self-contained HTML page of the run
  std::vector<std::string> args;  // as given, for the report's header
  int jobs = 0;  // 0: every core
  // Walk-forward over the sweep's combinations, when given.
  std::string walkForwardText;
  std::optional<WalkForwardPlan> walkForward;
  std::optional<Objective> objective;  // none: final value
  // Monte Carlo: paths of a bootstrap of the series (--csv, --from-db) or of walks (--sim).
  int64_t monteCarlo = 0;  // 0: none
  std::optional<int64_t> blockLength;
  bool help = false;
};

// The options of `args` (without the program name), or the one line that says what is wrong.
Result<Options> ParseArgs(const std::vector<std::string>& args);

std::string Usage();

// The header of a report of the run `o` describes: "Sweep", the series, the command line.
ReportHeader HeaderFor(const Options& o, std::string title);

// The block length of a Monte Carlo bootstrap when --block-length is not given, in returns.
inline constexpr int64_t kDefaultBlockLength = 60;

}  // namespace morva::backtest
