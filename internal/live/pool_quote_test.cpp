#include "internal/live/pool_quote.h"

#include <gtest/gtest.h>

#include <vector>

namespace morva::live {
namespace {

using chain::U256;

// The fee a paper swap's gas is charged at is what the next block would take: its base fee and
// the median tip, the tip cut so the two stay within the cap; a base fee above the cap is
// refused, as a live swap is.
TEST(PoolQuoteTest, TheFeeNowIsTheNextBaseFeeAndTheTipWithinTheCap) {
  struct Case {
    const char* name;
    std::vector<U256> base;
    std::vector<std::vector<U256>> rewards;
    U256 cap;
    std::optional<U256> fee;
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"base and median tip", {7, 9, 10}, {{1}, {3}, {2}}, 1000, U256(12)},
      {"no rewards: a tip of 1 wei", {5, 8}, {}, 1000, U256(9)},
      {"the cap cuts the tip", {5, 8}, {{50}}, 20, U256(20)},
      {"a base fee above the cap", {5, 40'000'000'000}, {{1}}, U256(30'000'000'000), std::nullopt,
       "next base fee 40 gwei is above the fee cap 30 gwei"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chain::FeeHistory h;
    h.base_fee_per_gas = c.base;
    h.reward = c.rewards;
    auto fee = FeePerGasNow(h, c.cap);
    if (c.fee) {
      ASSERT_TRUE(fee) << fee.error().message();
      EXPECT_EQ(*fee, *c.fee);
    } else {
      ASSERT_FALSE(fee);
      EXPECT_EQ(fee.error().message(), c.error);
    }
  }
}

// A buy pays the path's first amount (getAmountsIn), a sale receives its last (getAmountsOut);
// anything but one amount per token of the pair is not a quote.
TEST(PoolQuoteTest, TheQuotedTokensAreThePathsEndForTheSide) {
  const std::vector<U256> pair{U256(101'500'000), U256(50'000'000'000'000'000)};
  EXPECT_EQ(QuotedTokens(engine::Side::kBuy, pair).value(), U256(101'500'000));
  EXPECT_EQ(QuotedTokens(engine::Side::kSell, pair).value(), U256(50'000'000'000'000'000));
  const std::vector<U256> three{1, 2, 3};
  auto bad = QuotedTokens(engine::Side::kSell, three);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the router quoted 3 amounts for a path of 2 tokens");
}

}  // namespace
}  // namespace morva::live
