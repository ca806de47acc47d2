/*
 * Checks the stored JSON form of the trade list, how damaged lists load, the figures of
 * Wallet::Stats and the repeatability of SeededRandom. SampleTrade supplies the trades for the
 * round trip and for the counts in the summary.
 */
#include "internal/engine/wallet.h"

#include <gtest/gtest.h>

#include "internal/engine/random.h"

namespace morva::engine {
namespace {

// Gives the numeric fields distinct, nonzero values, so a lost or swapped key shows up in a
// comparison. They fit a buy from 1 ETH and 1000 USDC: 0.051 * 1950.25 = 99.46275 is paid, leaving
// 900.53725, and 1 + 0.051 - 0.005 gas leaves 1.046 ETH. Only the direction follows the argument.
PaperTrade SampleTrade(Side side) {
  PaperTrade t;
  t.ID = 7;
  t.Timestamp = "2024-05-10T17:00:00Z";
  t.Direction = side;
  t.GridLevel = 3;
  t.TriggerPrice = 1960.7843137254902;
  t.ExecutionPrice = 1950.25;
  t.ETHAmount = 0.051;
  t.USDCAmount = 99.46275;
  t.SlippagePct = 0.123;
  t.GasCost = 0.005;
  t.BalanceAfter = {1.046, 900.53725};
  return t;
}

TEST(PaperTradeJSONTest, WritesEveryKeyInOrderAndReadsBack) {
  std::string text = EncodePaperTrades({SampleTrade(Side::kBuy)});
  // The exact text is compared because stored lists have this form; key order and the digits of
  // each number count.
  EXPECT_EQ(text,
            R"([{"id":7,"timestamp":"2024-05-10T17:00:00Z","side":"buy","gridLevel":3,)"
            R"("triggerPrice":1960.7843137254902,"executionPrice":1950.25,"ethAmount":0.051,)"
            R"("usdcAmount":99.46275,"slippagePercent":0.123,"gasCost":0.005,)"
            R"("balanceAfter":{"eth":1.046,"usdc":900.53725}}])");
  auto back = DecodePaperTrades(text);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], SampleTrade(Side::kBuy));
  EXPECT_EQ(EncodePaperTrades({}), "[]");
}

