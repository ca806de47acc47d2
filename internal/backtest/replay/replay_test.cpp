#include "internal/backtest/replay/replay.h"

#include <array>
#include <cmath>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "internal/backtest/output/report.h"
#include "internal/backtest/replay/recenter.h"
#include "internal/backtest/replay/replay_test_support.h"
#include "internal/backtest/research/sweep.h"
#include "internal/series/sim_source.h"
#include "internal/series/test_support.h"

namespace morva::backtest {
namespace {

struct Recorded {
  std::vector<engine::Fill> trades;
  std::vector<EquityPoint> equity;
};

Summary replay(const ReplayOptions& o, const std::vector<series::Tick>& ticks, Recorded* rec = nullptr) {
  Replay::TradeSink onTrade;
  Replay::EquitySink onEquity;
  if (rec != nullptr) {
    onTrade = [rec](const engine::Fill& f) { rec->trades.push_back(f); };
    onEquity = [rec](const EquityPoint& p) { rec->equity.push_back(p); };
  }
  auto r = Replay::Create(o, onTrade, onEquity);
  EXPECT_TRUE(r) << r.error().message();
  series::FixedSource src(ticks);
  std::vector<Replay> one;
  one.push_back(std::move(*r));
  auto st = RunAll(src, one, 1);
  EXPECT_TRUE(st) << st.error().message();
  return one.front().Finish();
}

TEST(Replay, TradesTheCrossedLevelsWithExactAmounts) {
  // 2000 centres the grid; 1955 buys level 1; 2045 sells level 2 and re-arms level 1.
  Recorded rec;
  Summary s = replay(FourLevels(), series::MinuteTicks({2000, 2000, 1955, 2045, 2045}), &rec);
  const double buyLevel = 2000 / 1.02, sellLevel = 2000 * 1.02;
  const double buyQty = 100 / buyLevel, sellQty = 100 / sellLevel;
  ASSERT_EQ(rec.trades.size(), 2u);
  EXPECT_EQ(rec.trades[0].Record.GridLevel, 1);
  EXPECT_EQ(rec.trades[0].Record.Direction, engine::Side::kBuy);
  EXPECT_DOUBLE_EQ(rec.trades[0].Record.TriggerPrice, buyLevel);
  EXPECT_EQ(rec.trades[0].Record.ExecutionPrice, 1955);
  EXPECT_DOUBLE_EQ(rec.trades[0].Record.ETHAmount, buyQty);
  EXPECT_DOUBLE_EQ(rec.trades[0].Record.USDCAmount, buyQty * 1955);
  EXPECT_EQ(rec.trades[1].Record.GridLevel, 2);
  EXPECT_EQ(rec.trades[1].Record.Direction, engine::Side::kSell);
  EXPECT_EQ(rec.trades[1].At.UnixNanos(), series::kT0 + 3 * 60 * series::kSec);

  EXPECT_EQ(s.prices, 5);
  EXPECT_EQ(s.checks, 4);
  EXPECT_EQ(s.trades, 2);
  EXPECT_EQ(s.buys, 1);
  EXPECT_EQ(s.sells, 1);
  EXPECT_EQ(s.refused, 0);
  EXPECT_DOUBLE_EQ(s.finalETH, 1 + buyQty - sellQty - 0.01);
  EXPECT_DOUBLE_EQ(s.finalUSDC, 1000 - buyQty * 1955 + sellQty * 2045);
  EXPECT_EQ(s.finalETH, rec.trades[1].Record.BalanceAfter.ETH);
  EXPECT_EQ(s.startValue, 3000);
  EXPECT_EQ(s.hodlValue, 2045 + 1000);
  EXPECT_DOUBLE_EQ(s.finalValue, s.finalETH * 2045 + s.finalUSDC);
  EXPECT_DOUBLE_EQ(s.gasETH, 0.01);
  // The low point is the buy at 1955: the wallet then held 1 + buyQty - 0.005 ETH.
  double low = (1 + buyQty - 0.005) * 1955 + 1000 - buyQty * 1955;
  EXPECT_NEAR(s.maxDrawdownUSD, 3000 - low, 1e-9);
}

TEST(Replay, NoCheckDuringTheCooldownAndAnInsanePriceIsNeverTraded) {
  ReplayOptions o = FourLevels();
  o.cooldownSeconds = 60;
  // 50 is a broken feed. The buy of level 1 at 1955 starts a minute of cooldown; the first price
  // at or after its end is the next check, and buys level 0.
  std::vector<series::Tick> ticks = {
      {series::kT0 - 10 * series::kSec, 50},       // before the first sane price: not the centre
      {series::kT0, 2000},                 // centre
      {series::kT0 + 10 * series::kSec, 50},       // rejected check
      {series::kT0 + 20 * series::kSec, 1955},     // buys level 1, cooldown until series::kT0 + 80 s
      {series::kT0 + 30 * series::kSec, 1900},     // skipped
      {series::kT0 + 79 * series::kSec, 1900},     // skipped
      {series::kT0 + 80 * series::kSec, 1900},     // checked: buys level 0
  };
  Recorded rec;
  Summary s = replay(o, ticks, &rec);
  EXPECT_EQ(s.prices, 7);
  EXPECT_EQ(s.firstPrice, 2000);
  EXPECT_EQ(s.rejected, 2);
  EXPECT_EQ(s.cooldownSkipped, 2);
  EXPECT_EQ(s.checks, 3);
  ASSERT_EQ(rec.trades.size(), 2u);
  EXPECT_EQ(rec.trades[1].Record.GridLevel, 0);
  EXPECT_EQ(rec.trades[1].At.UnixNanos(), series::kT0 + 80 * series::kSec);

  // Without the cooldown, the price at 30 s buys level 0 at once (and re-arms level 1, which
  // the price at 79 s buys again).
  rec = {};
  o.cooldownSeconds = 0;
  s = replay(o, ticks, &rec);
  ASSERT_EQ(rec.trades.size(), 3u);
  EXPECT_EQ(rec.trades[1].At.UnixNanos(), series::kT0 + 30 * series::kSec);
}

TEST(Replay, ACooldownPastTheLastRepresentableInstantCoversTheRestOfTheSeries) {
  ReplayOptions o = FourLevels();
  o.cooldownSeconds = 365 * 86400;  // the most the settings allow
  const int64_t end = INT64_MAX - series::kSec;  // 2262-04-11: the cooldown's end would wrap
  Summary s =
      replay(o, {{end - 2 * series::kSec, 2000}, {end - series::kSec, 1955}, {end, 1900}, {end + series::kSec / 2, 1800}});
  EXPECT_EQ(s.trades, 1);
  EXPECT_EQ(s.cooldownSkipped, 2);
}

TEST(Replay, ASeriesSpanningMoreThanAnInt64OfNanosecondsIsSampledAndReported) {
  const int64_t from = -9'000'000'000'000'000'000, to = 9'000'000'000'000'000'000;
  Recorded rec;
  Summary s = replay(FourLevels(), {{from, 2000}, {to, 2000}}, &rec);
  ASSERT_EQ(rec.equity.size(), 2u);
  EXPECT_EQ(rec.equity[1].at, to);
  EXPECT_EQ(SummaryJSON(s)["hours"], 5'000'000);
}

TEST(Replay, AnInsanePriceLeavesTheCheckOnTheLastAcceptedPrice) {
  // 1900 crosses both buy levels at once and buys the first, level 0; the check on the broken
  // price then takes 1900 again and buys level 1 there.
  Recorded rec;
  Summary s = replay(FourLevels(), series::MinuteTicks({2000, 1900, 100000.5}), &rec);
  EXPECT_EQ(s.rejected, 1);
  ASSERT_EQ(rec.trades.size(), 2u);
  EXPECT_EQ(rec.trades[0].Record.GridLevel, 0);
  EXPECT_EQ(rec.trades[1].Record.GridLevel, 1);
  EXPECT_EQ(rec.trades[1].Record.ExecutionPrice, 1900);
  EXPECT_EQ(s.lastPrice, 1900);
}

TEST(Replay, ARefusedTradeIsCountedOnEveryCheckThatTriggersIt) {
  ReplayOptions o = FourLevels();
  o.initialUSDC = 50;  // less than one level's 100 USDC
  Summary s = replay(o, series::MinuteTicks({2000, 1955, 1950, 1945}));
  EXPECT_EQ(s.trades, 0);
  EXPECT_EQ(s.refused, 3);
}

// With the limits kept, MAX_DAILY_TRADES caps the trades of each trading day (from 17:00 UTC);
// without --enforce-limits the same settings change nothing.
TEST(ReplayLimits, MaxDailyTradesCapsTheTradesOfEachTradingDay) {
  const int64_t kMin = 60 * series::kSec;
  // 2024-01-15T17:00:00Z, a trading day's first instant; then every 10 minutes the price swings
  // across the inner buy and sell, each swing a trade when free.
  const int64_t start = 1705338000 * series::kSec;
  const int64_t day = 24 * 60 * kMin;
  std::vector<series::Tick> ticks{{start, 2000}};
  for (int i = 1; i <= 10; ++i) ticks.push_back({start + i * 10 * kMin, i % 2 ? 1955.0 : 2045.0});
  // The next day: a buy and a sale, then a buy two minutes before the third day begins (refused:
  // the day has its two) and one two minutes after it (traded: a new day).
  ticks.push_back({start + day + 10 * kMin, 1955});
  ticks.push_back({start + day + 20 * kMin, 2045});
  ticks.push_back({start + 2 * day - 2 * kMin, 1955});
  ticks.push_back({start + 2 * day + 2 * kMin, 1955});

  ReplayOptions o = FourLevels();
  o.settings.LiveLimits.MaxDailyTrades = 2;
  Recorded free;
  EXPECT_EQ(replay(o, ticks, &free).trades, 13);
  EXPECT_FALSE(replay(o, ticks).limits);

  o.settings.EnforceLimitsOnPaper = true;
  Recorded capped;
  const Summary s = replay(o, ticks, &capped);
  std::map<std::string, int> perDay;
  for (const engine::Fill& f : capped.trades) ++perDay[f.At.Add(-std::chrono::hours(17)).UTC().Date()];
  EXPECT_EQ(perDay, (std::map<std::string, int>{{"2024-01-15", 2}, {"2024-01-16", 2},
                                                {"2024-01-17", 1}}));
  EXPECT_EQ(s.trades, 5);
  ASSERT_TRUE(s.limits);
  EXPECT_EQ(s.limits->mostTradesInADay, 2);
  // The four later buys of the first day (its sales find nothing armed) and the one at 16:58.
  EXPECT_EQ(s.limits->refusedDailyTrades, 5);
  EXPECT_EQ(s.refused, 5);
  EXPECT_FALSE(s.limits->stop);
  // The figures say what the limits did only when kept.
  EXPECT_NE(SummaryText(s).find("Limits refused:   5 over the daily trades"), std::string::npos)
      << SummaryText(s);
  EXPECT_EQ(SummaryText(replay(FourLevels(), ticks)).find("Limits"), std::string::npos);
}

// A stop-loss reached (the starting balances valued at the first price) ends the trading: later
// crossings trade nothing, and the summary says when and why.
TEST(ReplayLimits, AStopLossEndsTheTradingForTheRestOfTheSeries) {
  ReplayOptions o = FourLevels();
  o.settings.EnforceLimitsOnPaper = true;
  o.settings.LiveLimits.StopLossPercent = 10;
  const auto ticks = series::MinuteTicks({2000, 1955, 1500, 2045, 1955, 2045});
  const Summary s = replay(o, ticks);
  EXPECT_EQ(s.trades, 1);  // the buy at 1955, before the fall
  ASSERT_TRUE(s.limits && s.limits->stop);
  EXPECT_NE(s.limits->stop->find("stop-loss reached"), std::string::npos) << *s.limits->stop;
  EXPECT_EQ(s.limits->stoppedAt, ticks[2].at);
  // Off: the fall buys the lower level too, and the swings after it trade.
  o.settings.LiveLimits.StopLossPercent = 0;
  EXPECT_EQ(replay(o, ticks).trades, 5);
}

TEST(Replay, EquityIsSampledAtMostOncePerMinuteOfSeriesTime) {
  std::vector<series::Tick> ticks;
  for (int i = 0; i <= 300; ++i) ticks.push_back({series::kT0 + i * 10 * series::kSec, 2000.0 + i % 7});
  Recorded rec;
  replay(FourLevels(), ticks, &rec);
  ASSERT_EQ(rec.equity.size(), 51u);  // 3000 s of series time
  for (size_t i = 1; i < rec.equity.size(); ++i) {
    EXPECT_GE(rec.equity[i].at - rec.equity[i - 1].at, 60 * series::kSec);
  }
  EXPECT_EQ(rec.equity[0].value, 3000);
  EXPECT_EQ(rec.equity[0].hodl, 3000);
}

TEST(Replay, OneSeedRepeatsExactlyAndAnotherDiffers) {
  ReplayOptions o;  // the service's defaults: 10 levels, 2 %, up to 0.5 % slippage
  auto run = [&](uint64_t seed) {
    o.slippageSeed = seed;
    series::SimOptions sim;
    sim.count = 50'000;
    sim.seed = 7;
    series::SimSource src(sim);
    std::vector<std::string> lines;
    auto r = Replay::Create(o, [&](const engine::Fill& f) { lines.push_back(TradeCsvLine(f)); });
    std::vector<Replay> one;
    one.push_back(std::move(*r));
    EXPECT_TRUE(RunAll(src, one, 1));
    return lines;
  };
  auto a = run(1), b = run(1), c = run(2);
  ASSERT_GT(a.size(), 10u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

// ---- re-centring in series time ----

constexpr int64_t kHour = 3600 * series::kSec;

engine::State wideGrid(double centre, double lastPrice) {
  engine::Settings s;
  s.LevelCount = 4;
  s.SpacingPercent = 10;
  engine::Engine e(s, engine::State{});
  engine::SeededRandom random(1);
  EXPECT_TRUE(
      e.Commit(*e.Preview(e.Step(engine::Observation{Time{}, centre, engine::Rebuild{}}, random))));
  engine::State st = e.state();
  st.LastETHPrice = lastPrice;
  return st;
}

TEST(Recenterer, AnalysesOncePerHourAndRebuildsByTheServiceRules) {
  Recenterer r(strategy::SrMethod::kSimple, 1, series::kT0);
  engine::State inside = wideGrid(2050, 2050);
  // At the start the window holds one price: no range, no analysis.
  EXPECT_EQ(r.Observe(series::kT0, 2000, inside), std::nullopt);
  EXPECT_EQ(r.Observe(series::kT0 + kHour / 2, 2100, inside), std::nullopt);  // not due
  EXPECT_EQ(r.analyses(), 0);
  // The first analysis is always significant.
  EXPECT_EQ(r.Observe(series::kT0 + kHour, 2050, inside), 2050.0);
  EXPECT_EQ(r.analyses(), 1);
  // Same midpoint an hour later, price inside, no side exhausted: stable.
  EXPECT_EQ(r.Observe(series::kT0 + 2 * kHour + 5 * series::kSec, 2060, inside), std::nullopt);
  EXPECT_EQ(r.analyses(), 2);
  // A day later the first hour has left the window: 2060 and 2200, midpoint 2130 (+3.9 %).
  EXPECT_EQ(r.Observe(series::kT0 + 26 * kHour, 2200, inside), std::nullopt);
  EXPECT_EQ(r.analyses(), 3);
  // Then 2060 leaves too: 2200 and 2300, midpoint 2250 (+5.6 % against 2130).
  EXPECT_EQ(r.Observe(series::kT0 + 27 * kHour + 3 * kHour / 4, 2300, inside), 2250.0);
}

TEST(Recenterer, ASeriesFromTheFirstToTheLastRepresentableInstantNeverWraps) {
  // The look-back reaches before INT64_MIN and the next hour lies past INT64_MAX.
  Recenterer r(strategy::SrMethod::kSimple, 100'000, INT64_MIN);
  engine::State inside = wideGrid(2050, 2050);
  EXPECT_EQ(r.Observe(INT64_MIN, 2000, inside), std::nullopt);
  EXPECT_EQ(r.Observe(INT64_MIN + kHour, 2100, inside), 2050.0) << "both prices in the window";
  EXPECT_EQ(r.Observe(INT64_MAX - 2 * kHour, 2200, inside), std::nullopt) << "alone in it";
  EXPECT_EQ(r.Observe(INT64_MAX - kHour, 2300, inside), 2250.0);
  EXPECT_EQ(r.Observe(INT64_MAX, 2400, inside), std::nullopt) << "due, midpoint 2300: stable";
  EXPECT_EQ(r.analyses(), 3);
}

TEST(Recenterer, PriceOutsideTheGridOrOneSideExhaustedRebuildsOnAStableMidpoint) {
  engine::State outside = wideGrid(2050, 3000);
  engine::State buysFilled = wideGrid(2050, 2050);
  for (auto& level : buysFilled.Grid) level.Filled = level.Side == "buy";
  engine::State sellsFilled = wideGrid(2050, 2050);
  for (auto& level : sellsFilled.Grid) level.Filled = level.Side == "sell";
  engine::State inside = wideGrid(2050, 2050);
  struct Case {
    const char* name;
    const engine::State* state;
    bool rebuilds;
  };
  const Case cases[] = {{"inside", &inside, false},
                        {"price outside", &outside, true},
                        {"buys exhausted", &buysFilled, true},
                        {"sells exhausted", &sellsFilled, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recenterer r(strategy::SrMethod::kPercentile, 14, series::kT0);
    r.Observe(series::kT0, 2000, inside);
    ASSERT_EQ(r.Observe(series::kT0 + kHour, 2100, inside), 2050.0);  // first analysis
    auto got = r.Observe(series::kT0 + 2 * kHour, 2050, *c.state);  // median still 2050
    EXPECT_EQ(got.has_value(), c.rebuilds);
  }
}

TEST(Replay, RecentringFollowsARisingMarket) {
  // A steady rise of 20 % over ten hours, one price a minute.
  std::vector<double> prices;
  for (int i = 0; i <= 600; ++i) prices.push_back(2000 * std::pow(1.2, i / 600.0));
  ReplayOptions o = FourLevels();
  Summary still = replay(o, series::MinuteTicks(prices));
  o.sr = SrMode::kSimple;
  o.lookbackDays = 1;
  Summary moving = replay(o, series::MinuteTicks(prices));
  EXPECT_EQ(still.recenterings, 0);
  EXPECT_EQ(still.trades, 3);  // the sells (level 3 re-arms level 2), then the grid is left behind
  EXPECT_GE(moving.recenterings, 3);
  EXPECT_GT(moving.trades, still.trades);
  EXPECT_EQ(moving.analyses, 10);
}

}  // namespace
}  // namespace morva::backtest

namespace morva::backtest {
namespace {

// A replay's whole output as text: the summary's JSON, every trade line, every equity line.
struct Output {
  Summary figures;
  std::string summary;
  std::vector<std::string> trades, equity;
};

// Without the equity lines (as a sweep runs) no sample ends a stretch, and the stretches are long.
Output run(const ReplayOptions& o, const std::vector<series::Tick>& ticks, size_t batch,
           bool equity = true) {
  Output out;
  Replay::EquitySink onEquity;
  if (equity) onEquity = [&](const EquityPoint& p) { out.equity.push_back(EquityCsvLine(p)); };
  auto r = Replay::Create(
      o, [&](const engine::Fill& f) { out.trades.push_back(TradeCsvLine(f)); }, onEquity);
  EXPECT_TRUE(r) << r.error().message();
  series::FixedSource src(ticks, batch);
  std::vector<Replay> one;
  one.push_back(std::move(*r));
  EXPECT_TRUE(RunAll(src, one, 1));
  out.figures = one.front().Finish();
  out.summary = json::Encode(SummaryJSON(out.figures));
  return out;
}

// A seeded walk with the series' rough edges: prices outside the sane range (and NaN), times
// that go back, gaps of hours, long calm stretches.
std::vector<series::Tick> roughSeries(uint64_t seed, int64_t count) {
  series::SimOptions sim;
  sim.count = count;
  sim.seed = seed;
  sim.stepSeconds = 1 + static_cast<int64_t>(seed % 40);
  sim.walk.volatility = 0.0005 + 0.0005 * static_cast<double>(seed % 5);
  series::SimSource src(sim);
  std::vector<series::Tick> ticks(static_cast<size_t>(count));
  EXPECT_TRUE(src.Read(ticks));
  std::mt19937_64 rng(seed);
  int64_t shift = 0;
  for (auto& t : ticks) {
    const uint64_t r = rng() % 1000;
    if (r < 4) t.price = std::array<double, 4>{0, -3, 1e12, NAN}[r];
    if (r == 5) shift -= 90 * series::kSec;              // back in time
    if (r == 6) shift += 5 * 3600 * series::kSec;        // a gap of hours
    t.at += shift;
  }
  return ticks;
}

// Passing quiet stretches at once gives, to the bit, what stepping price by price gives, over
// seeded series and settings that reach every way a stretch ends: trades, refusals for want of
// USDC or ETH and of live trading (passed within a stretch, their slippage draws shown by the
// trades after them), cooldowns, re-centring, rejected prices, batches that split a stretch.
TEST(ReplayJumps, SameOutputAsSteppingEveryPrice) {
  int compared = 0;
  Summary reached;  // the ways a stretch ends that the runs went through
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    ReplayOptions o;
    o.settings.LevelCount = std::array<int, 3>{4, 10, 18}[seed % 3];
    o.settings.SpacingPercent = std::array<double, 4>{0.3, 0.5, 1, 2}[seed % 4];
    o.settings.AmountPerGrid = seed % 5 == 0 ? 700 : 100;  // refusals once the USDC runs out
    o.settings.SlippageMaxPercent = seed % 2 ? 0.5 : 0;
    o.settings.PaperTrading = seed % 11 != 0;
    o.initialETH = seed % 7 == 0 ? 0.02 : 1;  // sells refused for want of ETH
    o.cooldownSeconds = std::array<int64_t, 3>{0, 60, 900}[seed % 3 == 1 ? 1 : (seed / 3) % 3];
    o.sr = std::array<SrMode, 3>{SrMode::kNone, SrMode::kSimple, SrMode::kPercentile}[seed % 3];
    o.lookbackDays = 1;
    o.slippageSeed = seed;
    const auto ticks = roughSeries(seed, 20000);
    ReplayOptions stepping = o;
    stepping.stepEveryPrice = true;
    const Output want = run(stepping, ticks, 20000);
    reached.trades += want.figures.trades;
    reached.refused += want.figures.refused;
    reached.rejected += want.figures.rejected;
    reached.cooldownSkipped += want.figures.cooldownSkipped;
    reached.recenterings += want.figures.recenterings;
    reached.figures.refusedInsufficientETH += want.figures.figures.refusedInsufficientETH;
    reached.figures.refusedInsufficientUSDC += want.figures.figures.refusedInsufficientUSDC;
    reached.figures.refusedOther += want.figures.figures.refusedOther;
    for (size_t batch : {size_t{7}, size_t{4096}}) {
      const Output got = run(o, ticks, batch);
      EXPECT_EQ(got.summary, want.summary) << "seed " << seed;
      EXPECT_EQ(got.trades, want.trades) << "seed " << seed;
      ASSERT_EQ(got.equity, want.equity) << "seed " << seed;
      ++compared;
    }
    const Output unsampled = run(o, ticks, 4096, false);
    EXPECT_EQ(unsampled.summary, want.summary) << "seed " << seed;
    EXPECT_EQ(unsampled.trades, want.trades) << "seed " << seed;
  }
  EXPECT_EQ(compared, 48);
  for (int64_t n : {reached.trades, reached.rejected, reached.cooldownSkipped,
                    reached.recenterings, reached.figures.refusedInsufficientETH,
                    reached.figures.refusedInsufficientUSDC, reached.figures.refusedOther}) {
    EXPECT_GT(n, 0);
  }
}

// The classic grid's promise: between two buys at a level, the level above it sells. Checked on
// every grid of seeded runs (a re-centred grid starts afresh), which also replay to the bit what
// stepping price by price gives; the neighbour rule breaks it on the same paths, buying a level
// again on a bounce.
TEST(ReplayRearm, InClassicModeALevelBuysAgainOnlyAfterTheLevelAboveSold) {
  struct Tally {
    int64_t buys = 0, sells = 0, rebuysWithoutSell = 0;
  };
  auto replayOn = [](ReplayOptions o, const std::vector<series::Tick>& ticks, Tally& tally,
                     std::vector<std::string>* lines) {
    std::vector<bool> waiting;  // per level: bought, and the level above has not sold since
    auto r = Replay::Create(o, [&](const engine::Fill& f) {
      if (lines) lines->push_back(TradeCsvLine(f));
      const size_t level = static_cast<size_t>(f.Triggered.Level);
      if (waiting.size() <= level + 1) waiting.resize(level + 2, false);
      if (f.Triggered.Direction == engine::Side::kBuy) {
        ++tally.buys;
        if (waiting[level]) ++tally.rebuysWithoutSell;
        waiting[level] = true;
      } else {
        ++tally.sells;
        if (level > 0) waiting[level - 1] = false;
      }
    });
    ASSERT_TRUE(r) << r.error().message();
    r->OnGrid([&](int64_t, const strategy::Grid&) { waiting.assign(waiting.size(), false); });
    series::FixedSource src(ticks, 4096);
    std::vector<Replay> one;
    one.push_back(std::move(*r));
    ASSERT_TRUE(RunAll(src, one, 1));
  };

  Tally classic, neighbour;
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    ReplayOptions o;
    o.settings.LevelCount = std::array<int, 3>{4, 10, 18}[seed % 3];
    o.settings.SpacingPercent = std::array<double, 3>{0.3, 0.5, 1}[seed % 3];
    o.sr = std::array<SrMode, 3>{SrMode::kNone, SrMode::kSimple, SrMode::kPercentile}[seed % 3];
    o.lookbackDays = 1;
    o.initialUSDC = 5000;
    o.slippageSeed = seed;
    const auto ticks = roughSeries(seed, 20000);
    o.settings.Rearm = engine::RearmMode::kClassic;
    Tally one;
    std::vector<std::string> jumped, stepped;
    replayOn(o, ticks, one, &jumped);
    ReplayOptions stepping = o;
    stepping.stepEveryPrice = true;
    Tally ignored;
    replayOn(stepping, ticks, ignored, &stepped);
    EXPECT_EQ(jumped, stepped);
    EXPECT_EQ(one.rebuysWithoutSell, 0);
    classic.buys += one.buys;
    classic.sells += one.sells;
    o.settings.Rearm = engine::RearmMode::kNeighbour;
    replayOn(o, ticks, neighbour, nullptr);
  }
  EXPECT_GT(classic.buys, 100);
  EXPECT_GT(classic.sells, 100);
  EXPECT_GT(neighbour.rebuysWithoutSell, 0);
}

}  // namespace
}  // namespace morva::backtest
