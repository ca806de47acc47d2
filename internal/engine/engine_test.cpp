#include "internal/engine/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace morva::engine {
namespace {

// A source that hands out fixed numbers, so amounts can be checked exactly.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(double u) : u_(u) {}
  double Uniform() override {
    ++draws;
    return u_;
  }
  int draws = 0;

 private:
  double u_;
};

const Time kT0 = Time::FromUnixNanos(1'715'360'400'000'000'000);  // 2024-05-10T17:00:00Z

// Four levels around 2000, 2 % apart, 100 USDC each: buys at 1922.34 and 1960.78, sells at 2040
// and 2080.8; a fresh wallet of 1 ETH and 1000 USDC.
Engine FourLevels(Settings s = {}, double eth = 1, double usdc = 1000) {
  s.LevelCount = 4;
  s.SpacingPercent = 2;
  s.AmountPerGrid = 100;
  State st;
  st.wallet = Wallet::Fresh(eth, usdc, kT0);
  Engine e(s, std::move(st));
  EXPECT_TRUE(e.RebuildGrid(2000));
  return e;
}

TEST(EngineTest, TriggeredLevelAndAmounts) {
  struct Case {
    const char* name;
    double price;
    double u;  // the random draw
    std::optional<int> level;
    Side side = Side::kBuy;
  };
  const Case cases[] = {
      {"inside the grid nothing triggers", 2000, 0.5, std::nullopt},
      {"a buy triggers at its price", 1960.7843137254902, 0, 1},
      {"the first crossed level in list order wins", 1900, 0, 0},
      {"a sell triggers at or above its price", 2100, 0.5, 2, Side::kSell},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e = FourLevels();
    FixedRandom random(c.u);
    Decision d = e.OnPrice(c.price, kT0, random);
    ASSERT_EQ(d.triggered.has_value(), c.level.has_value());
    if (!c.level) {
      EXPECT_EQ(random.draws, 0);
      continue;
    }
    EXPECT_EQ(random.draws, 1);
    ASSERT_TRUE(d.fill);
    EXPECT_FALSE(d.refusal);
    const strategy::GridLevel& level = e.state().Grid[static_cast<size_t>(*c.level)];
    const Fill& f = *d.fill;
    EXPECT_EQ(f.order.Level, *c.level);
    EXPECT_EQ(f.order.side, c.side);
    EXPECT_EQ(f.order.LevelPrice, level.Price);
    EXPECT_EQ(f.order.ExpectedUSDC, level.Quantity * c.price);
    EXPECT_EQ(f.Slippage, c.u * 0.5 / 100);
    EXPECT_EQ(f.Gas, 0.005);
    if (c.side == Side::kBuy) {
      // A buy pays the expected USDC and receives less ETH by the slippage.
      EXPECT_EQ(f.USDCAmount, f.order.ExpectedUSDC);
      EXPECT_EQ(f.ETHAmount, level.Quantity * (1 - f.Slippage));
      EXPECT_EQ(f.Record.BalanceAfter.ETH, 1 + f.ETHAmount - 0.005);
      EXPECT_EQ(f.Record.BalanceAfter.USDC, 1000 - f.USDCAmount);
    } else {
      // A sell gives the level's ETH and receives less USDC by the slippage.
      EXPECT_EQ(f.ETHAmount, level.Quantity);
      EXPECT_EQ(f.USDCAmount, f.order.ExpectedUSDC * (1 - f.Slippage));
      EXPECT_EQ(f.Record.BalanceAfter.ETH, 1 - f.ETHAmount - 0.005);
      EXPECT_EQ(f.Record.BalanceAfter.USDC, 1000 + f.USDCAmount);
    }
    EXPECT_EQ(f.Record.ID, 1);
    EXPECT_EQ(f.Record.Timestamp, "2024-05-10T17:00:00Z");
    EXPECT_EQ(f.Record.SlippagePct, f.Slippage * 100);
    EXPECT_EQ(f.TxHash, c.side == Side::kBuy ? "0xPAPER_BUY_17ce2f3207c5a000"
                                             : "0xPAPER_SELL_17ce2f3207c5a000");
    // Deciding changes nothing.
    EXPECT_FALSE(e.state().Grid[static_cast<size_t>(*c.level)].Filled);
    EXPECT_TRUE(e.state().wallet->Trades.empty());
  }
}

