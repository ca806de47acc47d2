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
    // Counting the draws lets a test show that a check which triggers nothing takes nothing from
    // the source, so quiet checks do not shift the random sequence of later trades.
    ++draws;
    return u_;
  }
  int draws = 0;

 private:
  double u_;
};

const Time kT0 = Time::FromUnixNanos(1'715'360'400'000'000'000);  // 2024-05-10T17:00:00Z

// One price check of `price` at `at`.
Stepped Check(const Engine& e, Result<double> price, Time at, RandomSource& random) {
  // The engine is const here, so its state stays as it was until the caller passes the result to
  // Commit. Two checks in a row without a Commit both start from the same state.
  Stepped s = e.Step(Observation{at, std::move(price)}, random);
  e.Narrate(s);
  return s;
}

// A build around `centre` (as the S/R midpoint) at a price of `price`.
Stepped Build(const Engine& e, double centre, Result<double> price, bool keepBase = true) {
  // A centre of 2000 gives support 1800 and resistance 2200, the figures the analysis message is
  // later compared with.
  SRLevels sr{centre * 0.9, centre * 1.1, centre, "simple", 14};
  SeededRandom unused(0);  // a build draws nothing
  Stepped s = e.Step(Observation{kT0, std::move(price), Rebuild{sr, keepBase}}, unused);
  e.Narrate(s);
  return s;
}

// Preview and commit, as every user of the core does.
Status Apply(Engine& e, Stepped s) {
  auto change = e.Preview(std::move(s));
  if (!change) return Fail(change.error());
  return e.Commit(*change);
}

const Refused* RefusalOf(const Stepped& s) { return std::get_if<Refused>(&s.Effect); }

// Four levels around 2000, 2 % apart, 100 USDC each: buys at 1922.34 and 1960.78, sells at 2040
// and 2080.8; a fresh wallet of 1 ETH and 1000 USDC.
Engine FourLevels(Settings s = {}, double eth = 1, double usdc = 1000) {
  s.LevelCount = 4;
  s.SpacingPercent = 2;
  s.AmountPerGrid = 100;
  State st;
  st.Holdings = Wallet::Fresh(eth, usdc, kT0);
  Engine e(s, std::move(st));
  EXPECT_TRUE(Apply(e, Build(e, 2000, 2000)));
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
    Stepped d = Check(e, c.price, kT0, random);
    ASSERT_EQ(d.fill() != nullptr, c.level.has_value());
    if (!c.level) {
      EXPECT_TRUE(std::holds_alternative<NoTrigger>(d.Effect));
      EXPECT_EQ(random.draws, 0);
      EXPECT_TRUE(d.Events.empty());
      continue;
    }
    EXPECT_EQ(random.draws, 1);
    const strategy::GridLevel& level = e.state().Grid[static_cast<size_t>(*c.level)];
    const Fill& f = *d.fill();
    EXPECT_EQ(f.Triggered.Level, *c.level);
    EXPECT_EQ(f.Triggered.Direction, c.side);
    EXPECT_EQ(f.Triggered.LevelPrice, level.Price);
    EXPECT_EQ(f.Triggered.ExpectedUSDC, level.Quantity * c.price);
    EXPECT_EQ(f.Slippage, c.u * 0.5 / 100);
    EXPECT_EQ(f.Gas, 0.005);
    if (c.side == Side::kBuy) {
      // A buy pays the expected USDC and receives less ETH by the slippage.
      EXPECT_EQ(f.USDCAmount, f.Triggered.ExpectedUSDC);
      EXPECT_EQ(f.ETHAmount, level.Quantity * (1 - f.Slippage));
      EXPECT_EQ(f.Record.BalanceAfter.ETH, 1 + f.ETHAmount - 0.005);
      EXPECT_EQ(f.Record.BalanceAfter.USDC, 1000 - f.USDCAmount);
    } else {
      // A sell gives the level's ETH and receives less USDC by the slippage.
      EXPECT_EQ(f.ETHAmount, level.Quantity);
      EXPECT_EQ(f.USDCAmount, f.Triggered.ExpectedUSDC * (1 - f.Slippage));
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
    EXPECT_TRUE(e.state().Holdings->Trades.empty());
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
       "live trading not yet implemented (Phase 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e = FourLevels(c.settings, c.eth, c.usdc);
    if (c.usdcExactlyNeeded) {
      State st = e.state();
      st.Holdings->USDCBalance = st.Grid[1].Quantity * c.price;
      ASSERT_TRUE(e.Restore(st));
    }
    FixedRandom random(0);
    Stepped d = Check(e, c.price, kT0, random);
    if (c.reason == nullptr) {
      ASSERT_TRUE(d.fill());
      ASSERT_TRUE(Apply(e, d));
      EXPECT_EQ(e.state().Holdings->USDCBalance, 0);
      continue;
    }
    const Refused* refused = RefusalOf(d);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->why().message(), c.reason);
    EXPECT_EQ(refused->Reason, c.kind);
    // The announcement goes out for a refused trade too, and the refusal is printed.
    ASSERT_EQ(d.Events.size(), 3u);
    EXPECT_EQ(d.Events[1].to, Message::To::kChat);
    EXPECT_EQ(d.Events[2].text, std::string("Trade execution failed: ") + c.reason + "\n");
    EXPECT_TRUE(d.OnStored.empty());
    ASSERT_TRUE(Apply(e, d));
    EXPECT_EQ(e.state().TradesExecuted, 0);
    EXPECT_FALSE(e.state().Grid[1].Filled);
  }
  Engine noWallet(Settings{}, State{});
  ASSERT_TRUE(Apply(noWallet, Build(noWallet, 2000, 2000)));
  FixedRandom random(0);
  Stepped refused = Check(noWallet, 1900, kT0, random);
  ASSERT_TRUE(RefusalOf(refused));
  EXPECT_EQ(RefusalOf(refused)->why().message(), "paper wallet not initialized");
  EXPECT_EQ(RefusalOf(refused)->Reason, RefusalReason::kNoWallet);
}

