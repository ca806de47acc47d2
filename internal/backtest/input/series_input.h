// The series a backtest replays, as its command line names it: a CSV file, the service's
// price_history or the simulator's seeded walk; and its opening.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/platform/error.h"
#include "internal/series/csv_source.h"
#include "internal/series/db/db_source.h"
#include "internal/series/sim_source.h"

namespace morva::backtest {

struct SeriesInput {
  enum class Kind { kCsv, kDb, kSim };
  Kind kind = Kind::kSim;
  std::string csvPath;
  std::optional<series::CsvColumns> columns;  // none: a header or the two-column form says
  bool cache = false;                 // --cache: the prices of --csv from a binary copy
  // --candle-time: what the times of --csv stamp; none: the close (--candle-time close)
  std::optional<series::CandleTime> candleTime;
  int64_t simCount = 0;
  std::optional<series::DayRange> days;
  std::optional<double> volatility;  // of --sim's walk steps; none: the simulator's
};

// The walk of a kSim input drawn from `seed`, its prices PRICE_CHECK_INTERVAL_SECONDS of `cfg`
// apart; an error when that spacing is not positive or the walk would run past the times a
// replay holds.
Result<series::SimOptions> SimOptionsFor(const SeriesInput& in, uint64_t seed,
                                         const config::Config& cfg);

// The series of `in`: the database is the one `cfg` names. The errors of a CSV file or a walk are
// the input's own; those of the database ("connect to the database: ...", "read price_history:
// ...") are not.
Result<std::unique_ptr<series::PriceSource>> OpenSeries(const SeriesInput& in, uint64_t seed,
                                                        const config::Config& cfg);

}  // namespace morva::backtest