TEST(EngineTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    Settings settings;
    double eth, usdc, price;
    const char* reason;  // nullptr: the trade goes through
    bool usdcExactlyNeeded = false;
    RefusalReason kind = RefusalReason::kLiveTrading;
  };
  Settings live;
  live.PaperTrading = false;
  const Case cases[] = {
      {"a buy needs the USDC", {}, 1, 10, 1950,
       "insufficient USDC: have 10.00, need 99.45", false, RefusalReason::kInsufficientUSDC},
      {"a buy of exactly the balance goes through", {}, 1, 0, 1950, nullptr, true},
      {"a sell needs its ETH and the gas", {}, 0.05, 1000, 2050,
       "insufficient ETH: have 0.050000, need 0.054020", false, RefusalReason::kInsufficientETH},
      {"live mode refuses every trade", live, 1, 1000, 1950,
       "live trading not yet implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e = FourLevels(c.settings, c.eth, c.usdc);
    if (c.usdcExactlyNeeded) {
      State st = e.state();
      st.wallet->USDCBalance = st.Grid[1].Quantity * c.price;
      ASSERT_TRUE(e.Restore(st));
    }
    FixedRandom random(0);
    Decision d = e.OnPrice(c.price, kT0, random);
    ASSERT_TRUE(d.triggered);
    if (c.reason == nullptr) {
      ASSERT_TRUE(d.fill);
      ASSERT_TRUE(e.Apply(*d.fill));
      EXPECT_EQ(e.state().wallet->USDCBalance, 0);
      continue;
    }
    ASSERT_TRUE(d.refusal);
    EXPECT_FALSE(d.fill);
    EXPECT_EQ(d.refusal->message(), c.reason);
    EXPECT_EQ(d.refusal_reason, c.kind);
  }
  Engine noWallet(Settings{}, State{});
  ASSERT_TRUE(noWallet.RebuildGrid(2000));
  FixedRandom random(0);
  Decision refused = noWallet.OnPrice(1900, kT0, random);
  EXPECT_EQ(refused.refusal->message(), "paper wallet not initialized");
  EXPECT_EQ(refused.refusal_reason, RefusalReason::kNoWallet);
}