// A fall through two buy levels and a bounce: the neighbour rule re-arms the upper buy, which
// buys again on the way down; the classic rule turns it into a sell that the bounce takes.
TEST(EngineTest, TheReArmRuleDecidesWhatABounceTrades) {
  struct Case {
    RearmMode mode;
    const char* trades;      // the fills, in order
    const char* level1Side;  // level 1 after the second buy
    const char* statusEnd;   // how the status line ends
  };
  const Case cases[] = {
      {RearmMode::kNeighbour, "BUY 1, BUY 0, BUY 1", "buy", "Trades: 0"},
      {RearmMode::kClassic, "BUY 1, BUY 0, SELL 1", "sell", "Trades: 0 | Re-arm: classic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trades);
    Settings s;
    s.Rearm = c.mode;
    Engine e = FourLevels(s);
    EXPECT_TRUE(e.StatusReport(2000, kT0)[0].text.ends_with(c.statusEnd))
        << e.StatusReport(2000, kT0)[0].text;
    FixedRandom random(0);
    std::string trades;
    Time at = kT0;
    for (double price : {1950.0, 1920.0, 1965.0, 1950.0}) {
      at = at.Add(std::chrono::seconds(30));
      Stepped d = Check(e, price, at, random);
      if (const Fill* f = d.fill()) {
        trades += Sprintf("%s%s %d", trades.empty() ? "" : ", ", SideLabel(f->Triggered.Direction),
                          f->Triggered.Level);
      }
      ASSERT_TRUE(Apply(e, d));
      if (price == 1920.0) {
        EXPECT_EQ(e.state().Grid[1].Side, c.level1Side);
      }
    }
    EXPECT_EQ(trades, c.trades);
  }
}

TEST(EngineTest, CommitFillsTheLevelCountsAndReArmsTheFilledNeighbour) {
  Engine e = FourLevels();
  FixedRandom random(0.25);

  Stepped buy = Check(e, 1950, kT0, random);
  ASSERT_TRUE(buy.fill());
  EXPECT_FALSE(buy.fill()->Rearmed);  // the sell above is not filled
  EXPECT_EQ(e.state().PriceChecks, 0);  // deciding changes nothing
  auto change = e.Preview(buy);
  ASSERT_TRUE(change) << change.error().message();
  const State after = e.After(*change);
  ASSERT_TRUE(e.Commit(*change));
  EXPECT_EQ(e.state().Grid, after.Grid);
  EXPECT_EQ(e.state().Holdings->Trades, after.Holdings->Trades);
  EXPECT_TRUE(e.state().Grid[1].Filled);
  EXPECT_EQ(e.state().Grid[1].FilledAt, kT0);
  EXPECT_EQ(e.state().Grid[1].TxHash, buy.fill()->TxHash);
  EXPECT_EQ(e.state().TradesExecuted, 1);
  EXPECT_EQ(e.state().PriceChecks, 1);
  EXPECT_EQ(e.state().LastETHPrice, 1950);
  EXPECT_EQ(e.state().Holdings->TotalGas, 0.005);
  ASSERT_EQ(buy.OnStored.size(), 1u);
  EXPECT_EQ(buy.OnStored[0].text, "[PAPER] BUY executed: 0.050936 ETH for 99.45 USDC (slippage: "
                                  "0.125%, gas: 0.005000 ETH)\n");

  // The filled buy no longer triggers; the sell above it does and re-arms it.
  Time t1 = kT0.Add(std::chrono::seconds(30));
  EXPECT_FALSE(Check(e, 1950, t1, random).fill());
  Stepped sell = Check(e, 2040, t1, random);
  ASSERT_TRUE(sell.fill());
  EXPECT_EQ(sell.fill()->Triggered.Level, 2);
  EXPECT_EQ(sell.fill()->Rearmed, 1);
  EXPECT_EQ(sell.fill()->Record.ID, 2);
  EXPECT_EQ(sell.fill()->Record.BalanceAfter.ETH,
            buy.fill()->Record.BalanceAfter.ETH - sell.fill()->ETHAmount - 0.005);
  ASSERT_EQ(sell.OnStored.size(), 2u);
  EXPECT_EQ(sell.OnStored[1].text, "Reset grid level 1 for opposite trade\n");
  ASSERT_TRUE(Apply(e, sell));
  EXPECT_FALSE(e.state().Grid[1].Filled);
  EXPECT_FALSE(e.state().Grid[1].FilledAt);
  EXPECT_FALSE(e.state().Grid[1].TxHash);
  EXPECT_TRUE(e.state().Grid[2].Filled);
  EXPECT_EQ(e.state().TradesExecuted, 2);
  ASSERT_EQ(e.state().Holdings->Trades.size(), 2u);
  EXPECT_EQ(e.state().Holdings->ETHBalance, sell.fill()->Record.BalanceAfter.ETH);
  EXPECT_EQ(e.state().Holdings->USDCBalance, sell.fill()->Record.BalanceAfter.USDC);
  EXPECT_EQ(e.state().Holdings->TotalGas, 0.01);
}

// A replay's way: the same state as Preview and Commit, and a step only on the state it was
// taken on.
TEST(EngineTest, TakeIsPreviewAndCommitAtOnce) {
  Engine taking = FourLevels();
  Engine committing = taking;
  FixedRandom random(0.25);
  const Stepped buy = Check(taking, 1950, kT0, random);
  ASSERT_TRUE(buy.fill());
  const Stepped stale = Check(taking, 2000, kT0, random);
  ASSERT_TRUE(taking.Take(buy));
  ASSERT_TRUE(Apply(committing, buy));
  EXPECT_EQ(taking.state().Grid, committing.state().Grid);
  EXPECT_EQ(taking.state().Holdings->Trades, committing.state().Holdings->Trades);
  EXPECT_EQ(taking.state().PriceChecks, 1);

  for (const Stepped* again : {&stale, &buy}) {
    auto refused = taking.Take(*again);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "step taken on an earlier state of the core");
  }
  EXPECT_EQ(taking.state().TradesExecuted, 1);
  EXPECT_EQ(taking.state().LastETHPrice, 1950);
  EXPECT_EQ(taking.state().PriceChecks, 1);
}

