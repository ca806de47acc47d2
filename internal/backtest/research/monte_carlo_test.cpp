/*
 * Checks percentiles, the two path makers and RunMonteCarlo on inputs small enough to work out by
 * hand, then on a day of prices where only agreement between runs can be tested. The expected
 * percentiles, fan values and bootstrap paths are exact figures, not tolerances, apart from the
 * measured volatility of a walk. Hand-written path makers stand in for the random ones where a
 * test needs known equity.
 */
#include "internal/backtest/research/monte_carlo.h"

#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "internal/series/test_support.h"

namespace morva::backtest {
namespace {

constexpr int64_t kMinute = 60 * series::kSec;

TEST(MonteCarlo, PercentilesInterpolateBetweenRanks) {
  struct Case {
    std::vector<double> values;
    double p;
    double want;
  };
  // The rank is h = (n - 1) * p / 100. For {4, 3, 2, 1} at 5 that is 0.15, so the sorted values
  // give 1 + 0.15 * (2 - 1) = 1.15. A single value, or p = 100, has no upper neighbour and returns
  // the last value.
  const Case cases[] = {
      {{1, 2, 3, 4}, 50, 2.5},  {{4, 3, 2, 1}, 5, 1.15},   {{1, 2, 3, 4}, 95, 3.85},
      {{10, 0}, 25, 2.5},       {{7}, 5, 7},               {{7}, 95, 7},
      {{1, 2, 3, 4, 5}, 75, 4}, {{1, 2, 3, 4, 5}, 0, 1},   {{1, 2, 3, 4, 5}, 100, 5},
  };
  for (const auto& c : cases) {
    std::vector<double> v = c.values;
    EXPECT_DOUBLE_EQ(Percentile(v, c.p), c.want) << c.p;
  }
  // Five values put the 5th percentile at rank 0.2, 2960 + 0.2 * 10 = 2962, and the 95th at rank
  // 3.8, 2990 + 0.8 * 10 = 2998.
  Percentiles p = PercentilesOf({3000, 2990, 2980, 2970, 2960});
  EXPECT_EQ(p, (Percentiles{2962, 2970, 2980, 2990, 2998}));
}

std::vector<double> prices(const std::vector<series::Tick>& ticks) {
  std::vector<double> out;
  for (const series::Tick& t : ticks) out.push_back(std::round(t.price * 1e6) / 1e6);
  return out;
}

TEST(MonteCarlo, BootstrapPathsAreBlocksOfTheSeriesReturns) {
  // Returns +10 % and -10 %. Blocks of both returns, wrapping round, give either order, and so
  // always end where the series ends; blocks of one return draw each independently.
  const std::vector<series::Tick> ticks = series::MinuteTicks({1000, 1100, 990});
  PathMaker whole = BootstrapPaths(ticks, 2, 7);
  std::set<std::vector<double>> seen;
  for (uint64_t i = 0; i < 40; ++i) {
    std::vector<series::Tick> path;
    whole(i, path);
    ASSERT_EQ(path.size(), 3u);
    for (size_t j = 0; j < 3; ++j) EXPECT_EQ(path[j].at, ticks[j].at);
    seen.insert(prices(path));
  }
  // Start 0 applies 1.1 then 0.9; start 1 applies 0.9, wraps round and applies 1.1.
  EXPECT_EQ(seen, (std::set<std::vector<double>>{{1000, 1100, 990}, {1000, 900, 990}}));

  // Each step now draws its own return, so the same one can come twice: 1.1 * 1.1 ends at 1210 and
  // 0.9 * 0.9 at 810.
  PathMaker single = BootstrapPaths(ticks, 1, 7);
  seen.clear();
  for (uint64_t i = 0; i < 80; ++i) {
    std::vector<series::Tick> path;
    single(i, path);
    seen.insert(prices(path));
  }
  EXPECT_EQ(seen, (std::set<std::vector<double>>{
                      {1000, 1100, 1210}, {1000, 1100, 990}, {1000, 900, 990}, {1000, 900, 810}}));

  // A path is a function of the seed and its index alone; a price outside the sanity range is
  // left out of the returns.
  std::vector<series::Tick> again, other, shifted;
  whole(3, again);
  BootstrapPaths(ticks, 2, 8)(3, other);
  // The bad tick is skipped before it can become the previous price, so the first ratio is still
  // 1100 / 1000 and the same draws pick the same returns.
  std::vector<series::Tick> withBad = {ticks[0], series::Tick{ticks[0].at + series::kSec, -5}, ticks[1], ticks[2]};
  BootstrapPaths(withBad, 2, 7)(3, shifted);
  std::vector<series::Tick> first;
  whole(3, first);
  EXPECT_EQ(prices(again), prices(first));
  EXPECT_EQ(prices(shifted), prices(first));
  EXPECT_NE(PathSeed(7, 3), PathSeed(8, 3));
  EXPECT_NE(PathSeed(7, 3), PathSeed(7, 4));
}

// No slippage or gas, grid levels 2 % apart: the small moves below never trade, so each path's
// value is its 1 ETH at the path's price plus its 1000 USDC.
ReplayOptions quiet() {
  ReplayOptions o;
  o.settings.LevelCount = 4;
  o.settings.SlippageMaxPercent = 0;
  o.settings.GasETH = 0;
  return o;
}

TEST(MonteCarlo, DistributionsLossProbabilityAndTheFan) {
  // Path i: 2000, then down 5i at 30 and 60 minutes, 10i at 90 and 120 minutes.
  MonteCarloInput in;
  in.options = quiet();
  in.paths = 5;
  in.makePath = [](uint64_t i, std::vector<series::Tick>& out) {
    const double d = static_cast<double>(i);
    out = {{series::kT0, 2000},
           {series::kT0 + 30 * kMinute, 2000 - 5 * d},
           {series::kT0 + 60 * kMinute, 2000 - 5 * d},
           {series::kT0 + 90 * kMinute, 2000 - 10 * d},
           {series::kT0 + 120 * kMinute, 2000 - 10 * d}};
  };
  auto r = RunMonteCarlo(in);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->outcomes.size(), 5u);
  EXPECT_EQ(r->outcomes[4].finalValue, 2960);
  EXPECT_EQ(r->startValue, 3000);
  EXPECT_EQ(r->finalValue, (Percentiles{2962, 2970, 2980, 2990, 2998}));
  // Path i falls 10i from its peak of 3000, so the median is path 2's drop of 20.
  EXPECT_DOUBLE_EQ(r->maxDrawdownPercent[2], 20.0 / 3000 * 100);
  EXPECT_EQ(r->roundTrips, (Percentiles{0, 0, 0, 0, 0}));
  EXPECT_DOUBLE_EQ(r->lossProbability, 0.8);  // path 0 ends level, not below
  EXPECT_EQ(r->fanIntervalNanos, 60 * kMinute);
  // The prices at 30 and 90 minutes fall between the hourly fan times and get no point of their
  // own; the last price falls on one and is included.
  EXPECT_EQ(r->fanTimes, (std::vector<int64_t>{series::kT0, series::kT0 + 60 * kMinute, series::kT0 + 120 * kMinute}));
  ASSERT_EQ(r->fan.size(), 3u);
  EXPECT_EQ(r->fan[0], (Percentiles{3000, 3000, 3000, 3000, 3000}));
  // At 60 minutes path i is worth 3000 - 5i, from 2980 to 3000, so the 5th percentile is 2980 +
  // 0.2 * 5 = 2981.
  EXPECT_EQ(r->fan[1], (Percentiles{2981, 2985, 2990, 2995, 2999}));
  EXPECT_EQ(r->fan[2], r->finalValue);
}

TEST(MonteCarlo, TheSameSeedGivesTheSameResultOnAnyNumberOfThreads) {
  // A day of prices a minute apart swinging ±3 %: the grid trades on the resampled paths.
  std::vector<double> day;
  // One swing takes 2π * 60, about 377 minutes, so the day holds nearly four.
  for (int i = 0; i < 1440; ++i) day.push_back(2000 * (1 + 0.03 * std::sin(i / 60.0)));
  const std::vector<series::Tick> ticks = series::MinuteTicks(day);
  MonteCarloInput in;
  in.options = ReplayOptions{};  // the service's slippage and gas
  in.paths = 24;
  in.makePath = BootstrapPaths(ticks, 30, 11);
  std::vector<MonteCarloResult> results;
  for (int jobs : {1, 2, 7}) {
    in.jobs = jobs;
    auto r = RunMonteCarlo(in);
    ASSERT_TRUE(r) << r.error().message();
    results.push_back(std::move(*r));
  }
  for (const MonteCarloResult& r : results) {
    ASSERT_EQ(r.outcomes.size(), 24u);
    for (size_t i = 0; i < 24; ++i) {
      EXPECT_EQ(r.outcomes[i].finalValue, results[0].outcomes[i].finalValue);
      EXPECT_EQ(r.outcomes[i].trades, results[0].outcomes[i].trades);
    }
    EXPECT_EQ(r.finalValue, results[0].finalValue);
    EXPECT_EQ(r.fan, results[0].fan);
  }
  std::set<double> finals;
  for (const PathOutcome& o : results[0].outcomes) finals.insert(o.finalValue);
  // Without differing paths and completed round trips, the equalities above would hold even if the
  // seeds or the trading had no effect.
  EXPECT_GT(finals.size(), 12u);  // the paths differ
  EXPECT_GT(results[0].roundTrips[4], 0);
  // The last price comes 23 h 59 min after the first, so the hourly points run from hour 0 to hour
  // 23.
  EXPECT_EQ(results[0].fanTimes.size(), 24u);
}

TEST(MonteCarlo, WalkPathsAreSeededWalksOfTheStatedVolatility) {
  series::SimOptions walk;
  walk.count = 2001;
  walk.walk.volatility = 0.01;
  PathMaker make = WalkPaths(walk, 5);
  std::vector<series::Tick> a, b, c;
  make(2, a);
  make(2, b);
  make(3, c);
  ASSERT_EQ(a.size(), 2001u);
  EXPECT_EQ(prices(a), prices(b));
  EXPECT_NE(prices(a), prices(c));
  EXPECT_EQ(a[0].price, 2000);
  double sum = 0, sumSq = 0;
  for (size_t i = 1; i < a.size(); ++i) {
    double r = std::log(a[i].price / a[i - 1].price);
    sum += r;
    sumSq += r * r;
  }
  // 2001 prices give 2000 returns. For independent normal returns the standard error of sd is
  // about 0.01 / sqrt(4000) = 0.00016, so the tolerance of 0.001 is some six times that.
  const double n = 2000, sd = std::sqrt(sumSq / n - (sum / n) * (sum / n));
  EXPECT_NEAR(sd, 0.01, 0.001);
}

TEST(MonteCarlo, RefusesNoPathsAndAPathWithoutASanePrice) {
  MonteCarloInput in;
  in.options = quiet();
  in.makePath = [](uint64_t, std::vector<series::Tick>& out) { out = {{series::kT0, -1}}; };
  in.paths = 0;
  // The path count is checked before the maker is called, so a zero count is reported ahead of the
  // bad price.
  EXPECT_EQ(RunMonteCarlo(in).error().message(), "want 1 to 10000 paths, not 0");
  in.paths = 2;
  EXPECT_EQ(RunMonteCarlo(in).error().message(), "path 0 has no price in the sanity range");
}

}  // namespace
}  // namespace morva::backtest
