/*
 * Turns the input named on a backtest's command line into an open price source. OpenSeries
 * branches on `kind`; only the simulated branch goes through SimOptionsFor, which checks the
 * settings before a SimSource is built. The database branch connects first and then reads, and
 * each of those two failures gets its own prefix.
 */
#include "internal/backtest/input/series_input.h"

#include "internal/db/connection.h"
#include "internal/platform/format.h"
#include "internal/repository/price.h"
#include "internal/series/price_cache.h"

namespace morva::backtest {

Result<series::SimOptions> SimOptionsFor(const SeriesInput& in, uint64_t seed,
                                         const config::Config& cfg) {
  if (cfg.PriceCheckIntervalSeconds <= 0) {
    return Fail(Error("invalid settings: PRICE_CHECK_INTERVAL_SECONDS must be positive "
                      "(the spacing of a simulated series)"));
  }
  // Comes after the check above, so MaxSimPrices is only asked about a positive spacing.
  if (in.simCount > series::MaxSimPrices(cfg.PriceCheckIntervalSeconds)) {
    return Fail(Errorf("bad --sim %d: prices %d s apart from 2025-01-01 would run past "
                       "2262-04-11; at most %d",
                       in.simCount, cfg.PriceCheckIntervalSeconds,
                       series::MaxSimPrices(cfg.PriceCheckIntervalSeconds)));
  }
  series::SimOptions sim;
  sim.count = in.simCount;
  sim.seed = seed;
  sim.stepSeconds = cfg.PriceCheckIntervalSeconds;
  // When unset, the walk keeps the volatility SimOptions starts with.
  if (in.volatility) sim.walk.volatility = *in.volatility;
  return sim;
}

Result<std::unique_ptr<series::PriceSource>> OpenSeries(const SeriesInput& in, uint64_t seed,
                                                        const config::Config& cfg) {
  switch (in.kind) {
    case SeriesInput::Kind::kCsv:
      return series::OpenCsv(in.csvPath, in.columns, in.cache,
                             in.candleTime.value_or(series::CandleTime::kClose));
    case SeriesInput::Kind::kSim: {
      MORVA_TRY(series::SimOptions sim, SimOptionsFor(in, seed, cfg));
      return std::make_unique<series::SimSource>(sim);
    }
    case SeriesInput::Kind::kDb: {
      auto pool = db::Connect(cfg.DSN());
      if (!pool) return Fail(Error::Wrap("connect to the database", pool.error()));
      auto src = series::DbSource::Open(Context::Background(), repository::NewPriceRepo(*pool),
                                        in.days);
      if (!src) return Fail(Error::Wrap("read price_history", src.error()));
      // A unique_ptr cannot be copied, so it is moved out of the result.
      return std::move(*src);
    }
  }
  // Reached only if `kind` holds none of the three enumerators, since each case returns.
  return Fail(Error("no input"));
}

}  // namespace morva::backtest