// Each case damages one field of a good state and expects Restore to name it and keep the engine's
// current state.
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
    // A fresh copy per case keeps `good` as the reference to compare with after the refused
    // Restore.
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
  // Zero stands for no base price and is accepted, unlike 2, which is outside the range.
  none.BasePrice = 0;  // no centre of its own
  Engine e = good;
  EXPECT_TRUE(e.Restore(none));
}

TEST(EngineTest, AFillOutsideTheGridIsAnErrorNotAWrite) {
  Engine e = FourLevels();
  FixedRandom random(0);
  Stepped d = Check(e, 1950, kT0, random);
  ASSERT_TRUE(d.fill());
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
    Stepped bad = d;
    Fill f = *d.fill();
    f.Triggered.Level = c.level;
    f.Rearmed = c.rearmed;
    bad.Effect = Filled{std::move(f)};
    auto next = e.Preview(bad);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), c.error);
    auto applied = Apply(e, bad);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), c.error);
    auto taken = e.Take(bad);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), c.error);
    EXPECT_EQ(e.state().TradesExecuted, 0);
    EXPECT_EQ(e.state().PriceChecks, 0);
    EXPECT_TRUE(e.state().Holdings->Trades.empty());
  }

  // A stray Index that bypassed Restore: the level is traded by its position, its neighbour
  // found from there, and nothing lands outside the grid.
  State stray = FourLevels().state();
  stray.Grid[1].Index = 1'000'000;
  stray.Grid[2].Filled = true;
  Engine byPosition(Settings{}, stray);
  Stepped buy = Check(byPosition, 1950, kT0, random);
  ASSERT_TRUE(buy.fill());
  EXPECT_EQ(buy.fill()->Triggered.Level, 1);
  EXPECT_EQ(buy.fill()->Rearmed, 2);
  ASSERT_TRUE(Apply(byPosition, buy));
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
      Stepped d = Check(e, p, t, random);
      if (!d.fill()) continue;
      amounts.push_back(d.fill()->ETHAmount);
      amounts.push_back(d.fill()->USDCAmount);
      EXPECT_TRUE(Apply(e, d));
    }
    return amounts;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
  // Every price fills: each trade re-arms the level the next one needs.
  EXPECT_EQ(run(7).size(), 12u);
}

