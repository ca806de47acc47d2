// The rebuild rules: the midpoint comparison, and the decision from it and the bot snapshot.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/format.h"
#include "internal/rules/rebuild.h"

namespace morva::rules {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Checks the rebuild rules as plain functions on hand-built inputs, with no scheduler or database
// behind them. AnalyzeChange turns a previous and a new midpoint into a MidpointChange;
// decideRecalculation takes such a change and a bot snapshot, either of which may be null, and
// gives the verdict, the reason texts in order and the kind of the first one. The helpers supply
// grids, changes and expected texts directly, so the decision tests do not depend on
// AnalyzeChange. gridRange and joinReasons are tested separately at the end.
strategy::GridLevel Level(double price, const char* side, bool filled = false) {
  strategy::GridLevel l;
  l.Price = price;
  l.Side = side;
  l.Filled = filled;
  return l;
}

// Two buys below two sells, 1900..2100.
strategy::Grid FourLevels(bool buysFilled = false, bool sellsFilled = false) {
  strategy::Grid g{Level(1900, "buy", buysFilled), Level(1950, "buy", buysFilled),
                   Level(2050, "sell", sellsFilled), Level(2100, "sell", sellsFilled)};
  // Level leaves Index alone, so it is set from the position here: 0 for 1900 up to 3 for 2100.
  for (size_t i = 0; i < g.size(); ++i) g[i].Index = static_cast<int>(i);
  return g;
}

// Reason stays at its default, yet the decision table expects complete texts: the midpoint reason
// is worded from the flag and the percentage, not from AnalyzeChange's own text.
MidpointChange Change(bool changed, std::optional<double> pct) {
  MidpointChange a;
  a.HasChanged = changed;
  a.ChangePercent = pct;
  return a;
}

// Only the price is a placeholder. The bounds are fixed text because the non-empty grids in the
// table all come from FourLevels, so changing its outer levels means changing this too.
const char* kOutside = "Price $%.2f outside grid range ($1900.00 - $2100.00)";
const std::string kBuys = "All buy levels filled - opportunity to reset";
const std::string kSells = "All sell levels filled - opportunity to reset";

// The counted reason a reason text stands for.
RebuildReason KindOf(const std::string& reason) {
  // Midpoint and price reasons carry numbers that vary, so they are recognised by their beginning;
  // the two side reasons are fixed texts.
  if (reason.starts_with("S/R midpoint")) return RebuildReason::kSRChanged;
  if (reason.starts_with("Price $")) return RebuildReason::kPriceOutsideGrid;
  // Any text not matched so far counts as sells filled, so a new kind of reason needs its own
  // branch above this.
  return reason == kBuys ? RebuildReason::kBuysFilled : RebuildReason::kSellsFilled;
}

// The percentage is unsigned and relative to the previous midpoint: 2000 to 2099 is 99 / 2000 =
// 4.95 %, just under the threshold of 5. From 0, a move to 10 divides to infinity and counts as a
// change, while 0 to 0 gives NaN and reads as stable.
TEST(AnalyzeChange, AgainstThePreviousMidpoint) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> previous;
    double next;
    bool changed;
    std::optional<double> percent;  // NaN: expect NaN
    const char* reason;
  };
  const Case cases[] = {
      {std::nullopt, 2000, true, std::nullopt, "First S/R fetch"},
      {2000, 2100, true, 5, "Midpoint changed 5.00%"},  // equality counts as a change
      {2000, 1900, true, 5, "Midpoint changed 5.00%"},
      {2000, 2099, false, 4.95, "S/R stable"},
      {0, 10, true, inf, "Midpoint changed inf%"},
      {0, 0, false, std::nan(""), "S/R stable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.previous.value_or(-1)) + " -> " + std::to_string(c.next));
    MidpointChange a = AnalyzeChange(c.previous, c.next, kSRChangeThresholdPercent);
    EXPECT_EQ(a.HasChanged, c.changed);
    EXPECT_EQ(a.Reason, c.reason);
    // Must be an ASSERT: the lines below dereference both optionals and rely on their being filled
    // together.
    ASSERT_EQ(a.ChangePercent.has_value(), c.percent.has_value());
    if (!c.percent) continue;
    // NaN equals nothing, not even itself, so it needs a check of its own; infinity passes the
    // ordinary comparison.
    if (std::isnan(*c.percent)) {
      EXPECT_TRUE(std::isnan(*a.ChangePercent));
    } else {
      EXPECT_DOUBLE_EQ(*a.ChangePercent, *c.percent);
    }
  }
}