TEST(EngineTest, ApplyFillsTheLevelCountsAndReArmsTheFilledNeighbour) {
  Engine e = FourLevels();
  FixedRandom random(0.25);

  Decision buy = e.OnPrice(1950, kT0, random);
  ASSERT_TRUE(buy.fill);
  EXPECT_FALSE(buy.fill->Rearmed);  // the sell above is not filled
  auto after = e.After(*buy.fill);
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_TRUE(e.Apply(*buy.fill));
  EXPECT_EQ(e.state().Grid, after->Grid);
  EXPECT_EQ(e.state().wallet->Trades, after->wallet->Trades);
  EXPECT_TRUE(e.state().Grid[1].Filled);
  EXPECT_EQ(e.state().Grid[1].FilledAt, kT0);
  EXPECT_EQ(e.state().Grid[1].TxHash, buy.fill->TxHash);
  EXPECT_EQ(e.state().TradesExecuted, 1);
  EXPECT_EQ(e.state().wallet->TotalGas, 0.005);

  // The filled buy no longer triggers; the sell above it does and re-arms it.
  Time t1 = kT0.Add(std::chrono::seconds(30));
  EXPECT_FALSE(e.OnPrice(1950, t1, random).triggered);
  Decision sell = e.OnPrice(2040, t1, random);
  ASSERT_TRUE(sell.fill);
  EXPECT_EQ(sell.fill->order.Level, 2);
  EXPECT_EQ(sell.fill->Rearmed, 1);
  EXPECT_EQ(sell.fill->Record.ID, 2);
  EXPECT_EQ(sell.fill->Record.BalanceAfter.ETH,
            buy.fill->Record.BalanceAfter.ETH - sell.fill->ETHAmount - 0.005);
  ASSERT_TRUE(e.Apply(*sell.fill));
  EXPECT_FALSE(e.state().Grid[1].Filled);
  EXPECT_FALSE(e.state().Grid[1].FilledAt);
  EXPECT_FALSE(e.state().Grid[1].TxHash);
  EXPECT_TRUE(e.state().Grid[2].Filled);
  EXPECT_EQ(e.state().TradesExecuted, 2);
  ASSERT_EQ(e.state().wallet->Trades.size(), 2u);
  EXPECT_EQ(e.state().wallet->ETHBalance, sell.fill->Record.BalanceAfter.ETH);
  EXPECT_EQ(e.state().wallet->USDCBalance, sell.fill->Record.BalanceAfter.USDC);
  EXPECT_EQ(e.state().wallet->TotalGas, 0.01);
}

TEST(EngineTest, RestoreRefusesAStateItCannotTradeOn) {
  const Engine good = FourLevels();
  struct Case {
    const char* name;
    std::function<void(State&)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"an index that is not the position", [](State& s) { s.Grid[3].Index = 9; },
       "grid: level 3: index is 9"},
      {"an unknown side", [](State& s) { s.Grid[0].Side = "hold"; },
       "grid: level 0: side \"hold\" is neither buy nor sell"},
      {"a base price no market gives", [](State& s) { s.BasePrice = 2; },
       "base price 2 is outside the sane price range"},
      {"a base price that is not a number", [](State& s) { s.BasePrice = NAN; },
       "base price nan is outside the sane price range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e = good;
    State spoilt = e.state();
    c.spoil(spoilt);
    auto st = e.Restore(spoilt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(e.state().Grid, good.state().Grid);  // the state in use stays
    EXPECT_EQ(e.state().BasePrice, good.state().BasePrice);
  }
  State none = good.state();
  none.BasePrice = 0;  // no centre of its own
  Engine e = good;
  EXPECT_TRUE(e.Restore(none));
}

TEST(EngineTest, AFillOutsideTheGridIsAnErrorNotAWrite) {
  Engine e = FourLevels();
  FixedRandom random(0);
  Decision d = e.OnPrice(1950, kT0, random);
  ASSERT_TRUE(d.fill);
  struct Case {
    const char* name;
    int level;
    std::optional<int> rearmed;
    const char* error;
  };
  const Case cases[] = {
      {"a level past the end", 4, std::nullopt,
       "fill of grid level 4: level 4 is not in the grid of 4 levels"},
      {"a negative level", -1, std::nullopt,
       "fill of grid level -1: level -1 is not in the grid of 4 levels"},
      {"a neighbour past the end", 1, 1000,
       "fill of grid level 1: level 1000 is not in the grid of 4 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fill bad = *d.fill;
    bad.order.Level = c.level;
    bad.Rearmed = c.rearmed;
    auto next = e.After(bad);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), c.error);
    auto applied = e.Apply(bad);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), c.error);
    EXPECT_EQ(e.state().TradesExecuted, 0);
    EXPECT_TRUE(e.state().wallet->Trades.empty());
  }

  // A stray Index that bypassed Restore: the level is traded by its position, its neighbour
  // found from there, and nothing lands outside the grid.
  State stray = FourLevels().state();
  stray.Grid[1].Index = 1'000'000;
  stray.Grid[2].Filled = true;
  Engine byPosition(Settings{}, stray);
  Decision buy = byPosition.OnPrice(1950, kT0, random);
  ASSERT_TRUE(buy.fill);
  EXPECT_EQ(buy.fill->order.Level, 1);
  EXPECT_EQ(buy.fill->Rearmed, 2);
  ASSERT_TRUE(byPosition.Apply(*buy.fill));
  EXPECT_TRUE(byPosition.state().Grid[1].Filled);
  EXPECT_FALSE(byPosition.state().Grid[2].Filled);
}