TEST(EngineTest, PriceChecksDecideOnTheLastBelievedPrice) {
  Engine e = FourLevels();
  State none = e.state();
  none.LastETHPrice = 0;  // a restored grid: no price believed yet
  ASSERT_TRUE(e.Restore(none));
  FixedRandom random(0);
  struct Case {
    const char* name;
    Result<double> price;
    PriceVerdict verdict;
    const char* line;  // the first line printed
  };
  const Case cases[] = {
      {"below the range", 99.99, PriceVerdict::kOutOfRange, "ETH price 99.99 failed sanity check\n"},
      {"above the range", 100000.01, PriceVerdict::kOutOfRange,
       "ETH price 100000.01 failed sanity check\n"},
      {"not a number", NAN, PriceVerdict::kOutOfRange, "ETH price nan failed sanity check\n"},
      {"a failed fetch", Fail("status 500"), PriceVerdict::kFetchFailed,
       "Failed to fetch ETH price: status 500\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Before any price was believed the check has nothing to go on.
    Stepped first = Check(e, c.price, kT0, random);
    EXPECT_EQ(first.Verdict, c.verdict);
    EXPECT_FALSE(first.Accepted);
    EXPECT_TRUE(std::holds_alternative<Skipped>(first.Effect));
    ASSERT_EQ(first.Events.size(), 2u);
    EXPECT_EQ(first.Events[0].text, c.line);
    EXPECT_EQ(first.Events[1].text, "Could not fetch ETH price, skipping tick\n");
    EXPECT_EQ(first.PriceChecks, 1);

    // After one, the check trades on it: 1950 crosses the buy at 1960.78.
    Engine later = e;
    ASSERT_TRUE(Apply(later, Check(later, 1950, kT0, random)));
    State unfilled = later.state();
    unfilled.Grid[1].Filled = false;
    ASSERT_TRUE(later.Restore(unfilled));
    Stepped next = Check(later, c.price, kT0, random);
    EXPECT_FALSE(next.Accepted);
    EXPECT_EQ(next.Price, 1950);
    ASSERT_TRUE(next.fill());
    EXPECT_EQ(next.fill()->Triggered.Price, 1950);
  }
  for (double edge : {100.0, 100000.0}) {
    Stepped s = Check(e, edge, kT0, random);
    EXPECT_EQ(s.Verdict, PriceVerdict::kAccepted);
    EXPECT_EQ(s.Accepted, edge);
  }
  // A check that may not trade takes the price all the same.
  Stepped held = e.Step(Observation{kT0, 1950, std::nullopt, false}, random);
  e.Narrate(held);
  EXPECT_TRUE(std::holds_alternative<NoTrigger>(held.Effect));
  EXPECT_EQ(held.LastETHPrice, 1950);
  EXPECT_TRUE(held.Events.empty());
}

TEST(EngineTest, Rebuilds) {
  Settings four;
  four.LevelCount = 4;
  Settings one;
  one.LevelCount = 1;
  State restored;
  restored.BasePrice = 1800;
  struct Case {
    const char* name;
    Settings settings;
    State state;
    Result<double> price;
    bool keepBase;
    double centre;
    const char* error;  // nullptr: built
    bool permanent = false;
  };
  const Case cases[] = {
      {"around the midpoint", four, {}, 2000, true, 2000, nullptr},
      {"a restored base price wins", four, restored, 2000, true, 1800, nullptr},
      {"a recentring drops it", four, restored, 2000, false, 2000, nullptr},
      {"no price at all", four, restored, Fail("down"), false, 2000,
       "cannot initialize grid: invalid ETH price"},
      {"settings that never build", one, {}, 2000, true, 2000,
       "calculate grid: level count must be at least 2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(c.settings, c.state);
    Stepped s = Build(e, 2000, c.price, c.keepBase);
    // A failed build keeps the old grid but takes the new centre.
    EXPECT_EQ(s.BasePrice, c.centre);
    EXPECT_EQ(s.PriceChecks, 0);
    if (c.error) {
      const auto* failed = std::get_if<NotRebuilt>(&s.Effect);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->Why.message(), c.error);
      EXPECT_EQ(failed->Permanent, c.permanent);
      EXPECT_FALSE(s.Grid);
      continue;
    }
    ASSERT_TRUE(s.rebuilt());
    ASSERT_EQ(s.Events.size(), 2u);
    EXPECT_EQ(s.Events[0].text, "S/R Analysis (simple, 14d): Support $1800.00 | Resistance "
                                "$2200.00 | Midpoint $2000.00");
    EXPECT_EQ(s.Events[1].text.substr(0, 30), "Grid initialized: 4 levels fro");
    ASSERT_TRUE(Apply(e, s));
    EXPECT_EQ(e.state().Grid.size(), 4u);
    EXPECT_EQ(e.state().LastETHPrice, 2000);
  }

  // Without an analysis the range is drawn around the price itself.
  Engine e(four, State{});
  SeededRandom random(1);
  Stepped fallback = e.Step(Observation{kT0, 2100, Rebuild{}}, random);
  e.Narrate(fallback);
  ASSERT_TRUE(fallback.rebuilt());
  EXPECT_EQ(fallback.Events[0].text, "S/R Analysis (fallback, 0d): Support $1890.00 | Resistance "
                                     "$2310.00 | Midpoint $2100.00");
  ASSERT_TRUE(Apply(e, fallback));

  // Recentring on the grid in use while nothing is filled changes nothing; once a level is
  // filled the same centre gives a fresh grid.
  Stepped same = Build(e, 2100, 2100, false);
  ASSERT_TRUE(std::holds_alternative<AlreadyCentred>(same.Effect));
  ASSERT_EQ(same.Events.size(), 1u);
  EXPECT_EQ(same.Events[0].text,
            "[BOT] Grid already centred at $2100.00 with no level filled - keeping it\n");
  State filled = e.state();
  filled.Grid[0].Filled = true;
  ASSERT_TRUE(e.Restore(filled));
  EXPECT_TRUE(Build(e, 2100, 2100, false).rebuilt());
  EXPECT_TRUE(Build(e, 2100, 2100, true).rebuilt());
}

TEST(EngineTest, FiguresOfTheReports) {
  Engine e = FourLevels();
  FixedRandom random(0);
  ASSERT_TRUE(Apply(e, Check(e, 2000, kT0, random)));
  ASSERT_TRUE(Apply(e, Check(e, 1950, kT0, random)));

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

// Live: a crossed level is submitted and waits, untouched by later prices, until its swap
// settles (filled exactly as a paper trade fills: counted, its filled neighbour re-armed) or is
// released (armed again).
TEST(EngineTest, ALiveLevelWaitsForItsSwap) {
  Settings live;
  live.PaperTrading = false;
  live.LiveExecution = true;
  Engine e = FourLevels(live);
  FixedRandom random(0.5);
  // The sell above is filled, so the buy's settlement re-arms it.
  State st = e.state();
  st.Grid[2].Filled = true;
  st.Grid[2].TxHash = "0xsold";
  ASSERT_TRUE(e.Restore(st));

  Stepped buy = Check(e, 1950, kT0, random);
  const Submitted* sub = buy.submitted();
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(random.draws, 0);
  EXPECT_EQ(sub->Triggered.Level, 1);
  EXPECT_EQ(sub->Intent, SwapIntent(1, kT0));
  ASSERT_GE(buy.Events.size(), 2u);
  EXPECT_EQ(buy.Events[1].text,
            "Executing BUY at grid level 1: ~0.051000 ETH for ~99.45 USDC (@ $1950.00/ETH)");
  auto change = e.Preview(buy);
  ASSERT_TRUE(change);
  // A change made before the state moved on is refused.
  ASSERT_TRUE(Apply(e, Check(e, 2000, kT0, random)));
  EXPECT_EQ(e.Commit(*change).error().message(), "change made on an earlier state of the core");
  ASSERT_TRUE(Apply(e, Check(e, 1950, kT0, random)));
  EXPECT_EQ(e.state().Grid[1].Pending, sub->Intent);
  EXPECT_FALSE(e.state().Grid[1].Filled);
  EXPECT_EQ(e.state().TradesExecuted, 0);

  // No second swap for the level, nor a new grid over it; a lower price reaches the next buy.
  EXPECT_TRUE(std::holds_alternative<NoTrigger>(Check(e, 1950, kT0, random).Effect));
  EXPECT_EQ(Check(e, 1900, kT0, random).submitted()->Triggered.Level, 0);
  const Stepped rebuild = Build(e, 2100, 2100, false);
  const auto* refused = std::get_if<NotRebuilt>(&rebuild.Effect);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Why.message(), "cannot initialize grid: a swap is pending at grid level 1");

  Settlement stray;
  stray.Intent = "swap-9";
  EXPECT_EQ(e.Settle(stray).error().message(),
            "no grid level is pending for swap swap-9");
  Settlement done{sub->Intent, kT0, 1955, 1950, 0.051, 99.7, 0.0002, "0xabc", {1.05, 900.3}};
  auto settled = e.Settle(done);
  ASSERT_TRUE(settled);
  e.Narrate(*settled);
  const Fill* f = settled->fill();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Rearmed, 2);
  EXPECT_NEAR(f->Slippage, 5.0 / 1950, 1e-12);
  EXPECT_EQ(settled->OnStored[0].text,
            "BUY executed at grid level 1: 0.051000 ETH for 99.70 USDC at $1955.00/ETH (gas: "
            "0.000200 ETH, tx 0xabc)\n");
  const int64_t checks = e.state().PriceChecks;
  ASSERT_TRUE(Apply(e, *settled));
  EXPECT_EQ(e.state().PriceChecks, checks);
  EXPECT_TRUE(e.state().Grid[1].Filled);
  EXPECT_FALSE(e.state().Grid[1].Pending);
  EXPECT_EQ(e.state().Grid[1].TxHash, "0xabc");
  EXPECT_FALSE(e.state().Grid[2].Filled);
  EXPECT_EQ(e.state().TradesExecuted, 1);
  EXPECT_EQ(e.state().Holdings->ETHBalance, 1.05);  // the chain's balances, not a simulation
  EXPECT_EQ(e.state().Holdings->Trades.back().BalanceAfter, (BalSnap{1.05, 900.3}));

  // A swap that did not fill arms its level again.
  Stepped sell = Check(e, 2050, kT0, random);
  ASSERT_TRUE(sell.submitted());
  ASSERT_TRUE(Apply(e, sell));
  EXPECT_FALSE(Check(e, 2050, kT0, random).submitted());
  auto released = e.Release(sell.submitted()->Intent, kT0);
  ASSERT_TRUE(released);
  ASSERT_TRUE(Apply(e, *released));
  EXPECT_FALSE(e.state().Grid[2].Pending);
  EXPECT_EQ(Check(e, 2050, kT0, random).submitted()->Triggered.Level, 2);
  EXPECT_FALSE(e.Release(sell.submitted()->Intent, kT0));
}

