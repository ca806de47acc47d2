/*
 * Tests ParseFlags through its results alone: accepted values are read back from SimOptions, and
 * refused ones are matched by error text. No CSV file is needed, because parsing only stores its
 * name.
 */
#include "tools/market-sim/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::marketsim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Port, volatility and history-days are given 0, which their ranges must accept, unlike
// start-price.
TEST(SimFlags, ReadsBothFlagFormsOverDefaults) {
  auto o =
      ParseFlags({"--port=0", "--seed", "99", "--start-price", "2500.5", "--step-interval=0.25",
                  "--drift", "-0.001", "--volatility", "0", "--history-days", "0",
                  "--dune-pending-polls", "2", "--script", "2000,1900", "--webhook-delay", "0.5"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->port, 0);
  EXPECT_EQ(o->seed, 99u);
  EXPECT_EQ(o->start_price, 2500.5);
  EXPECT_EQ(o->step_interval_seconds, 0.25);
  EXPECT_EQ(o->drift, -0.001);
  EXPECT_EQ(o->volatility, 0);
  EXPECT_EQ(o->history_days, 0);
  EXPECT_EQ(o->pending_polls, 2);
  EXPECT_EQ(o->webhook_delay_seconds, 0.5);
  EXPECT_THAT(o->script, ElementsAre(2000, 1900));
  // This flag was not passed; comparing with a fresh SimOptions keeps the check right if the
  // default changes.
  EXPECT_EQ(o->history_volatility, SimOptions{}.history_volatility);

  // Needs a call of its own, since --csv is refused next to --script.
  auto csv = ParseFlags({"--csv", "prices.csv", "--speed", "60"});
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->csv_file, "prices.csv");
  EXPECT_EQ(csv->speed, 60);
  EXPECT_TRUE(ParseFlags({"--help"})->help);
}

TEST(SimFlags, RejectsBadInputWithTheFlagNamed) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Several cases sit just past a limit: 3651 days against 3650, and a seed one above UINT64_MAX.
  // Others use an excluded 0, as for start-price and speed.
  const Case cases[] = {
      {{"--bogus", "1"}, "unknown flag --bogus"},
      {{"--port"}, "flag --port needs a value"},
      {{"--port", "70000"}, "--port: bad value"},
      {{"--port", "-1"}, "--port: bad value"},
      {{"--start-price", "0"}, "--start-price: bad value"},
      {{"--start-price", "12abc"}, "--start-price: bad value"},
      {{"--step-interval", "0"}, "--step-interval: bad value"},
      {{"--volatility", "-0.1"}, "--volatility: bad value"},
      {{"--speed", "0"}, "--speed: bad value"},
      {{"--webhook-delay", "-1"}, "--webhook-delay: bad value"},
      {{"--script", "2000,x"}, "--script: script price 2"},
      {{"--script", "2000,1e13"}, "--script: script price 2 (\"1e13\") is above 1000000000000"},
      {{"--seed", "18446744073709551616"}, "--seed: bad value"},
      {{"--history-days", "3651"}, "--history-days: bad value"},
      {{"--start-price", "1e300"}, "--start-price: bad value"},
      {{"--csv", "a.csv", "--script", "1"}, "cannot be used together"},
      {{"8080"}, "unexpected argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto o = ParseFlags(c.args);
    ASSERT_FALSE(o);
    // A substring is enough, as messages go on to quote the refused value.
    EXPECT_THAT(o.error().message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace morva::marketsim
