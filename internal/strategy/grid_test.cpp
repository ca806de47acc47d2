/*
 * Exercises the grid functions on small ladders whose prices can be worked out by hand, mostly the
 * five levels at 10 % around 1000 that one helper builds afresh for each test that needs them.
 * Construction comes first, then the shape read back from a built grid, the trigger and range
 * questions, the JSON round trip, validation, statistics and drawing. Tests change their own copy
 * of a grid through its fields, so no state passes between them. Prices are compared within a
 * tolerance where arithmetic rounds, and exactly where a value must come straight from the grid or
 * the input.
 */
#include "internal/strategy/grid.h"

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include <gtest/gtest.h>

namespace morva::strategy {
namespace {

// FilledAt, TxHash and Pending stay absent, so a test that needs one sets it afterwards. The
// result can be compared whole with a decoded level, since GridLevel's equality covers every
// field.
GridLevel Level(int index, double price, std::string side, double quantity = 0,
                bool filled = false) {
  GridLevel level;
  level.Index = index;
  level.Price = price;
  level.Side = std::move(side);
  level.Quantity = quantity;
  level.Filled = filled;
  return level;
}

// The ratio between levels is 1.1, so the prices are 1000/1.21 = 826.45, 1000/1.1 = 909.09, 1000,
// 1100 and 1210, the first two buys and the rest sells.
Grid FiveLevels() {
  auto grid = CalculateGridLevels({.CenterPrice = 1000, .LevelCount = 5, .SpacingPercent = 10,
                                   .AmountPerGrid = 100});
  EXPECT_TRUE(grid.has_value());
  return *grid;
}

struct ExpectedLevel {
  double price;
  const char* side;
};

// An odd count puts a sell on the centre price. An even count leaves the centre out, so its lowest
// sell stands two steps above its highest buy: 1000/1.1 to 1100 is a ratio of 1.21.
TEST(CalculateGridLevels, BuildsGeometricLadders) {
  struct Case {
    const char* name;
    GridParams params;
    std::vector<ExpectedLevel> levels;
    // Tight where the expected price is written as an expression, 0.005 where it is a figure
    // rounded to two decimals.
    double tolerance;
  };
  const Case cases[] = {
      {"five levels at 10%",
       {1000, 5, 10, 100},
       {{1000 / 1.21, "buy"}, {1000 / 1.1, "buy"}, {1000, "sell"}, {1100, "sell"}, {1210, "sell"}},
       1e-9},
      {"four levels have no centre level",
       {1000, 4, 10, 100},
       {{1000 / 1.21, "buy"}, {1000 / 1.1, "buy"}, {1100, "sell"}, {1210, "sell"}},
       1e-9},
      {"two levels", {1000, 2, 10, 100}, {{1000 / 1.1, "buy"}, {1100, "sell"}}, 1e-9},
      {"three levels add a sell at the centre",
       {1000, 3, 10, 100},
       {{1000 / 1.1, "buy"}, {1000, "sell"}, {1100, "sell"}},
       1e-9},
      {"defaults around 2000",
       {2000, 10, 2, 100},
       {{1811.46, "buy"},
        {1847.69, "buy"},
        {1884.64, "buy"},
        {1922.34, "buy"},
        {1960.78, "buy"},
        {2040.00, "sell"},
        {2080.80, "sell"},
        {2122.42, "sell"},
        {2164.86, "sell"},
        {2208.16, "sell"}},
       0.005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto grid = CalculateGridLevels(c.params);
    ASSERT_TRUE(grid.has_value()) << grid.error().message();
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same
    // position.
    ASSERT_EQ(grid->size(), c.levels.size());
    for (size_t i = 0; i < grid->size(); ++i) {
      const GridLevel& level = (*grid)[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(level.Index, static_cast<int>(i));
      EXPECT_NEAR(level.Price, c.levels[i].price, c.tolerance);
      EXPECT_EQ(level.Side, c.levels[i].side);
      // Divides by the price the grid really holds, not the expected one, so the looser price
      // tolerance of the rounded case does not leak into the quantity check.
      EXPECT_DOUBLE_EQ(level.Quantity, c.params.AmountPerGrid / level.Price);
      EXPECT_FALSE(level.Filled);
      EXPECT_FALSE(level.FilledAt.has_value());
      EXPECT_FALSE(level.TxHash.has_value());
    }
  }
}

// Each level is worth the same 100 USDC, so the quantity falls as the price rises: 100/826.45 =
// 0.121 at the bottom, 100/1210 = 0.0826 at the top.
TEST(CalculateGridLevels, FiveLevelQuantities) {
  Grid grid = FiveLevels();
  EXPECT_NEAR(grid[0].Quantity, 0.121, 1e-12);
  EXPECT_NEAR(grid[1].Quantity, 0.11, 1e-12);
  EXPECT_NEAR(grid[2].Quantity, 0.1, 1e-12);
  EXPECT_NEAR(grid[3].Quantity, 0.090909090909, 1e-12);
  EXPECT_NEAR(grid[4].Quantity, 0.082644628099, 1e-12);
  // The centre level sits exactly on the centre price.
  EXPECT_EQ(grid[2].Price, 1000);
}

TEST(CalculateGridLevels, ValidatesInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    GridParams params;
    const char* error;
  };
  // Several rows break more than one rule to pin the order: the first breaks all four and must
  // report the centre price, and {1000, 1, 0, 0} breaks the last three and must report the count.
  // The NaN rows matter because NaN compares false with everything, so a plain "<= 0" test would
  // let it through.
  const Case cases[] = {
      {{0, 1, 0, 0}, "center price must be positive"},
      {{-5, 10, 2, 100}, "center price must be positive"},
      {{nan, 10, 2, 100}, "center price must be positive"},
      {{1000, 1, 0, 0}, "level count must be at least 2"},
      {{1000, -3, 2, 100}, "level count must be at least 2"},
      {{1000, 10, 0, 0}, "spacing percent must be positive"},
      {{1000, 10, nan, 100}, "spacing percent must be positive"},
      {{1000, 10, 2, 0}, "amount per grid must be positive"},
      {{1000, 10, 2, -1}, "amount per grid must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto grid = CalculateGridLevels(c.params);
    ASSERT_FALSE(grid.has_value());
    EXPECT_EQ(grid.error().message(), c.error);
    // These errors start here and wrap no other error.
    EXPECT_EQ(grid.error().cause(), nullptr);
  }
}

// A built grid reads back as what built it, whatever its centre and count (two levels stand two
// steps apart); a grid of other settings does not.
TEST(GridShape, ReadsBackWhatBuiltTheGrid) {
  struct Case {
    int levels;
    double spacing, amount, centre;
  };
  // From lowest to highest level an even count spans as many steps as it has levels, an odd count
  // one fewer. Two levels at 2 % around 2000 are 1960.78 and 2040, a ratio of 1.0404, whose square
  // root gives back 1.02. The 1000-level row has the smallest spacing and the longest ladder,
  // where rounding has the most room to add up.
  const Case cases[] = {{2, 2, 100, 2000}, {3, 1.5, 50, 1234.5}, {10, 2, 100, 2000},
                        {11, 0.25, 7.5, 99000}, {1000, 0.01, 1, 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    auto grid = CalculateGridLevels({c.centre, c.levels, c.spacing, c.amount});
    ASSERT_TRUE(grid);
    const GridShape want{c.levels, c.spacing, c.amount};
    const GridShape got = ShapeOf(*grid);
    EXPECT_EQ(got.LevelCount, c.levels);
    EXPECT_NEAR(got.SpacingPercent, c.spacing, 1e-9);
    EXPECT_NEAR(got.AmountPerGrid, c.amount, 1e-9);
    EXPECT_TRUE(SameShape(got, want));
    // SameShape has to forgive rounding but still notice a small change of settings. The tightest
    // spacing case here is 0.01 against 0.01001, a difference of only 0.00001 percentage points,
    // and the amount must be told apart at one cent.
    EXPECT_FALSE(SameShape(got, {c.levels + 1, c.spacing, c.amount}));
    EXPECT_FALSE(SameShape(got, {c.levels, c.spacing * 1.001, c.amount}));
    EXPECT_FALSE(SameShape(got, {c.levels, c.spacing, c.amount + 0.01}));
  }
  // An empty grid has no lowest level to read an amount from, yet it must still give a shape.
  EXPECT_EQ(ShapeOf({}).LevelCount, 0);
}

TEST(FindTriggeredLevel, TriggersAtBoundariesAndReturnsElementOfGrid) {
  Grid grid = FiveLevels();  // 826.45 buy, 909.09 buy, 1000 sell, 1100 sell, 1210 sell
  struct Case {
    double price;
    int want;  // -1: none
  };
  // At 800 both buys are crossed, and at 1300 all three sells are, so these rows show that list
  // order decides and not the distance to the price.
  const Case cases[] = {
      {grid[1].Price, 1},          // buy exactly at the price
      {grid[1].Price + 0.01, -1},  // between the highest buy and the lowest sell
      {999.99, -1},
      {800, 0},     // the lowest buy is the first one in list order
      {1000, 2},    // sell exactly at the price
      {1300, 2},    // the first sell crossed on the way up, not the nearest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price);
    GridLevel* got = FindTriggeredLevel(c.price, grid);
    if (c.want < 0) {
      EXPECT_EQ(got, nullptr);
    } else {
      // Compares addresses, not values: a pointer to a copy would hold equal fields but lose the
      // caller's changes.
      EXPECT_EQ(got, &grid[static_cast<size_t>(c.want)]);
    }
  }

  // Filled levels are skipped; a change through the returned pointer lands in the grid.
  GridLevel* first = FindTriggeredLevel(1300, grid);
  ASSERT_NE(first, nullptr);
  first->Filled = true;
  EXPECT_TRUE(grid[2].Filled);
  EXPECT_EQ(FindTriggeredLevel(1300, grid), &grid[3]);

  // With every level filled, no price may trigger, whether below, inside or above the ladder.
  for (auto& level : grid) level.Filled = true;
  for (double price : {1.0, 900.0, 1000.0, 5000.0}) {
    EXPECT_EQ(FindTriggeredLevel(price, grid), nullptr) << price;
  }

  // A side that is neither buy nor sell never triggers, even exactly at its price.
  Grid odd = {Level(0, 1000, "hold")};
  EXPECT_EQ(FindTriggeredLevel(1000, odd), nullptr);
}

TEST(GetOppositeLevelIndex, StepsUpFromBuyDownFromOthers) {
  struct Case {
    int index;
    const char* side;
    size_t length;
    std::optional<int> want;
  };
  // The answer depends on Index, side and length alone, which is why the price is left at 0. The
  // last row steps down from 9 to 8, still outside five levels, so the result has to be checked
  // against the upper end for a downward step as well.
  const Case cases[] = {
      {0, "buy", 5, 1},
      {3, "buy", 5, 4},
      {4, "buy", 5, std::nullopt},  // buy at the top index
      {4, "sell", 5, 3},
      {0, "sell", 5, std::nullopt},  // sell at index 0
      {2, "other", 5, 1},
      {9, "sell", 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " " + c.side);
    GridLevel level = Level(c.index, 0, c.side);
    EXPECT_EQ(GetOppositeLevelIndex(level, c.length), c.want);
  }
}

TEST(IsPriceOutsideGrid, BoundsAreInside) {
  Grid grid = FiveLevels();
  EXPECT_FALSE(IsPriceOutsideGrid(grid.front().Price, grid));
  EXPECT_FALSE(IsPriceOutsideGrid(grid.back().Price, grid));
  EXPECT_FALSE(IsPriceOutsideGrid(1000, grid));
  // nextafter gives the closest double beyond the bound, so the comparison must be exact, with no
  // tolerance around the edges.
  EXPECT_TRUE(IsPriceOutsideGrid(std::nextafter(grid.back().Price, 1e9), grid));
  EXPECT_TRUE(IsPriceOutsideGrid(std::nextafter(grid.front().Price, 0.0), grid));

  // The range is the minimum and maximum, not the first and last entries.
  Grid shuffled = {grid[2], grid[4], grid[0]};
  // This list begins at 1000 and ends at 826.45. Reading only its ends would put 1210 outside,
  // although it is the highest price in the list.
  EXPECT_FALSE(IsPriceOutsideGrid(grid[0].Price, shuffled));
  EXPECT_FALSE(IsPriceOutsideGrid(grid[4].Price, shuffled));
  EXPECT_TRUE(IsPriceOutsideGrid(1300, shuffled));

  EXPECT_TRUE(IsPriceOutsideGrid(1000, Grid{}));
}

TEST(AreAllSideFilled, NeedsLevelsOfThatSide) {
  Grid grid = FiveLevels();
  EXPECT_FALSE(AreAllSideFilled(grid, "buy"));
  grid[0].Filled = true;
  EXPECT_FALSE(AreAllSideFilled(grid, "buy"));
  grid[1].Filled = true;
  EXPECT_TRUE(AreAllSideFilled(grid, "buy"));
  EXPECT_FALSE(AreAllSideFilled(grid, "sell"));

  // With no buy in the list the answer for "buy" is false, not vacuously true, so a grid lacking a
  // side is never reported as having that side used up.
  Grid sells = {grid[2], grid[3]};
  sells[0].Filled = sells[1].Filled = true;
  EXPECT_FALSE(AreAllSideFilled(sells, "buy"));
  EXPECT_TRUE(AreAllSideFilled(sells, "sell"));
  EXPECT_FALSE(AreAllSideFilled(Grid{}, "sell"));
}

TEST(CreateFallbackSR, TenPercentAroundThePrice) {
  FallbackSR sr = CreateFallbackSR(2000);
  // The bounds come from multiplication and may be off in the last bits, while the midpoint is the
  // price itself and must match exactly.
  EXPECT_DOUBLE_EQ(sr.Support, 1800);
  EXPECT_DOUBLE_EQ(sr.Resistance, 2200);
  EXPECT_EQ(sr.Midpoint, 2000);
  EXPECT_EQ(sr.Method, "fallback");
  EXPECT_EQ(sr.LookbackDays, 0);
}

TEST(GridLevelJSON, UnfilledLevelOmitsOptionalKeys) {
  GridLevel level = Level(2, 1000, "sell", 0.1);
  // Compares the whole text, so the key order counts too, and the absent fields must be left out
  // and not written as null.
  EXPECT_EQ(json::Encode(GridLevelToJSON(level)),
            R"({"index":2,"price":1000,"side":"sell","quantity":0.1,"filled":false})");
}

TEST(GridLevelJSON, FilledLevelRoundTripsWithItsOffset) {
  auto filled = ParseRFC3339("2024-05-10T12:30:00.1234567+05:30");
  ASSERT_TRUE(filled.has_value());
  GridLevel level = Level(1, 1000 / 1.1, "buy", 0.11000000000000001, true);
  level.FilledAt = *filled;
  level.TxHash = "0xpaper_1715324400_1";
  std::string text = EncodeGrid({level});
  // The doubles are written with enough digits to read back to the same value, and the seven
  // fractional digits and the +05:30 offset survive as given. The equality check after decoding
  // depends on this.
  EXPECT_EQ(text,
            R"([{"index":1,"price":909.090909090909,"side":"buy","quantity":0.11000000000000001,)"
            R"("filled":true,"filledAt":"2024-05-10T12:30:00.1234567+05:30",)"
            R"("txHash":"0xpaper_1715324400_1"}])");
  auto back = DecodeGrid(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], level);
  ASSERT_TRUE((*back)[0].FilledAt.has_value());
  // 5 h 30 min east of UTC is 19800 seconds; a conversion to UTC would give 0 here.
  EXPECT_EQ((*back)[0].FilledAt->OffsetSeconds(), 5 * 3600 + 30 * 60);
  EXPECT_EQ(EncodeGrid(*back), text);
}

// A swap in flight keeps its level out of every trigger search until it settles, across a restart.
TEST(GridLevelJSON, PendingLevelRoundTripsAndTriggersNothing) {
  Grid grid = FiveLevels();  // 826.45 buy, 909.09 buy, 1000 sell, 1100 sell, 1210 sell
  grid[1].Pending = "swap-1";
  grid[2].Pending = "swap-2";
  auto back = DecodeGrid(EncodeGrid(grid));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, grid);
  EXPECT_EQ(json::Encode(GridLevelToJSON(grid[1])),
            R"({"index":1,"price":909.090909090909,"side":"buy","quantity":0.11000000000000001,)"
            R"("filled":false,"pending":"swap-1"})");
  // At 900 the buy at 909.09 is crossed but in flight, and the one at 826.45 is not reached. At
  // 800 that lower buy fires. At 1050 the only crossed sell, 1000, is in flight too.
  EXPECT_EQ(FindTriggeredLevel(900, *back), nullptr);
  EXPECT_EQ(FindTriggeredLevel(800, *back), &(*back)[0]);
  EXPECT_EQ(FindTriggeredLevel(1050, *back), nullptr);
  // Levels in flight do not bound the range, so it widens from 909.09–1000 to 826.45–1100, in
  // agreement with the searches above.
  const UntriggeredRange free = FindUntriggeredRange(*back);
  EXPECT_EQ(free.low, grid[0].Price);
  EXPECT_EQ(free.high, grid[3].Price);
  EXPECT_TRUE(ValidateGrid(*back));
  (*back)[1].Filled = true;
  // Pending alone is valid; only together with Filled is it refused, since a swap is either in
  // flight or settled.
  EXPECT_EQ(ValidateGrid(*back).error().message(), "level 1: both filled and pending");
  EXPECT_FALSE(DecodeGrid(R"([{"pending":7}])").has_value());
}

TEST(GridLevelJSON, MissingKeysLeaveZeroValuesAndBadKindsFail) {
  // An explicit null counts as a missing key, and an empty side passes because the decoder checks
  // form only.
  auto grid = DecodeGrid(R"([{"price":1500.5},{"side":"sell","filledAt":null}])");
  ASSERT_TRUE(grid.has_value()) << grid.error().message();
  ASSERT_EQ(grid->size(), 2u);
  EXPECT_EQ((*grid)[0], Level(0, 1500.5, ""));
  EXPECT_EQ((*grid)[1], Level(0, 0, "sell"));

  auto empty = DecodeGrid("null");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // In order: text for a number, a fractional index, an unreadable time, a number for a boolean,
  // an object for the array, a number for a level, and text cut short.
  for (const char* bad : {R"([{"price":"high"}])", R"([{"index":1.5}])",
                          R"([{"filledAt":"yesterday"}])", R"([{"filled":1}])", R"({"a":1})",
                          R"([1])", "[{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeGrid(bad).has_value());
  }
}

TEST(ValidateGrid, RefusesWhatTradingCannotRelyOn) {
  ASSERT_TRUE(ValidateGrid(FiveLevels()));
  ASSERT_TRUE(ValidateGrid({}));
  // Equal neighbours can come from a spacing too small to tell apart.
  ASSERT_TRUE(ValidateGrid({Level(0, 1000, "buy", 0.1), Level(1, 1000, "sell", 0.1)}));

  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(Grid&)> spoil;
    const char* error;
  };
  // Each row spoils one thing in a fresh grid and expects the first level that breaks a rule.
  // Swapped indexes are therefore reported at level 0. Swapped prices show only at level 2,
  // because 1000 at level 1 still lies above 826.45. The infinite rows are needed because infinity
  // passes a plain "> 0" test.
  const Case cases[] = {
      {"index past the end", [](Grid& g) { g[2].Index = 40; }, "level 2: index is 40"},
      {"indexes swapped",
       [](Grid& g) { std::swap(g[0].Index, g[1].Index); }, "level 0: index is 1"},
      {"negative index", [](Grid& g) { g[4].Index = -1; }, "level 4: index is -1"},
      {"unknown side", [](Grid& g) { g[1].Side = "BUY"; },
       "level 1: side \"BUY\" is neither buy nor sell"},
      {"missing side", [](Grid& g) { g[3].Side.clear(); },
       "level 3: side \"\" is neither buy nor sell"},
      {"zero price", [](Grid& g) { g[0].Price = 0; }, "level 0: price 0 is not a positive number"},
      {"NaN price", [](Grid& g) { g[2].Price = NAN; },
       "level 2: price nan is not a positive number"},
      {"infinite price", [](Grid& g) { g[4].Price = kInf; },
       "level 4: price inf is not a positive number"},
      {"negative quantity", [](Grid& g) { g[1].Quantity = -0.1; },
       "level 1: quantity -0.1 is not a positive number"},
      {"infinite quantity", [](Grid& g) { g[1].Quantity = kInf; },
       "level 1: quantity inf is not a positive number"},
      {"prices out of order", [](Grid& g) { std::swap(g[1].Price, g[2].Price); },
       "level 2: price 909.091 is below the price 1000 of the level before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grid grid = FiveLevels();
    c.spoil(grid);
    auto st = ValidateGrid(grid);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }

  // The decoder reads the form only: a stored grid with a stray index still decodes, so the
  // grid endpoint can show it; validating it is the trading side's step.
  auto stray = DecodeGrid(R"([{"index":5,"price":1000,"side":"buy","quantity":0.1}])");
  ASSERT_TRUE(stray.has_value());
  EXPECT_FALSE(ValidateGrid(*stray));
}

TEST(GetGridStats, CountsBySideAndFillState) {
  GridStats empty = GetGridStats({});
  EXPECT_EQ(empty.Levels, 0);
  EXPECT_FALSE(empty.LowestPrice.has_value());
  EXPECT_FALSE(empty.HighestPrice.has_value());
  EXPECT_EQ(empty.FilledLevels + empty.PendingBuys + empty.PendingSells + empty.FilledBuys +
                empty.FilledSells,
            0);

  auto grid = CalculateGridLevels({2000, 10, 2, 100});
  ASSERT_TRUE(grid.has_value());
  GridStats s = GetGridStats(*grid);
  EXPECT_EQ(s.Levels, 10);
  // PendingBuys and PendingSells count levels not yet filled; no level here has its Pending field
  // set.
  EXPECT_EQ(s.PendingBuys, 5);
  EXPECT_EQ(s.PendingSells, 5);
  EXPECT_EQ(s.FilledLevels, 0);
  EXPECT_EQ(s.FilledBuys, 0);
  EXPECT_EQ(s.FilledSells, 0);
  EXPECT_EQ(s.LowestPrice, grid->front().Price);
  EXPECT_EQ(s.HighestPrice, grid->back().Price);

  (*grid)[4].Filled = true;
  (*grid)[5].Filled = true;
  // A filled level of another side adds to Levels but to no fill count: FilledLevels stays at 2,
  // the one buy and the one sell.
  grid->push_back(Level(10, 1, "hold", 0, true));
  s = GetGridStats(*grid);
  EXPECT_EQ(s.Levels, 11);
  EXPECT_EQ(s.FilledLevels, 2);
  EXPECT_EQ(s.FilledBuys, 1);
  EXPECT_EQ(s.FilledSells, 1);
  EXPECT_EQ(s.PendingBuys, 4);
  EXPECT_EQ(s.PendingSells, 4);
  // Taken by position, not searched.
  EXPECT_EQ(s.HighestPrice, 1);
}

TEST(FormatGridDisplay, DrawsFiveLevelGridExactly) {
  Grid grid = FiveLevels();
  // Rows run from the highest price down, the reverse of the grid's order, with prices to two
  // decimals and quantities to six, so 100/1210 shows as 0.082645.
  const std::string want =
      "┌─────────────────────────────────────────────────┐\n"
      "│              GRID LEVELS (USD)               │\n"
      "├─────────────────────────────────────────────────┤\n"
      "│ [ ] SELL @    1210.00 │    0.082645 ETH │\n"
      "│ [ ] SELL @    1100.00 │    0.090909 ETH │\n"
      "│ [ ] SELL @    1000.00 │    0.100000 ETH │\n"
      "│ [ ] BUY  @     909.09 │    0.110000 ETH │\n"
      "│ [ ] BUY  @     826.45 │    0.121000 ETH │\n"
      "├─────────────────────────────────────────────────┤\n"
      "│  Center: $ 1000.00  │  $100/level  │\n"
      "└─────────────────────────────────────────────────┘";
  EXPECT_EQ(FormatGridDisplay(grid, 1000, 100), want);
}

TEST(FormatGridDisplay, MarksFilledLevelsAndKeepsCallerOrder) {
  EXPECT_EQ(FormatGridDisplay({}, 1000, 100), "No grid levels initialized.");

  Grid grid = FiveLevels();
  grid[1].Filled = true;
  const Grid before = grid;
  std::string text = FormatGridDisplay(grid, 1000, 100);
  EXPECT_NE(text.find("│ [X] BUY  @     909.09 │"), std::string::npos) << text;
  // Drawing highest first must not reorder or change the caller's grid.
  EXPECT_EQ(grid, before);

  grid[1].Filled = false;
  text = FormatGridDisplay(grid, 1000, 100);
  EXPECT_EQ(text.find("[X]"), std::string::npos);

  // Long quantity texts are not cut; wide footer numbers widen the footer.
  Grid big = {Level(0, 0.5, "buy", 123456789.5)};
  // The centre is padded to eight characters, which 123456.79 exceeds by one, so the footer grows
  // and no digit is dropped.
  text = FormatGridDisplay(big, 123456.789, 2500);
  EXPECT_NE(text.find("│ [ ] BUY  @       0.50 │ 123456789.500000 ETH │\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("│  Center: $123456.79  │  $2500/level  │\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace morva::strategy