// Live, the risk limits refuse a crossed level before any swap is made, each with its figures;
// paper trading reads none of them. The wallet holds 1 ETH: the buy at 1950 takes 0.051 ETH, the
// sale at 2050 gives 0.049.
TEST(EngineTest, LiveLimitsRefuseBeforeASwap) {
  struct Case {
    const char* name;
    Limits limits;
    double price;
    int64_t tradesToday;
    std::optional<RefusalReason> refused;  // none: submitted
    const char* why;
  };
  const Case cases[] = {
      {"under the daily limit", {.MaxDailyTrades = 2}, 1950, 1, {}, ""},
      {"at the daily limit", {.MaxDailyTrades = 2}, 2050, 2, RefusalReason::kDailyTradeLimit,
       "daily trade limit reached: 2 trades today, MAX_DAILY_TRADES is 2"},
      {"a buy over the position", {.MaxPositionUSD = 2000}, 1950, 0, RefusalReason::kPositionLimit,
       "position limit: the buy would hold $2049.45 of ETH, MAX_POSITION_SIZE_USD is 2000.00"},
      {"a buy within the position", {.MaxPositionUSD = 2100}, 1950, 0, {}, ""},
      {"a sale is no position", {.MaxPositionUSD = 1}, 2050, 0, {}, ""},
      {"a sale into the reserve", {.MinETHForGas = 0.96}, 2050, 0, RefusalReason::kGasReserve,
       "gas reserve: the trade would leave 0.950980 ETH, MIN_ETH_FOR_GAS is 0.960000"},
      {"a sale above the reserve", {.MinETHForGas = 0.95}, 2050, 0, {}, ""},
      {"a buy pays its fee first", {.MinETHForGas = 1.01}, 1950, 0, RefusalReason::kGasReserve,
       "gas reserve: the trade would leave 1.000000 ETH, MIN_ETH_FOR_GAS is 1.010000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings live;
    live.PaperTrading = false;
    live.LiveExecution = true;
    live.LiveLimits = c.limits;
    Engine e = FourLevels(live);
    FixedRandom random(0.5);
    Observation obs{kT0, c.price};
    obs.TradesToday = c.tradesToday;
    Stepped s = e.Step(obs, random);
    e.Narrate(s);
    if (!c.refused) {
      EXPECT_NE(s.submitted(), nullptr);
      continue;
    }
    const Refused* r = RefusalOf(s);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Reason, *c.refused);
    EXPECT_EQ(r->why().message(), c.why);
    // Said as a refusal, never announced as executing.
    ASSERT_EQ(s.Events.size(), 2u);
    EXPECT_EQ(s.Events[1].to, Message::To::kChat);
    EXPECT_EQ(s.Events[1].text, "[LIVE] " + std::string(SideLabel(r->Triggered.Direction)) +
                                    " at grid level " + std::to_string(r->Triggered.Level) +
                                    " refused: " + c.why);
    ASSERT_TRUE(Apply(e, s));
    EXPECT_FALSE(e.state().Grid[static_cast<size_t>(r->Triggered.Level)].Pending);
  }

  Settings paper;
  paper.LiveLimits = {.MaxDailyTrades = 1, .MaxPositionUSD = 1, .MinETHForGas = 5};
  Engine e = FourLevels(paper);
  FixedRandom random(0.5);
  Observation obs{kT0, 1950};
  obs.TradesToday = 9;
  EXPECT_NE(e.Step(obs, random).fill(), nullptr);
}