TEST(PaperTradeJSONTest, StoredListsThatDoNotDecodeLoadAsFewerTrades) {
  struct Case {
    const char* text;
    size_t trades;
    const char* problem;  // nullptr: the list is read whole
  };
  const Case cases[] = {
      {"", 0, nullptr},
      {"null", 0, nullptr},
      {"[]", 0, nullptr},
      {"not json", 0, "not JSON: "},
      {R"({"id":1})", 0, "not a JSON array"},
      // Readable trades survive beside one that is not a trade object; the first is named.
      {R"([{"id":1,"side":"buy"},"junk",{"id":"two"},{"id":3}])", 2,
       "trade 2 of 4: not a readable trade object"},
      {R"([{"id":1,"balanceAfter":{"eth":"lots"}}])", 0,
       "trade 1 of 1: not a readable trade object"},
      // Whole numbers only, and only those an int64 holds.
      {R"([{"id":2.0,"gridLevel":3}])", 1, nullptr},
      {R"([{"gridLevel":1e30}])", 0, "trade 1 of 1: not a readable trade object"},
      {R"([{"gridLevel":-1e30}])", 0, "trade 1 of 1: not a readable trade object"},
      {R"([{"id":18446744073709551615}])", 0, "trade 1 of 1: not a readable trade object"},
      {R"([{"id":1.5}])", 0, "trade 1 of 1: not a readable trade object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PaperTradeList list = ReadPaperTrades(c.text);
    EXPECT_EQ(list.trades.size(), c.trades);
    // Both entry points must keep the same trades, whether or not the caller asks for the problem.
    EXPECT_EQ(DecodePaperTrades(c.text), list.trades);
    if (c.problem == nullptr) {
      EXPECT_FALSE(list.problem) << list.problem->message();
    } else {
      ASSERT_TRUE(list.problem);
      // Only the beginning is compared, so the parser's own wording after "not JSON: " may change.
      EXPECT_TRUE(list.problem->message().starts_with(c.problem)) << list.problem->message();
    }
  }
  // Objects with most keys missing still count as trades, and their unset numbers read as zero.
  auto partial = DecodePaperTrades(R"([{"side":"sell"},{"id":2},{"side":"unknown"}])");
  ASSERT_EQ(partial.size(), 3u);
  EXPECT_EQ(partial[0].ID, 0);
  EXPECT_EQ(partial[0].GasCost, 0);
  // Anything but "buy" is a sell, a missing side included.
  EXPECT_EQ(partial[0].Direction, Side::kSell);
  EXPECT_EQ(partial[1].Direction, Side::kSell);
  EXPECT_EQ(partial[2].Direction, Side::kSell);
}

TEST(WalletTest, Stats) {
  Time start = Time::FromUnixNanos(1'700'000'000'000'000'000);
  Wallet w = Wallet::Fresh(1, 1000, start);
  // The balances are set by hand and need not follow from the sample trades, which Stats only
  // counts by direction.
  w.ETHBalance = 1.05;
  w.USDCBalance = 900;
  w.TotalGas = 0.01;
  w.Trades = {SampleTrade(Side::kBuy), SampleTrade(Side::kSell), SampleTrade(Side::kSell)};

  // At 2000 the wallet is worth 1.05 * 2000 + 900 = 3000, the same as the untouched 1 ETH and 1000
  // USDC, so the P&L is zero up to rounding.
  PaperStats at2000 = w.Stats(2000, start);
  EXPECT_DOUBLE_EQ(at2000.HodlValueUSD, 3000);
  EXPECT_DOUBLE_EQ(at2000.CurrentValueUSD, 3000);
  EXPECT_NEAR(at2000.UnrealizedPnL, 0, 1e-9);
  EXPECT_NEAR(at2000.UnrealizedPnLPct, 0, 1e-9);
  EXPECT_DOUBLE_EQ(at2000.GasSpentUSD, 20);
  EXPECT_EQ(at2000.RunningTimeHours, 0);

  // At 2200 it is 3210 against 3200, and 10 / 3200 is 0.3125 percent.
  PaperStats at2200 = w.Stats(2200, start.Add(std::chrono::minutes(90)));
  EXPECT_DOUBLE_EQ(at2200.HodlValueUSD, 3200);
  EXPECT_DOUBLE_EQ(at2200.CurrentValueUSD, 3210);
  EXPECT_NEAR(at2200.UnrealizedPnL, 10, 1e-9);
  EXPECT_NEAR(at2200.UnrealizedPnLPct, 0.3125, 1e-9);
  EXPECT_EQ(at2200.TotalTrades, 3);
  EXPECT_EQ(at2200.BuyTrades, 1);
  EXPECT_EQ(at2200.SellTrades, 2);
  EXPECT_DOUBLE_EQ(at2200.RunningTimeHours, 1.5);

  // With nothing held the percentage has a zero base and must come out as 0, not NaN.
  EXPECT_EQ(Wallet::Fresh(0, 0, start).Stats(2000, start).UnrealizedPnLPct, 0);
}

TEST(SeededRandomTest, RepeatsForOneSeedAndStaysInTheUnitInterval) {
  // Generators a and b share a seed and are drawn in step, so each pair must match exactly; c
  // needs to differ just once in the run.
  SeededRandom a(42), b(42), c(43);
  bool differs = false;
  for (int i = 0; i < 1000; ++i) {
    double x = a.Uniform();
    EXPECT_GE(x, 0);
    EXPECT_LT(x, 1);
    EXPECT_EQ(x, b.Uniform());
    differs = differs || x != c.Uniform();
  }
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace morva::engine
