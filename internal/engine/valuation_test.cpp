// The wallet's figures: value, HODL value, starting value and the P&L against each.
#include "internal/engine/valuation.h"

#include <optional>

#include <gtest/gtest.h>

namespace morva::engine {
namespace {

TEST(Valuation, AgainstTheStartAndAgainstHolding) {
  struct Case {
    const char* name;
    BalSnap start, now;
    double price;
    std::optional<double> startPrice;
    double value, hodl;
    std::optional<double> startValue, pnl, pnlPercent;
    double vsHodl, vsHodlPercent;
  };
  // 1 ETH and 1000 USDC at the start; a buy and a sell later 1.0 ETH and 1010 USDC.
  const Case cases[] = {
      {"price rose since the start", {1, 1000}, {1, 1010}, 2100, 1990, 3110, 3100, 2990, 120,
       120.0 / 2990 * 100, 10, 10.0 / 3100 * 100},
      {"no starting price: no P&L against the start", {1, 1000}, {1, 1010}, 2100, std::nullopt,
       3110, 3100, std::nullopt, std::nullopt, std::nullopt, 10, 10.0 / 3100 * 100},
      {"a loss against holding", {2, 0}, {1, 1900}, 2000, 2000, 3900, 4000, 4000, -100, -2.5,
       -100, -2.5},
      {"an empty wallet shows no percentage", {0, 0}, {0, 0}, 2000, 2000, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Valuation v = Valuation::At(c.start, c.now, c.price, c.startPrice);
    EXPECT_DOUBLE_EQ(v.Value, c.value);
    EXPECT_DOUBLE_EQ(v.HodlValue, c.hodl);
    EXPECT_EQ(v.StartValue, c.startValue);
    EXPECT_EQ(v.PnL(), c.pnl);
    ASSERT_EQ(v.PnLPercent().has_value(), c.pnlPercent.has_value());
    if (c.pnlPercent) {
      EXPECT_DOUBLE_EQ(*v.PnLPercent(), *c.pnlPercent);
    }
    EXPECT_DOUBLE_EQ(v.PnLVsHodl(), c.vsHodl);
    EXPECT_DOUBLE_EQ(v.PnLVsHodlPercent(), c.vsHodlPercent);
  }
}

}  // namespace
}  // namespace morva::engine
