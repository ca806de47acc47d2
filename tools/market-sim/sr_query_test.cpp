/*
 * Checks the row builder against figures that can be worked out by hand, and the query readers
 * against full service queries and short fragments. Rows are mostly compared as encoded JSON, so
 * column names, their order and the number format are checked along with the values.
 */
#include "tools/market-sim/sr_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace morva::marketsim {
namespace {

using ::testing::HasSubstr;

// The two query texts the trading service submits.
constexpr const char* kPercentileQuery =
    "\n\t\t\tSELECT"
    "\n\t\t\t\tapprox_percentile(price, 0.05) as support,"
    "\n\t\t\t\tapprox_percentile(price, 0.95) as resistance,"
    "\n\t\t\t\tapprox_percentile(price, 0.50) as midpoint,"
    "\n\t\t\t\tAVG(price) as avg_price,"
    "\n\t\t\t\tMIN(price) as absolute_low,"
    "\n\t\t\t\tMAX(price) as absolute_high"
    "\n\t\t\tFROM prices.usd"
    "\n\t\t\tWHERE symbol = 'WETH'"
    "\n\t\t\t\tAND blockchain = 'ethereum'"
    "\n\t\t\t\tAND minute > now() - interval '7' day"
    "\n\t\t";
constexpr const char* kSimpleQuery =
    "\n\t\tSELECT"
    "\n\t\t\tMIN(price) as support,"
    "\n\t\t\tMAX(price) as resistance,"
    "\n\t\t\t(MIN(price) + MAX(price)) / 2 as midpoint,"
    "\n\t\t\tAVG(price) as avg_price"
    "\n\t\tFROM prices.usd"
    "\n\t\tWHERE symbol = 'WETH'"
    "\n\t\t\tAND blockchain = 'ethereum'"
    "\n\t\t\tAND minute > now() - interval '14' day"
    "\n\t";

// 1, 2, ..., 100 in a shuffled order: the figures are known and the order must not matter.
std::vector<double> oneToHundred() {
  std::vector<double> prices(100);
  std::iota(prices.begin(), prices.end(), 1.0);
  // The fixed seed makes the shuffle repeatable from run to run.
  std::shuffle(prices.begin(), prices.end(), std::mt19937(5));
  return prices;
}

// The numbers 1 to 100 sum to 5050; two extra 76s give 5202 over 102 prices, an average of 51. The
// midpoint stays (1 + 100) / 2 = 50.5, so a mix-up of the two would show.
TEST(SrRows, SimpleMethodTakesLowestHighestTheirMeanAndTheAverage) {
  std::vector<double> prices = oneToHundred();
  prices.insert(prices.end(), {76, 76});  // moves the average but not the range
  json::Value rows = SrRows(strategy::SrMethod::kSimple, prices);
  EXPECT_EQ(json::Encode(rows),
            R"([{"support":1,"resistance":100,"midpoint":50.5,"avg_price":51}])");
}

// A rank counts from zero in the sorted prices, and its fraction is the share of the way to the
// next price. Rank 4.95 lies between the values 5 and 6, giving 5.95.
TEST(SrRows, PercentileMethodInterpolatesBetweenRanks) {
  json::Value rows = SrRows(strategy::SrMethod::kPercentile, oneToHundred());
  ASSERT_EQ(rows.size(), 1u);
  const json::Value& row = rows[0];
  // Ranks p*(n-1): 4.95, 94.05 and 49.5 of the values 1..100.
  EXPECT_DOUBLE_EQ(row["support"].get<double>(), 5.95);
  EXPECT_DOUBLE_EQ(row["resistance"].get<double>(), 95.05);
  EXPECT_DOUBLE_EQ(row["midpoint"].get<double>(), 50.5);
  EXPECT_DOUBLE_EQ(row["avg_price"].get<double>(), 50.5);
  EXPECT_EQ(row["absolute_low"], 1.0);
  EXPECT_EQ(row["absolute_high"], 100.0);
  // Looking a column up by name says nothing about its place, so the key order is checked
  // separately.
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"support", "resistance", "midpoint", "avg_price",
                                            "absolute_low", "absolute_high"}));

  // With one price n-1 is 0, so every percentile has rank 0 and returns that price, with no
  // neighbour to interpolate towards.
  EXPECT_EQ(json::Encode(SrRows(strategy::SrMethod::kPercentile, {2500})),
            R"([{"support":2500,"resistance":2500,"midpoint":2500,"avg_price":2500,)"
            R"("absolute_low":2500,"absolute_high":2500}])");
  EXPECT_EQ(json::Encode(SrRows(strategy::SrMethod::kSimple, {})), "[]");
}

TEST(SrQueryReading, FindsMethodAndLookBackOfTheServiceQueries) {
  EXPECT_EQ(MethodOfQuery(kPercentileQuery), strategy::SrMethod::kPercentile);
  EXPECT_EQ(MethodOfQuery(kSimpleQuery), strategy::SrMethod::kSimple);
  EXPECT_EQ(LookbackDaysOfQuery(kPercentileQuery).value(), 7);
  EXPECT_EQ(LookbackDaysOfQuery(kSimpleQuery).value(), 14);
  EXPECT_EQ(LookbackDaysOfQuery("WHERE minute > now() - INTERVAL '30' DAY").value(), 30);
  // Zero days is a valid look-back, distinct from a query that has none.
  EXPECT_EQ(LookbackDaysOfQuery("interval '0' day").value(), 0);
  // The hour interval is passed over, and the second is accepted with blanks inside its quotes and
  // a plural unit.
  EXPECT_EQ(LookbackDaysOfQuery("interval '2' hour AND x > interval ' 3 ' days").value(), 3);

  // In turn: no interval at all, a sign where a digit must come, no digits, a unit that runs on
  // into a longer word, and a number too large for 64 bits. Both failure messages contain
  // "look-back", so one check covers them.
  for (const char* bad : {"SELECT 1", "interval '-3' day", "interval 'x' day", "interval '5' dayx",
                          "interval '99999999999999999999' day"}) {
    SCOPED_TRACE(bad);
    auto days = LookbackDaysOfQuery(bad);
    ASSERT_FALSE(days);
    EXPECT_THAT(days.error().message(), HasSubstr("look-back"));
  }
}

}  // namespace
}  // namespace morva::marketsim