// The stop-loss and take-profit against the wallet's start: its starting balances (1 ETH, 1000
// USDC) at the start price, 3000 USD at 2000.
TEST(EngineTest, LiveLimitStopAgainstTheStart) {
  struct Case {
    Limits limits;
    double price;
    std::optional<double> startPrice;
    const char* stop;  // empty: none
  };
  const Case cases[] = {
      {{.StopLossPercent = 10}, 1500, 2000,
       "stop-loss reached: P&L -16.67% at $1500.00/ETH (STOP_LOSS_PERCENT 10)"},
      {{.StopLossPercent = 20}, 1500, 2000, ""},
      {{.TakeProfitPercent = 10}, 2700, 2000,
       "take-profit reached: P&L 23.33% at $2700.00/ETH (TAKE_PROFIT_PERCENT 10)"},
      {{.StopLossPercent = 10, .TakeProfitPercent = 10}, 2100, 2000, ""},
      {{.StopLossPercent = 10}, 1500, std::nullopt, ""},  // no start price: cannot tell
      {{}, 100, 2000, ""},                                 // both off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.price);
    Settings live;
    live.PaperTrading = false;
    live.LiveExecution = true;
    live.LiveLimits = c.limits;
    const auto stop = FourLevels(live).LimitStop(c.price, c.startPrice);
    EXPECT_EQ(stop ? stop->Reason : "", c.stop);
    if (stop) {
      // Which setting stopped it, at which value: what a restart compares its own with.
      EXPECT_EQ(stop->Setting, c.limits.StopLossPercent > 0 && stop->PnLPercent < 0
                                   ? "STOP_LOSS_PERCENT"
                                   : "TAKE_PROFIT_PERCENT");
      EXPECT_EQ(stop->Limit, stop->Setting == "STOP_LOSS_PERCENT" ? c.limits.StopLossPercent
                                                                  : c.limits.TakeProfitPercent);
    }
    Settings paper;
    paper.LiveLimits = c.limits;
    EXPECT_FALSE(FourLevels(paper).LimitStop(c.price, c.startPrice));
  }
}