TEST(DecideRecalculation, Table) {
  struct Case {
    const char* name;
    std::optional<MidpointChange> change;  // none: the check failed
    std::optional<BotState> state;                // none: no provider or no snapshot
    bool recalculate;
    std::vector<std::string> reasons;
  };
  auto state = [](strategy::Grid g, double price) { return BotState{std::move(g), price}; };
  // The bounds are inclusive, so 2100 is inside and 2100.01 outside. Price 0 is BotState's
  // default, and must not be taken for a price below 1900.
  const std::vector<Case> cases = {
      {"first fetch: no percentage, reason ends in a blank", Change(true, std::nullopt),
       std::nullopt, true, {"S/R midpoint changed "}},
      {"significant change with percentage", Change(true, 5.0), std::nullopt, true,
       {"S/R midpoint changed 5.00%"}},
      {"stable and no bot", Change(false, 1.234), std::nullopt, false, {}},
      {"check failed and no bot", std::nullopt, std::nullopt, false, {}},
      {"check failed, bot inside its grid", std::nullopt, state(FourLevels(), 2000), false, {}},
      {"price above the grid", Change(false, 0.5), state(FourLevels(), 2100.01), true,
       {fmt::sprintf(kOutside, 2100.01)}},
      {"price below the grid", std::nullopt, state(FourLevels(), 1899.5), true,
       {fmt::sprintf(kOutside, 1899.5)}},
      {"price equal to the highest level is inside", Change(false, 0), state(FourLevels(), 2100),
       false, {}},
      {"price equal to the lowest level is inside", Change(false, 0), state(FourLevels(), 1900),
       false, {}},
      {"price 0 never counts as outside", Change(false, 0), state(FourLevels(), 0), false, {}},
      {"all buys filled", Change(false, 0), state(FourLevels(true, false), 2000), true, {kBuys}},
      {"all sells filled", Change(false, 0), state(FourLevels(false, true), 2000), true, {kSells}},
      {"every level filled gives both side reasons", Change(false, 0),
       state(FourLevels(true, true), 2000), true, {kBuys, kSells}},
      {"empty grid skips the bot tests", Change(false, 0), state({}, 50), false, {}},
      {"all reasons, in order", Change(true, 7.5), state(FourLevels(true, true), 5000), true,
       {"S/R midpoint changed 7.50%", fmt::sprintf(kOutside, 5000.0), kBuys, kSells}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule takes nullable pointers, so an empty optional becomes null. The pointers refer into
    // cases, which outlives the call.
    RecalcDecision d =
        decideRecalculation(c.change ? &*c.change : nullptr, c.state ? &*c.state : nullptr);
    EXPECT_EQ(d.Recalculate, c.recalculate);
    EXPECT_THAT(d.Reasons, ElementsAreArray(c.reasons));
    // A rebuild is counted under the first reason found.
    EXPECT_EQ(d.FirstReason.has_value(), c.recalculate);
    // front() needs a non-empty list; without reasons the check above already demands that
    // FirstReason is empty.
    if (!c.reasons.empty()) {
      EXPECT_EQ(d.FirstReason, KindOf(c.reasons.front()));
    }
  }
}

// A side without levels must not pass as completely filled, although "all are filled" holds
// trivially for nothing. Price 1920 lies between 1900 and 1950, so the buys are the only reason
// left.
TEST(DecideRecalculation, GridWithoutSellsNeverAddsTheSellReason) {
  strategy::Grid buysOnly{Level(1900, "buy", true), Level(1950, "buy", true)};
  BotState s{buysOnly, 1920};
  RecalcDecision d = decideRecalculation(nullptr, &s);
  EXPECT_TRUE(d.Recalculate);
  EXPECT_THAT(d.Reasons, ElementsAre(kBuys));
}

// The bounds come from the prices, not the positions: first and last here are 2050 and 1950. A
// single level is both bounds at once.
TEST(GridRange, LowestAndHighestWhateverTheOrder) {
  strategy::Grid g{Level(2050, "sell"), Level(1900, "buy"), Level(2100, "sell"),
                   Level(1950, "buy")};
  EXPECT_EQ(gridRange(g), std::make_pair(1900.0, 2100.0));
  EXPECT_EQ(gridRange({Level(7, "buy")}), std::make_pair(7.0, 7.0));
}

TEST(JoinReasons, NoneOrCommaSeparated) {
  EXPECT_EQ(joinReasons({}), "none");
  EXPECT_EQ(joinReasons({"a"}), "a");
  EXPECT_EQ(joinReasons({"a", "b", "c"}), "a, b, c");
}

}  // namespace
}  // namespace morva::rules
