/*
 * Checks ParseSweepAxis from both sides: texts that must expand into an exact list of values, and
 * texts that must be refused with a given message. Both tests run a table of cases through the
 * parser in a loop, and the first then adds cases for the text setting and for rounding at the
 * upper bound. Values are compared as strings, so their spelling counts as well as their size.
 */
#include "internal/backtest/settings/sweep_axis.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morva::backtest {
namespace {

TEST(SweepAxis, ValuesFromToByStep) {
  struct Case {
    const char* text;
    std::vector<std::string> values;
  };
  // TO is reached only when a whole number of steps lands on it: 4:9:2 stops at 8 because 10 would
  // pass 9, and 100:100:1 gives the single value 100.
  const Case cases[] = {
      {"GRID_LEVELS=4:10:2", {"4", "6", "8", "10"}},
      {"GRID_SPACING_PERCENT=0.5:1.5:0.25", {"0.5", "0.75", "1", "1.25", "1.5"}},
      // Written with the decimals they were typed with, not binary's 0.30000000000000004.
      {"GRID_SPACING_PERCENT=0.1:0.3:0.1", {"0.1", "0.2", "0.3"}},
      {"GRID_SPACING_PERCENT=0.7:1:0.15", {"0.7", "0.85", "1"}},
      {"PAPER_SLIPPAGE_PERCENT=0:0.0003:0.0001", {"0", "0.0001", "0.0002", "0.0003"}},
      {"AMOUNT_PER_GRID=100:100:1", {"100"}},
      {"GRID_LEVELS=4:9:2", {"4", "6", "8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto axis = ParseSweepAxis(c.text);
    // ASSERT rather than EXPECT, because the next line reads through the result; a failure here
    // ends the whole test, later cases included.
    ASSERT_TRUE(axis) << axis.error().message();
    EXPECT_EQ(axis->values, c.values);
  }
  // The re-arm modes run in the order of their choices, whatever the order written.
  for (const char* text : {"GRID_REARM_MODE=neighbour,classic", "GRID_REARM_MODE=classic,neighbour"}) {
    auto modes = ParseSweepAxis(text);
    ASSERT_TRUE(modes) << modes.error().message();
    EXPECT_EQ(modes->values, (std::vector<std::string>{"classic", "neighbour"}));
  }
  auto one = ParseSweepAxis("GRID_REARM_MODE=neighbour");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->values, std::vector<std::string>{"neighbour"});
  // 1 + 45 * 2.2 rounds past 100, the highest slippage: the last value stays inside the range.
  auto top = ParseSweepAxis("PAPER_SLIPPAGE_PERCENT=1:100:2.2");
  ASSERT_TRUE(top) << top.error().message();
  // 99 / 2.2 is 45 steps, and FROM itself makes 46 values.
  EXPECT_EQ(top->values.size(), 46u);
  EXPECT_EQ(top->values.back(), "100");
}

TEST(SweepAxis, RejectsWhatCannotBeSwept) {
  struct Case {
    const char* text;
    // Only the start of the expected message, so an entry may stop before the full wording.
    const char* message;
  };
  // The order of checks matters too: 0:1e300:1e290 would also exceed 1000000 values, yet the range
  // error must win. 1:1000000:0.5 would give 1999999 values.
  const Case cases[] = {
      {"GRID_LEVELS", "bad --sweep GRID_LEVELS: want KEY=FROM:TO:STEP"},
      {"GRID_LEVELS=4:10", "bad --sweep GRID_LEVELS=4:10: want KEY=FROM:TO:STEP"},
      {"GRID_LEVELS=4:x:2", "bad --sweep GRID_LEVELS=4:x:2: FROM, TO and STEP must be numbers"},
      {"GRID_LEVELS=4:10:0", "bad --sweep GRID_LEVELS=4:10:0: STEP must be positive"},
      {"GRID_LEVELS=10:4:1", "bad --sweep GRID_LEVELS=10:4:1: TO must not be below FROM"},
      {"GRID_LEVELS=4:10:1.5", "bad --sweep GRID_LEVELS=4:10:1.5: GRID_LEVELS takes integers"},
      {"DB_PORT=1:2:1", "bad --sweep DB_PORT=1:2:1: DB_PORT is not a setting a sweep can vary"},
      {"GRID_REARM_MODE=classic,Classic",
       "bad --sweep GRID_REARM_MODE=classic,Classic: want GRID_REARM_MODE=VALUE,VALUE... with "
       "values of classic, neighbour"},
      {"GRID_REARM_MODE=1:2:1", "bad --sweep GRID_REARM_MODE=1:2:1: want GRID_REARM_MODE=VALUE"},
      {"GRID_REARM_MODE=", "bad --sweep GRID_REARM_MODE=: want GRID_REARM_MODE=VALUE"},
      {"GRID_REARM_MODE=classic,classic",
       "bad --sweep GRID_REARM_MODE=classic,classic: classic is named twice"},
      {"MAX_FAILED_TRADES_IN_ROW=1:2:1",
       "bad --sweep MAX_FAILED_TRADES_IN_ROW=1:2:1: MAX_FAILED_TRADES_IN_ROW is not"},
      {"GRID_LEVELS=2:5000:1",
       "bad --sweep GRID_LEVELS=2:5000:1: GRID_LEVELS must be at most 1000"},
      {"POST_TRADE_COOLDOWN_SECONDS=0:1e300:1e290",
       "bad --sweep POST_TRADE_COOLDOWN_SECONDS=0:1e300:1e290: POST_TRADE_COOLDOWN_SECONDS must be "
       "between 0 and 31536000"},
      {"AMOUNT_PER_GRID=1:1000000:0.5", "bad --sweep AMOUNT_PER_GRID=1:1000000:0.5: more than "
                                        "1000000 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto axis = ParseSweepAxis(c.text);
    ASSERT_FALSE(axis);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(axis.error().message().rfind(c.message, 0), 0u) << axis.error().message();
  }
}

}  // namespace
}  // namespace morva::backtest