// A trade that could not be stored leaves the check counted and nothing traded.
TEST(EngineTest, AnUnstoredTradeCountsOnlyTheCheck) {
  Engine e = FourLevels();
  FixedRandom random(0);
  Stepped buy = Check(e, 1950, kT0, random);
  ASSERT_TRUE(buy.fill());
  Stepped unstored = e.Unstored(buy);
  EXPECT_TRUE(std::holds_alternative<NoTrigger>(unstored.Effect));
  EXPECT_TRUE(unstored.OnStored.empty());
  ASSERT_TRUE(Apply(e, unstored));
  EXPECT_EQ(e.state().PriceChecks, 1);
  EXPECT_EQ(e.state().LastETHPrice, 1950);
  EXPECT_FALSE(e.state().Grid[1].Filled);
  EXPECT_TRUE(e.state().Holdings->Trades.empty());
}

}  // namespace
}  // namespace morva::engine

namespace morva::engine {
namespace {

// Paper trades priced by the pool: the quote's tokens and gas are the trade, its price is the
// quote's, nothing is drawn, and the live swap's limit (the level's value widened by the
// slippage allowed) refuses a quote beyond it, as the router would revert the swap. A check
// without a usable quote for its very order trades nothing, and the level stays armed.
TEST(EngineTest, PoolPricedPaperTrades) {
  enum class Q { kGiven, kNone, kFailed, kOtherLevel };
  struct Case {
    const char* name;
    double price;       // the check's price: 1950 crosses buy level 1, 2050 sell level 2
    double poolFactor;  // the quote's tokens as a multiple of the level's value
    double gas;
    double eth = 1, usdc = 1000;
    Q quote = Q::kGiven;
    std::optional<RefusalReason> refused = std::nullopt;
    const char* why = nullptr;
  };
  const Case cases[] = {
      {"a buy under its level", 1950, 0.995, 0.0002},
      {"a buy at the limit exactly", 1950, 1.01, 0.0002},
      {"a buy beyond the limit", 1950, 1.0101, 0.0002, 1, 1000, Q::kGiven,
       RefusalReason::kPoolSlippage,
       "the pool's price $1980.59 is above the buy's limit $1980.39 (the level's price plus "
       "MAX_SLIPPAGE_PERCENT)"},
      {"a buy short of the quoted USDC", 1950, 1.0, 0.0002, 1, 99, Q::kGiven,
       RefusalReason::kInsufficientUSDC, "insufficient USDC: have 99.00, need 100.00"},
      {"a sale over its level", 2050, 1.004, 0.0003},
      {"a sale at the limit exactly", 2050, 0.99, 0.0003},
      {"a sale beyond the limit", 2050, 0.9899, 0.0003, 1, 1000, Q::kGiven,
       RefusalReason::kPoolSlippage,
       "the pool's price $2019.40 is below the sale's limit $2019.60 (the level's price less "
       "MAX_SLIPPAGE_PERCENT)"},
      {"a sale needs its ETH and the quoted gas", 2050, 1.0, 0.0003, 0.049, 1000, Q::kGiven,
       RefusalReason::kInsufficientETH, "insufficient ETH: have 0.049000, need 0.049320"},
      {"the node failed", 1950, 1.0, 0.0002, 1, 1000, Q::kFailed, RefusalReason::kPoolQuote,
       "no pool quote: getAmountsIn: connection refused"},
      {"no quote asked for", 1950, 1.0, 0.0002, 1, 1000, Q::kNone, RefusalReason::kPoolQuote,
       "no pool quote: none was asked for"},
      {"a quote of another order", 1950, 1.0, 0.0002, 1, 1000, Q::kOtherLevel,
       RefusalReason::kPoolQuote,
       "no pool quote: the quote is for another order (the grid changed meanwhile)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.PoolPricing = true;
    s.PoolSlippagePercent = 1;
    Engine e = FourLevels(s, c.eth, c.usdc);
    Observation obs{kT0, c.price};
    const std::optional<Order> order = e.OrderFor(obs);
    ASSERT_TRUE(order);
    const double value = order->Quantity * order->LevelPrice;
    PoolQuote quote{order->Level, order->Direction, order->Quantity, value * c.poolFactor, c.gas};
    if (c.quote == Q::kGiven) obs.Quote = quote;
    if (c.quote == Q::kFailed) obs.Quote = Fail(Error("getAmountsIn: connection refused"));
    if (c.quote == Q::kOtherLevel) {
      quote.Level += 1;
      obs.Quote = quote;
    }
    FixedRandom random(0.5);
    Stepped d = e.Step(obs, random);
    e.Narrate(d);
    EXPECT_EQ(random.draws, 0);
    if (c.refused) {
      const Refused* refused = RefusalOf(d);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->Reason, *c.refused);
      EXPECT_EQ(refused->why().message(), c.why);
      if (IsPoolRefusal(*c.refused)) {
        // One line, nothing posted: the next check asks the pool again.
        ASSERT_EQ(d.Events.size(), 1u);
        EXPECT_EQ(d.Events[0].to, Message::To::kLog);
        EXPECT_NE(d.Events[0].text.find(std::string(" not traded: ") + c.why +
                                        " - the level stays armed\n"),
                  std::string::npos)
            << d.Events[0].text;
      }
      ASSERT_TRUE(Apply(e, d));
      EXPECT_FALSE(e.state().Grid[static_cast<size_t>(order->Level)].Filled);
      EXPECT_EQ(e.state().Holdings->ETHBalance, c.eth);
      continue;
    }
    const Fill* f = d.fill();
    ASSERT_TRUE(f);
    const double poolPrice = quote.USDC / order->Quantity;
    EXPECT_EQ(f->ETHAmount, order->Quantity);
    EXPECT_EQ(f->USDCAmount, quote.USDC);
    EXPECT_EQ(f->Gas, c.gas);
    EXPECT_EQ(f->Triggered.Price, poolPrice);
    EXPECT_EQ(f->Triggered.ExpectedUSDC, quote.USDC);
    EXPECT_EQ(f->Record.ExecutionPrice, poolPrice);
    EXPECT_EQ(f->Record.TriggerPrice, order->LevelPrice);
    // Against the price of the check, positive when the pool gives less.
    const double moved = (poolPrice - c.price) / c.price;
    EXPECT_DOUBLE_EQ(f->Slippage, order->Direction == Side::kBuy ? moved : -moved);
    const bool buy = order->Direction == Side::kBuy;
    EXPECT_DOUBLE_EQ(f->Record.BalanceAfter.ETH,
                     c.eth + (buy ? order->Quantity : -order->Quantity) - c.gas);
    EXPECT_DOUBLE_EQ(f->Record.BalanceAfter.USDC, c.usdc + (buy ? -quote.USDC : quote.USDC));
    ASSERT_TRUE(Apply(e, d));
    EXPECT_TRUE(e.state().Grid[static_cast<size_t>(order->Level)].Filled);
    EXPECT_EQ(e.state().Holdings->TotalGas, c.gas);
  }
}

// Off, a quote in the observation changes nothing: the trade is the simulated one.
TEST(EngineTest, AQuoteIsIgnoredWithoutPoolPricing) {
  Engine e = FourLevels();
  Observation plain{kT0, 1950.0};
  Observation quoted = plain;
  const std::optional<Order> order = e.OrderFor(plain);
  ASSERT_TRUE(order);
  quoted.Quote = PoolQuote{order->Level, order->Direction, order->Quantity, 1, 1};
  FixedRandom a(0.5), b(0.5);
  Stepped x = e.Step(plain, a), y = e.Step(quoted, b);
  ASSERT_TRUE(x.fill() && y.fill());
  EXPECT_EQ(x.fill()->Record, y.fill()->Record);
  EXPECT_EQ(a.draws, 1);
  EXPECT_EQ(b.draws, 1);
}

}  // namespace
}  // namespace morva::engine
