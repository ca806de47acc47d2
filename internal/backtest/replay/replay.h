// One configuration replayed over a price series through the trading engine, with in-memory
// state: the first sane price centres the grid, every later price is one price check (sanity
// range, then the engine's decision, applied at once; a price outside the range leaves the check
// on the last accepted price, as in the service), no check happens during the post-trade
// cooldown in series time, and the grid is optionally re-centred on the series' own
// support/resistance. It keeps the running figures of the summary and hands each trade and each
// equity sample (at most one per minute of series time) to the caller.
//
// Not thread-safe; separate replays share nothing and may run on separate threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "internal/backtest/replay/figures.h"
#include "internal/backtest/replay/recenter.h"
#include "internal/engine/engine.h"
#include "internal/engine/random.h"
#include "internal/series/tick.h"

namespace morva::backtest {

enum class SrMode { kNone, kSimple, kPercentile };

struct ReplayOptions {
  engine::Settings settings;
  double initialETH = 1;
  double initialUSDC = 1000;
  int64_t cooldownSeconds = 0;  // zero or less: none
  SrMode sr = SrMode::kNone;
  int64_t lookbackDays = 14;
  uint64_t slippageSeed = 1;
  // Steps through every price instead of passing quiet stretches at once: the same results,
  // slower; kept to check the one against the other.
  bool stepEveryPrice = false;
  // The live limits kept on paper (settings.EnforceLimitsOnPaper, the CLI's --enforce-limits):
  // the trades of each trading day (from 17:00 UTC) counted against MAX_DAILY_TRADES, the
  // position and gas reserve checked at each trade, and a stop-loss or take-profit against the
  // first price ending the trading for the rest of the series. Every price is stepped then: the
  // P&L, and so a stop, moves with prices that trade nothing.
};

// What the limits did in a replay that kept them.
struct LimitFigures {
  int64_t refusedDailyTrades = 0;
  int64_t refusedPosition = 0;
  int64_t refusedGasReserve = 0;
  int64_t mostTradesInADay = 0;
  // A stop-loss or take-profit reached: the line that says so, and when.
  std::optional<std::string> stop;
  int64_t stoppedAt = 0;
};

// A sample of the equity curve.
struct EquityPoint {
  int64_t at = 0;
  double price = 0;
  double eth = 0;
  double usdc = 0;
  double value = 0;
  double hodl = 0;  // the starting balances at this price
};

struct Summary {
  int64_t prices = 0;            // every price of the series
  int64_t checks = 0;            // price checks (every price after the first, outside a cooldown)
  int64_t rejected = 0;          // prices outside the sanity range
  int64_t cooldownSkipped = 0;   // prices that fell inside a post-trade cooldown
  int64_t trades = 0;
  int64_t buys = 0;
  int64_t sells = 0;
  int64_t refused = 0;           // triggered levels whose trade was refused
  int64_t recenterings = 0;
  int64_t analyses = 0;          // support/resistance analyses that gave a usable range
  int64_t firstAt = 0;
  int64_t lastAt = 0;
  double firstPrice = 0;         // the centre of the first grid
  double lastPrice = 0;          // the last sane price, at which the wallet is valued
  double finalETH = 0;
  double finalUSDC = 0;
  double startValue = 0;         // the starting balances at the first price
  double finalValue = 0;
  double hodlValue = 0;          // the starting balances at the last price
  double gasETH = 0;
  double gasUSD = 0;             // at the last price
  double maxDrawdownPercent = 0; // largest fall of the value from an earlier peak
  double maxDrawdownUSD = 0;
  Figures figures;
  std::optional<LimitFigures> limits;  // with the limits kept only
};

class Replay {
 public:
  using TradeSink = std::function<void(const engine::Fill&)>;
  using EquitySink = std::function<void(const EquityPoint&)>;
  // Receives the grid whenever it is built: at the first sane price and at each re-centring.
  using GridSink = std::function<void(int64_t at, const strategy::Grid&)>;

  // Fails when the settings cannot build a grid ("calculate grid: <rule>").
  static Result<Replay> Create(const ReplayOptions& options, TradeSink onTrade = {},
                               EquitySink onEquity = {});

  Status Feed(std::span<const series::Tick> ticks);
  // The figures so far; meaningful once a sane price has been fed (started()).
  Summary Finish() const;
  bool started() const { return started_; }
  void OnGrid(GridSink sink) { onGrid_ = std::move(sink); }

 private:
  explicit Replay(const ReplayOptions& options);
  Status rebuild(int64_t at, double price, double centre, bool keepBase);
  Status start(const series::Tick& t);
  Status step(const series::Tick& t);
  void track(const series::Tick& t);
  void keepLimits(const series::Tick& t, engine::Observation& obs);
  // The prices from the start of `ticks` that change nothing but counts and running figures.
  size_t quietRun(std::span<const series::Tick> ticks) const;
  void passQuiet(std::span<const series::Tick> run);
  void refuse(const engine::RefusedSpan& span, int64_t checks);
  // The engine's still band, made again after each trade or new grid.
  const engine::StillBand& still() const;
  int64_t afterCooldown(int64_t at) const;
  engine::BalSnap startBalances() const { return {options_.initialETH, options_.initialUSDC}; }

  ReplayOptions options_;
  engine::Engine engine_;
  engine::SeededRandom random_;
  std::optional<Recenterer> recenterer_;
  TradeSink onTrade_;
  EquitySink onEquity_;
  GridSink onGrid_;
  bool started_ = false;
  int64_t cooldownUntil_ = INT64_MIN;
  // The limits kept on paper: the trading day counted (days since the epoch's, from 17:00 UTC),
  // its trades, and whether a stop ended the trading.
  int64_t tradingDay_ = INT64_MIN;
  int64_t tradesToday_ = 0;
  bool stopped_ = false;
  std::optional<int64_t> lastSample_;
  Drawdown drawdown_;
  mutable std::optional<engine::StillBand> still_;
  FigureTracker figures_;
  Summary s_;
};

}  // namespace morva::backtest
