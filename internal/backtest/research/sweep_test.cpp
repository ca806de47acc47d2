/*
 * Checks the parts of a sweep that need no price series: the order of the combinations, the cap on
 * their number and the ranking of finished runs. Axes and summaries are built by hand, so no
 * replay runs.
 */
#include "internal/backtest/research/sweep.h"

#include <gtest/gtest.h>

#include "internal/series/test_support.h"

namespace morva::backtest {
namespace {

TEST(Sweep, CombinationsVaryTheLastAxisFastest) {
  SweepAxis a{"GRID_LEVELS", {"4", "6"}}, b{"AMOUNT_PER_GRID", {"50", "100", "150"}};
  auto combos = Combinations({a, b});
  ASSERT_EQ(combos.size(), 6u);
  EXPECT_EQ(combos[0], (Overrides{{"GRID_LEVELS", "4"}, {"AMOUNT_PER_GRID", "50"}}));
  // With three values on the last axis, position 2 is 0 x 3 + 2 and position 5 is 1 x 3 + 2.
  EXPECT_EQ(combos[2], (Overrides{{"GRID_LEVELS", "4"}, {"AMOUNT_PER_GRID", "150"}}));
  EXPECT_EQ(combos[5], (Overrides{{"GRID_LEVELS", "6"}, {"AMOUNT_PER_GRID", "150"}}));
  EXPECT_EQ(Combinations({}).size(), 1u);  // no sweep: the one run
}

TEST(Sweep, TheCombinationCountIsCappedBeforeAnythingIsBuilt) {
  auto axis = [](const char* key, size_t n) { return SweepAxis{key, std::vector<std::string>(n)}; };
  EXPECT_TRUE(CheckCombinationCount({}));
  // 1000 x 1000 is exactly kMaxCombinations, which is still accepted; the first case below goes
  // over with 1001.
  EXPECT_TRUE(CheckCombinationCount({axis("GRID_LEVELS", 1000), axis("AMOUNT_PER_GRID", 1000)}));
  // Four axes of 100000 values multiply past UINT64_MAX: still a plain error.
  std::vector<SweepAxis> huge;
  for (const char* key : {"GRID_LEVELS", "GRID_SPACING_PERCENT", "AMOUNT_PER_GRID",
                          "PAPER_SLIPPAGE_PERCENT"}) {
    huge.push_back(axis(key, 100'000));
  }
  struct Case {
    const char* name;
    std::vector<SweepAxis> axes;
    std::string message;
  };
  const Case cases[] = {
      {"one over", {axis("GRID_LEVELS", 1000), axis("AMOUNT_PER_GRID", 1001)},
       "--sweep gives more than 1000000 combinations (1000 GRID_LEVELS x 1001 AMOUNT_PER_GRID); "
       "narrow an axis or split the sweep"},
      {"past UINT64_MAX", std::move(huge),
       "--sweep gives more than 1000000 combinations (100000 GRID_LEVELS x 100000 "
       "GRID_SPACING_PERCENT x 100000 AMOUNT_PER_GRID x 100000 PAPER_SLIPPAGE_PERCENT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = CheckCombinationCount(c.axes);
    ASSERT_FALSE(st);
    // rfind from position 0 can match only at the start, so the expected text is a prefix; the
    // second case leaves out the closing advice.
    EXPECT_EQ(st.error().message().rfind(c.message, 0), 0u) << st.error().message();
  }
}

TEST(Sweep, RankingIsByFinalValueHighestFirstTiesInOrder) {
  std::vector<Summary> s(4);
  s[0].finalValue = 10;
  s[1].finalValue = 30;
  s[2].finalValue = 10;
  s[3].finalValue = 20;
  // Runs 0 and 2 tie at 10 and must keep that order behind 30 and 20.
  EXPECT_EQ(Ranking(s), (std::vector<size_t>{1, 3, 0, 2}));
}

}  // namespace
}  // namespace morva::backtest
