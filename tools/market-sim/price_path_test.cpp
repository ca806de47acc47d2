#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tools/market-sim/csv_replay.h"
#include "tools/market-sim/random_walk.h"
#include "tools/market-sim/scripted_path.h"

namespace morva::marketsim {
namespace {

using ::testing::DoubleEq;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pointwise;

// A whole minute, so window arithmetic in the tests is exact.
constexpr int64_t kStart = 1'700'000'040'000;
static_assert(kStart % kMinuteMs == 0);

RandomWalkOptions walkOptions(uint64_t seed) {
  RandomWalkOptions o;
  o.seed = seed;
  o.walk.volatility = 0.01;
  o.step_ms = 500;
  o.history = {.days = 1, .daily_volatility = 0.05};
  return o;
}

TEST(RandomWalkPath, SameSeedGivesSamePathHoweverItIsQueried) {
  RandomWalkPath stepwise(walkOptions(42), kStart);
  RandomWalkPath jumping(walkOptions(42), kStart);
  RandomWalkPath other(walkOptions(43), kStart);
  std::vector<double> a, c;
  for (int step = 0; step <= 40; ++step) {
    a.push_back(stepwise.Quote(kStart + step * 500 + 499));
    c.push_back(other.Quote(kStart + step * 500));
  }
  EXPECT_EQ(a.front(), 2000);
  EXPECT_EQ(jumping.Quote(kStart + 40 * 500), a.back());
  EXPECT_NE(a, c);
  EXPECT_EQ(stepwise.Lookback(kStart + 20'000, 1), jumping.Lookback(kStart + 20'000, 1));
  // The walk really moves.
  EXPECT_GT(std::count_if(a.begin() + 1, a.end(), [&](double p) { return p != a.front(); }), 30);
}

// Whoever replays the walk without a clock sees the prices the served path takes.
TEST(WalkSteps, TakesTheStepsOfTheServedPath) {
  RandomWalkOptions o = walkOptions(42);
  RandomWalkPath path(o, kStart);
  series::WalkSteps steps(o.walk, o.seed);
  EXPECT_EQ(steps.price(), path.Quote(kStart));
  for (int step = 1; step <= 40; ++step) {
    ASSERT_EQ(steps.Next(), path.Quote(kStart + step * o.step_ms)) << "step " << step;
  }
}

TEST(RandomWalkPath, DriftWithoutVolatilityCompoundsPerStep) {
  RandomWalkOptions o;
  o.walk.start_price = 1000;
  o.walk.drift = 0.01;
  o.walk.volatility = 0;
  o.step_ms = 250;  // fractional seconds
  o.history.days = 0;
  RandomWalkPath path(o, kStart);
  EXPECT_EQ(path.Quote(kStart - 5000), 1000);  // a clock before the start sees the start
  EXPECT_EQ(path.Quote(kStart + 249), 1000);
  EXPECT_DOUBLE_EQ(path.Quote(kStart + 750), 1000 * std::exp(0.03));
  EXPECT_DOUBLE_EQ(path.Quote(kStart + 999), 1000 * std::exp(0.03));
}

TEST(RandomWalkPath, HistoryLeadsIntoTheLivePathAndIsKeptPerMinute) {
  RandomWalkOptions o;
  o.walk.drift = 0.01;
  o.walk.volatility = 0;
  o.step_ms = kMinuteMs;
  o.history = {.days = 2, .daily_volatility = 0};  // flat at the start price
  RandomWalkPath path(o, kStart);
  std::vector<double> window = path.Lookback(kStart + 3 * kMinuteMs, 1);
  // The last day holds 1440 minutes: 1436 of history and the 4 live ones (start and 3 steps).
  ASSERT_EQ(window.size(), 1440u);
  EXPECT_EQ(window.front(), 2000);
  EXPECT_THAT(std::vector<double>(window.end() - 4, window.end()),
              Pointwise(DoubleEq(), {2000.0, 2000 * std::exp(0.01), 2000 * std::exp(0.02),
                                     2000 * std::exp(0.03)}));

  // A volatile history ends near the start price and does not depend on the live settings.
  RandomWalkOptions a = walkOptions(7), b = walkOptions(7);
  b.walk.volatility = 0.2;
  b.walk.drift = 0.1;
  auto ha = RandomWalkPath(a, kStart).Lookback(kStart, 1);
  auto hb = RandomWalkPath(b, kStart).Lookback(kStart, 1);
  EXPECT_EQ(ha, hb);
  EXPECT_NEAR(ha[ha.size() - 2], 2000, 2000 * 0.01);
  EXPECT_GT(*std::max_element(ha.begin(), ha.end()) - *std::min_element(ha.begin(), ha.end()), 1.0);
}

TEST(PriceSeries, KeepsTheNewestPointsInTimeOrder) {
  PriceSeries series(3);
  for (int i = 1; i <= 5; ++i) series.Record(i * 1000, i);
  series.Record(4500, 99);  // earlier than the last point: ignored
  EXPECT_THAT(series.PricesAfter(0), ElementsAre(3, 4, 5));
  EXPECT_THAT(series.PricesAfter(4000), ElementsAre(5));
  EXPECT_THAT(series.PricesAfter(5000), ElementsAre());
}

TEST(LoadPriceCsv, ReadsTheFileAndNamesIt) {
  auto missing = LoadPriceCsv("/nonexistent/prices.csv");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("/nonexistent/prices.csv"));
}

TEST(CsvReplayPath, ReplaysAtSpeedAndHoldsTheLastRow) {
  const int64_t t0 = 1'700'000'040'000;
  std::vector<CsvRow> rows = {{t0, 2000}, {t0 + 60'000, 2100}, {t0 + 120'000, 1900}};
  // 60 market seconds per wall second: one row per wall second.
  CsvReplayPath path(rows, 60, {.days = 1, .daily_volatility = 0}, 1, kStart);
  EXPECT_EQ(path.Quote(kStart), 2000);
  EXPECT_EQ(path.Quote(kStart + 999), 2000);
  EXPECT_EQ(path.Quote(kStart + 1000), 2100);
  EXPECT_EQ(path.Quote(kStart + 1500), 2100);
  EXPECT_EQ(path.Quote(kStart + 2000), 1900);
  EXPECT_EQ(path.Quote(kStart + 3'600'000), 1900);
  // Market time stopped at the last row, so a day later the window still ends with the file.
  std::vector<double> window = path.Lookback(kStart + 86'400'000, 1);
  ASSERT_EQ(window.size(), 1440u);
  EXPECT_THAT(std::vector<double>(window.end() - 3, window.end()), ElementsAre(2000, 2100, 1900));
}

TEST(ScriptedPath, EachRequestTakesTheNextPriceAndTheLastRepeats) {
  auto script = ParseScript(" 2000, 1950.5,1900 ");
  ASSERT_TRUE(script) << script.error().message();
  ScriptedPath path(*script, {.days = 1, .daily_volatility = 0}, 1, kStart);
  std::vector<double> served;
  // Requests in the same instant each count: a fast test sees every price it scripted.
  for (int i = 0; i < 5; ++i) served.push_back(path.Quote(kStart + (i / 2) * 1000));
  EXPECT_THAT(served, ElementsAre(2000, 1950.5, 1900, 1900, 1900));
  // Looking back takes no price of the script.
  std::vector<double> window = path.Lookback(kStart + 2000, 1);
  EXPECT_EQ(path.Quote(kStart + 2000), 1900);
  ASSERT_EQ(window.size(), 1439u + 5u);
  EXPECT_THAT(std::vector<double>(window.end() - 5, window.end()),
              ElementsAre(2000, 1950.5, 1900, 1900, 1900));

  for (const char* bad : {"", "2000,,1900", "abc", "2000,-5", "0", "1e999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseScript(bad));
  }
}

}  // namespace
}  // namespace morva::marketsim
