#include "internal/live/swap_order.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/chain/abi.h"

namespace morva::live {
namespace {

using chain::U256;

// The limits are the level's price widened by the slippage, rounded so the swap can never do
// worse than the limit says.
TEST(SwapOrderTest, LimitsAreTheLevelWidenedAndRoundedTheSafeWay) {
  struct Case {
    const char* name;
    engine::Side side;
    double quantity, price, slippage;
    const char* eth;
    const char* limit;
  };
  const Case cases[] = {
      // 0.25 ETH at 2000 with 50 %: pay at most 750, receive at least 250 (6 decimals).
      {"buy", engine::Side::kBuy, 0.25, 2000, 50, "250000000000000000", "750000000"},
      {"sell", engine::Side::kSell, 0.25, 2000, 50, "250000000000000000", "250000000"},
      // 500.000000025 falls between two units: a buy's limit goes down, a sell's up.
      {"buy rounds down", engine::Side::kBuy, 0.25, 2000.0000001, 0, "250000000000000000",
       "500000000"},
      {"sell rounds up", engine::Side::kSell, 0.25, 2000.0000001, 0, "250000000000000000",
       "500000001"},
      // The quantity's exact binary value, rounded down to the wei.
      {"inexact quantity", engine::Side::kSell, 0.05, 2000, 0, "50000000000000002", "100000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = LimitsFor(c.side, c.quantity, c.price, c.slippage, 6);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(chain::FormatDecimal(l->ETHWei), c.eth);
    EXPECT_EQ(chain::FormatDecimal(l->TokenLimit), c.limit);
  }
  EXPECT_EQ(LimitsFor(engine::Side::kBuy, 0.05, 2000, -1, 6).error().message(),
            "slippage -1 % is not between 0 and 100");
  EXPECT_FALSE(LimitsFor(engine::Side::kSell, 0, 2000, 0.5, 6));
  EXPECT_FALSE(LimitsFor(engine::Side::kSell, 0.05, NAN, 0.5, 6));
}

TEST(SwapOrderTest, TheCallTakesTheRoutersPathForItsSide) {
  auto token = *chain::Address::Parse("0x5fbdb2315678afecb367f032d93f642f64180aa3");
  auto weth = *chain::Address::Parse("0xe7f1725e7734ce288f8367e1bb143e90bb3f0512");
  auto wallet = *chain::Address::Parse("0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266");
  SwapLimits l{U256(7), U256(9)};
  const std::array<chain::Address, 2> buyPath{token, weth}, sellPath{weth, token};
  EXPECT_EQ(SwapCall(engine::Side::kBuy, l, token, weth, wallet, 1000),
            chain::abi::EncodeSwapTokensForExactETH(7, 9, buyPath, wallet, 1000));
  EXPECT_EQ(SwapCall(engine::Side::kSell, l, token, weth, wallet, 1000),
            chain::abi::EncodeSwapExactETHForTokens(9, sellPath, wallet, 1000));
}

TEST(SwapOrderTest, GasLimitIsTheEstimateWithItsMarginUnderTheCap) {
  EXPECT_EQ(GasLimitFor(100000, 1.2, 300000).value(), 120000u);
  EXPECT_EQ(GasLimitFor(100001, 1.2, 300000).value(), 120002u);  // rounded up
  EXPECT_EQ(GasLimitFor(200000, 2, 300000).value(), 300000u);     // capped
  EXPECT_EQ(GasLimitFor(100000, 0.5, 300000).value(), 100000u);   // never below the estimate
  EXPECT_EQ(GasLimitFor(250000, 1.2, 200000).error().message(),
            "gas estimate 250000 is above GAS_LIMIT 200000");
}

TEST(SwapOrderTest, FeesFollowTheNextBaseFeeUnderTheCap) {
  const U256 gwei = 1'000'000'000;
  chain::FeeHistory h;
  h.base_fee_per_gas = {8 * gwei, 9 * gwei, 10 * gwei};
  h.reward = {{3 * gwei}, {1 * gwei}, {2 * gwei}};
  auto f = FeesFrom(h, 100 * gwei);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->MaxPriorityFeePerGas, 2 * gwei);
  EXPECT_EQ(f->MaxFeePerGas, 22 * gwei);
  // The cap cuts the fee cap first, then the tip; a base fee above it is refused.
  f = FeesFrom(h, 11 * gwei);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->MaxFeePerGas, 11 * gwei);
  EXPECT_EQ(f->MaxPriorityFeePerGas, 1 * gwei);
  EXPECT_EQ(FeesFrom(h, 9 * gwei).error().message(),
            "next base fee 10 gwei is above the fee cap 9 gwei");
  // No rewards (an empty chain): a tip of one wei.
  h.reward.clear();
  EXPECT_EQ(FeesFrom(h, 100 * gwei)->MaxPriorityFeePerGas, 1);
}

// A replacement's fees: each at least an eighth above the old one's (clear of the node's 10 %
// however it rounds), at least what the market asks, under the cap; a cap that leaves no room
// for the bump is the cap reached, not a smaller bump the node would refuse.
TEST(SwapOrderTest, ReplacementFeesBumpBothFeesUnderTheCap) {
  const U256 gwei = 1'000'000'000;
  const U256 mgwei = 1'000'000;  // a thousandth of a gwei
  struct Case {
    const char* name;
    Fees old, market;
    U256 cap;
    Fees want;             // when it succeeds
    const char* capped;    // the cap-reached message, or none
  };
  const Case cases[] = {
      {"the bump above a calmer market", {20 * gwei, 2 * gwei}, {10 * gwei, 1 * gwei}, 100 * gwei,
       {22500 * mgwei, 2250 * mgwei}, nullptr},
      {"a market that rose", {20 * gwei, 2 * gwei}, {40 * gwei, 3 * gwei}, 100 * gwei,
       {40 * gwei, 3 * gwei}, nullptr},
      {"the market cut to the cap", {20 * gwei, 2 * gwei}, {40 * gwei, 3 * gwei}, 30 * gwei,
       {30 * gwei, 3 * gwei}, nullptr},
      {"exactly the bump at the cap", {20 * gwei, 2 * gwei}, {1, 1}, 22500 * mgwei,
       {22500 * mgwei, 2250 * mgwei}, nullptr},
      {"the tip under the fee cap", {30 * gwei, 30 * gwei}, {40 * gwei, 39 * gwei}, 35 * gwei,
       {35 * gwei, 35 * gwei}, nullptr},
      {"wei-sized fees still move", {1, 1}, {0, 0}, gwei, {2, 2}, nullptr},
      {"rounded up", {9, 9}, {0, 0}, gwei, {11, 11}, nullptr},
      {"no room for the bump", {20 * gwei, 2 * gwei}, {10 * gwei, 1 * gwei}, 22 * gwei, {},
       "max fee 20 gwei raised by 12.5 % is 22.5 gwei, above the fee cap 22 gwei"},
      {"already at the cap", {30 * gwei, 1 * gwei}, {90 * gwei, 1 * gwei}, 30 * gwei, {},
       "max fee 30 gwei raised by 12.5 % is 33.75 gwei, above the fee cap 30 gwei"},
      {"a tip above its fee cap", {10 * gwei, 12 * gwei}, {1, 1}, 100 * gwei, {},
       "tip 12 gwei raised by 12.5 % is 13.5 gwei, above the max fee 11.25 gwei"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ReplacementFees(c.old, c.market, c.cap);
    if (c.capped) {
      ASSERT_FALSE(f);
      EXPECT_TRUE(f.error().Is(kFeeCapReached));
      EXPECT_EQ(f.error().message(), c.capped);
      continue;
    }
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->MaxFeePerGas, c.want.MaxFeePerGas);
    EXPECT_EQ(f->MaxPriorityFeePerGas, c.want.MaxPriorityFeePerGas);
  }
}

// The bump clears a 10 % rule rounded up, the strictest a node applies, at every size.
TEST(SwapOrderTest, TheBumpClearsTheNodesPriceBumpAtEverySize) {
  std::vector<U256> fees;
  for (uint64_t v = 0; v < 2000; ++v) fees.push_back(v);
  for (int shift : {40, 64, 100, 200}) fees.push_back((U256(1) << shift) - 1);
  for (const U256& old : fees) {
    const U256 nodeLeast = (old * 110 + 99) / 100;
    EXPECT_GE(Bumped(old), nodeLeast) << chain::FormatDecimal(old);
    EXPECT_GT(Bumped(old), old) << chain::FormatDecimal(old);
  }
}

}  // namespace
}  // namespace morva::live
