#include "internal/backtest/replay/replay.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "internal/engine/valuation.h"

namespace morva::backtest {
namespace {

constexpr int64_t kSecondNanos = 1'000'000'000;
constexpr int64_t kMinuteNanos = 60 * kSecondNanos;
constexpr int64_t kHourNanos = 60 * kMinuteNanos;
constexpr int64_t kDayNanos = 24 * kHourNanos;

// The trading day of `at` as a count of days: a trading day begins at 17:00 UTC, as the
// service's (repository::TradingDay) does.
int64_t tradingDayOf(int64_t at) {
  const int64_t shifted = at - 17 * kHourNanos;
  return shifted / kDayNanos - (shifted % kDayNanos < 0 ? 1 : 0);
}

// Any positive centre: the settings alone decide whether a grid can be built.
constexpr double kProbeCentre = 2000;

}  // namespace

Replay::Replay(const ReplayOptions& options)
    : options_(options), engine_(options.settings, engine::State{}), random_(options.slippageSeed) {
  if (options_.settings.EnforceLimitsOnPaper) {
    options_.stepEveryPrice = true;
    s_.limits.emplace();
  }
}

// A grid built around `centre` when the series is at `price`, as the service builds one: through
// the core's step (the replay only rebuilds at sane prices).
Status Replay::rebuild(int64_t at, double price, double centre, bool keepBase) {
  engine::SRLevels sr;
  sr.Midpoint = centre;
  engine::Stepped s = engine_.Step(
      engine::Observation{Time::FromUnixNanos(at), price, engine::Rebuild{sr, keepBase}}, random_);
  if (const auto* failed = std::get_if<engine::NotRebuilt>(&s.Effect)) return Fail(failed->Why);
  MORVA_RETURN_IF_ERROR(engine_.Take(s));
  still_.reset();
  if (s.rebuilt() && onGrid_) onGrid_(at, engine_.state().Grid);
  return Ok();
}

Result<Replay> Replay::Create(const ReplayOptions& options, TradeSink onTrade,
                              EquitySink onEquity) {
  Replay r(options);
  MORVA_RETURN_IF_ERROR(r.rebuild(0, kProbeCentre, kProbeCentre, true));
  MORVA_RETURN_IF_ERROR(r.engine_.Restore(engine::State{}));
  r.onTrade_ = std::move(onTrade);
  r.onEquity_ = std::move(onEquity);
  return r;
}

Status Replay::Feed(std::span<const series::Tick> ticks) {
  for (size_t i = 0; i < ticks.size(); ++i) {
    if (started_ && !options_.stepEveryPrice) {
      const size_t quiet = quietRun(ticks.subspan(i));
      passQuiet(ticks.subspan(i, quiet));
      i += quiet;
      if (i == ticks.size()) break;
    }
    const series::Tick& t = ticks[i];
    ++s_.prices;
    if (!started_) {
      if (!engine::IsSanePrice(t.price)) {
        ++s_.rejected;
        continue;
      }
      MORVA_RETURN_IF_ERROR(start(t));
      continue;
    }
    MORVA_RETURN_IF_ERROR(step(t));
  }
  return Ok();
}

Status Replay::start(const series::Tick& t) {
  engine::State state;
  if (options_.settings.PaperTrading) {
    state.Holdings = engine::Wallet::Fresh(options_.initialETH, options_.initialUSDC,
                                         Time::FromUnixNanos(t.at));
  }
  MORVA_RETURN_IF_ERROR(engine_.Restore(std::move(state)));
  MORVA_RETURN_IF_ERROR(rebuild(t.at, t.price, t.price, true));
  started_ = true;
  s_.firstAt = t.at;
  s_.firstPrice = t.price;
  s_.startValue = engine::ValueAt(startBalances(), t.price);
  if (options_.sr != SrMode::kNone) {
    recenterer_.emplace(options_.sr == SrMode::kPercentile ? strategy::SrMethod::kPercentile
                                                           : strategy::SrMethod::kSimple,
                        options_.lookbackDays, t.at);
  }
  track(t);
  return Ok();
}

Status Replay::step(const series::Tick& t) {
  if (t.at < cooldownUntil_) {
    ++s_.cooldownSkipped;
  } else {
    ++s_.checks;
    engine::Observation obs{Time::FromUnixNanos(t.at), t.price};
    if (s_.limits) keepLimits(t, obs);
    // The service's check: a price outside the sanity range leaves it on the last accepted one.
    const engine::Stepped s = engine_.Step(obs, random_);
    if (s.Verdict != engine::PriceVerdict::kAccepted) ++s_.rejected;
    MORVA_RETURN_IF_ERROR(engine_.Take(s));
    if (const engine::Fill* f = s.fill()) {
      still_.reset();
      figures_.Trade(*f);
      if (onTrade_) onTrade_(*f);
      if (options_.cooldownSeconds > 0) cooldownUntil_ = afterCooldown(t.at);
      if (s_.limits) {
        ++tradesToday_;
        s_.limits->mostTradesInADay = std::max(s_.limits->mostTradesInADay, tradesToday_);
      }
    } else if (const auto* refused = std::get_if<engine::Refused>(&s.Effect)) {
      ++s_.refused;
      figures_.Refused(refused->Reason);
      if (s_.limits) {
        if (refused->Reason == engine::RefusalReason::kDailyTradeLimit) {
          ++s_.limits->refusedDailyTrades;
        }
        if (refused->Reason == engine::RefusalReason::kPositionLimit) ++s_.limits->refusedPosition;
        if (refused->Reason == engine::RefusalReason::kGasReserve) ++s_.limits->refusedGasReserve;
      }
    }
  }
  if (engine::IsSanePrice(t.price)) track(t);
  return Ok();
}

// The live bot's limits before a check: the day's trades for the daily limit, and a stop-loss or
// take-profit (valued against the starting balances at the first price) ending the trading.
void Replay::keepLimits(const series::Tick& t, engine::Observation& obs) {
  if (const int64_t day = tradingDayOf(t.at); day != tradingDay_) {
    tradingDay_ = day;
    tradesToday_ = 0;
  }
  obs.TradesToday = tradesToday_;
  if (!stopped_) {
    const double price =
        engine::IsSanePrice(t.price) ? t.price : engine_.state().LastETHPrice;
    if (auto stop = engine_.LimitStop(price, s_.firstPrice)) {
      stopped_ = true;
      s_.limits->stop = stop->Reason;
      s_.limits->stoppedAt = t.at;
    }
  }
  obs.MayTrade = !stopped_;
}

const engine::StillBand& Replay::still() const {
  if (!still_) still_ = engine_.Still();
  return *still_;
}

// A stretch ends where a price could trade, be rejected or be refused otherwise than the stretch's
// refusals, where the cooldown ends (or
// begins again: the series' time may go back), and where anything but the running figures would
// see the price: an equity sample, a support/resistance analysis. (The figure tracker takes every
// price of a stretch as stepping gives it, its samples included.)
size_t Replay::quietRun(std::span<const series::Tick> ticks) const {
  engine::TimeWindow windows[engine::kMaxWindows];
  size_t n = 0;
  const bool cooling = ticks.front().at < cooldownUntil_;
  windows[n++] = cooling ? engine::Before(cooldownUntil_) : engine::From(cooldownUntil_);
  if (onEquity_) {
    windows[n++] = lastSample_
                       ? engine::TimeWindow{*lastSample_, static_cast<uint64_t>(kMinuteNanos)}
                       : engine::TimeWindow{0, 0};
  }
  if (recenterer_) windows[n++] = engine::Before(recenterer_->nextAnalysisAt());
  // In a cooldown no check is made, and the band is the sane range alone: what the value curve
  // takes.
  const engine::QuietBand band =
      cooling ? engine::SaneBand() : still().Whole();
  engine::Series series{&ticks.front().price, &ticks.front().at, sizeof(series::Tick) / sizeof(double),
                        ticks.size()};
  return engine::NextTrigger(series, band, std::span(windows, n));
}

// What step() does to each price of a quiet stretch: counted as a check (or as skipped in a
// cooldown) and taken into the value curve, in the same order and with the same arithmetic, so
// every figure comes out to the bit as stepping gives it.
// The refusals of a stretch are counted as the checks would count them one by one, each with
// its draw of the slippage when the refusal makes one.
void Replay::passQuiet(std::span<const series::Tick> run) {
  if (run.empty()) return;
  const auto n = static_cast<int64_t>(run.size());
  s_.prices += n;
  const bool cooling = run.front().at < cooldownUntil_;
  if (cooling) {
    s_.cooldownSkipped += n;
  } else {
    s_.checks += n;
    engine_.PassQuiet(n, run.back().price);
  }
  const engine::State& st = engine_.state();
  const double eth = st.Holdings ? st.Holdings->ETHBalance : options_.initialETH;
  const double usdc = st.Holdings ? st.Holdings->USDCBalance : options_.initialUSDC;
  // Outside a grid's levels is outside no grid at all.
  const bool grid = !st.Grid.empty();
  figures_.Prices(run, eth, usdc, grid ? st.Grid.front().Price : -INFINITY,
                  grid ? st.Grid.back().Price : INFINITY, drawdown_);
  // Before the next analysis: the window takes the price, nothing more.
  if (recenterer_) {
    for (const series::Tick& t : run) recenterer_->Observe(t.at, t.price, st);
  }
  // In a cooldown nothing is checked, so nothing is refused.
  const engine::StillBand& band = still();
  const bool buysRefused = band.low.bound != band.quiet.low;
  const bool sellsRefused = band.high.bound != band.quiet.high;
  if (!cooling && (buysRefused || sellsRefused)) {
    int64_t buys = 0, sells = 0;
    for (const series::Tick& t : run) {
      buys += t.price <= band.quiet.low;
      sells += t.price >= band.quiet.high;
    }
    if (buys > 0) refuse(band.low, buys);
    if (sells > 0) refuse(band.high, sells);
  }
  s_.lastAt = run.back().at;
  s_.lastPrice = run.back().price;
}

void Replay::refuse(const engine::RefusedSpan& span, int64_t checks) {
  s_.refused += checks;
  figures_.Refused(span.reason, checks);
  if (span.draws) random_.Discard(static_cast<uint64_t>(checks));
}

// A cooldown that would end past the last instant an int64 holds ends there: the rest of the
// series lies inside it.
int64_t Replay::afterCooldown(int64_t at) const {
  int64_t span = 0, until = 0;
  if (__builtin_mul_overflow(options_.cooldownSeconds, kSecondNanos, &span) ||
      __builtin_add_overflow(at, span, &until)) {
    return INT64_MAX;
  }
  return until;
}


// The value curve, the equity samples and the re-centring see every sane price of the series:
// the market moves during a cooldown too.
void Replay::track(const series::Tick& t) {
  s_.lastAt = t.at;
  s_.lastPrice = t.price;
  const engine::State& st = engine_.state();
  const engine::BalSnap now =
      st.Holdings ? engine::BalSnap{st.Holdings->ETHBalance, st.Holdings->USDCBalance} : startBalances();
  const double value = engine::ValueAt(now, t.price);
  drawdown_.Take(value);
  const bool grid = !st.Grid.empty();
  figures_.Price(t.at, t.price, value, grid ? st.Grid.front().Price : t.price,
                 grid ? st.Grid.back().Price : t.price);
  // Unsigned: the series never goes back, and its span can exceed INT64_MAX.
  const bool sampleDue =
      !lastSample_ || static_cast<uint64_t>(t.at) - static_cast<uint64_t>(*lastSample_) >=
                          static_cast<uint64_t>(kMinuteNanos);
  if (onEquity_ && sampleDue) {
    lastSample_ = t.at;
    onEquity_(EquityPoint{t.at, t.price, now.ETH, now.USDC, value,
                          engine::ValueAt(startBalances(), t.price)});
  }
  if (recenterer_) {
    if (auto centre = recenterer_->Observe(t.at, t.price, st)) {
      // Valid settings always build a grid around a positive centre.
      if (rebuild(t.at, t.price, *centre, false)) ++s_.recenterings;
    }
  }
}

Summary Replay::Finish() const {
  Summary s = s_;
  s.maxDrawdownUSD = drawdown_.maxUSD;
  s.maxDrawdownPercent = drawdown_.MaxPercent();
  const engine::State& st = engine_.state();
  s.trades = st.TradesExecuted;
  s.analyses = recenterer_ ? recenterer_->analyses() : 0;
  engine::Report r = engine_.Figures(s.lastPrice, Time::FromUnixNanos(s.lastAt));
  if (r.Paper) {
    s.buys = r.Paper->BuyTrades;
    s.sells = r.Paper->SellTrades;
    s.finalETH = r.Paper->CurrentETH;
    s.finalUSDC = r.Paper->CurrentUSDC;
    s.finalValue = r.Paper->CurrentValueUSD;
    s.hodlValue = r.Paper->HodlValueUSD;
    s.gasETH = r.Paper->TotalGasSpent;
    s.gasUSD = r.Paper->GasSpentUSD;
  } else {
    s.finalETH = options_.initialETH;
    s.finalUSDC = options_.initialUSDC;
    s.finalValue = s.hodlValue = engine::ValueAt(startBalances(), s.lastPrice);
  }
  s.figures = figures_.Finish(s.startValue, s.finalValue, s.trades);
  return s;
}

}  // namespace morva::backtest