TEST(EngineTest, SameSeedSameTrades) {
  auto run = [](uint64_t seed) {
    Engine e = FourLevels();
    SeededRandom random(seed);
    std::vector<double> amounts;
    const double path[] = {1950, 2050, 1950, 2050, 1900, 2100};
    Time t = kT0;
    for (double p : path) {
      t = t.Add(std::chrono::seconds(30));
      Decision d = e.OnPrice(p, t, random);
      if (!d.fill) continue;
      amounts.push_back(d.fill->ETHAmount);
      amounts.push_back(d.fill->USDCAmount);
      EXPECT_TRUE(e.Apply(*d.fill));
    }
    return amounts;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
  // Every price fills: each trade re-arms the level the next one needs.
  EXPECT_EQ(run(7).size(), 12u);
}

TEST(EngineTest, PriceSanityAndGridRebuilds) {
  Engine e(Settings{}, State{});
  for (double p : {99.99, 100000.01, 0.0, -5.0}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(e.AcceptPrice(p));
  }
  EXPECT_EQ(e.state().LastETHPrice, 0);
  EXPECT_TRUE(e.AcceptPrice(100));
  EXPECT_TRUE(e.AcceptPrice(100000));
  EXPECT_EQ(e.state().LastETHPrice, 100000);

  ASSERT_TRUE(e.RebuildGrid(2000));
  EXPECT_EQ(e.state().Grid.size(), 10u);
  Settings one;
  one.LevelCount = 1;
  Engine bad(one, e.state());
  auto st = bad.RebuildGrid(1500);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "calculate grid: level count must be at least 2");
  EXPECT_EQ(bad.state().Grid.size(), 10u);  // the old grid stays
  EXPECT_EQ(bad.state().BasePrice, 1500);   // with the new centre
}

TEST(EngineTest, FiguresOfTheReports) {
  Engine e = FourLevels();
  FixedRandom random(0);
  e.CountPriceCheck();
  e.CountPriceCheck();
  Decision d = e.OnPrice(1950, kT0, random);
  ASSERT_TRUE(e.Apply(*d.fill));

  Report r = e.Figures(2000, kT0.Add(std::chrono::hours(2)));
  EXPECT_EQ(r.PriceChecks, 2);
  EXPECT_EQ(r.TradesExecuted, 1);
  EXPECT_EQ(r.Grid.FilledBuys, 1);
  EXPECT_EQ(r.Grid.PendingBuys, 1);
  EXPECT_EQ(r.Grid.PendingSells, 2);
  ASSERT_TRUE(r.Paper);
  double eth = 1 + 100 / 1960.7843137254902 - 0.005;
  double usdc = 1000 - 100 / 1960.7843137254902 * 1950;
  EXPECT_DOUBLE_EQ(r.Paper->CurrentValueUSD, eth * 2000 + usdc);
  EXPECT_DOUBLE_EQ(r.Paper->HodlValueUSD, 3000);
  EXPECT_DOUBLE_EQ(r.Paper->GasSpentUSD, 10);
  EXPECT_EQ(r.Paper->TotalTrades, 1);
  EXPECT_DOUBLE_EQ(r.Paper->RunningTimeHours, 2);

  Settings live;
  live.PaperTrading = false;
  EXPECT_FALSE(Engine(live, e.state()).Figures(2000, kT0).Paper);
}

}  // namespace
}  // namespace morva::engine
