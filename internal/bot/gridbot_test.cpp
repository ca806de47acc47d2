/*
 * Runs a grid trading bot against a PostgreSQL test database and a scripted price feed, and judges
 * it by three things: the log text, the rows it leaves behind and its in-memory state. A test
 * adjusts the shared config, seeds a grid row if it needs one, scripts the prices, then builds a
 * bot, calls Init and lets Run loop on a second thread until an expected line is printed. The log
 * line is the synchronisation point, and the in-memory state is mostly read after that thread has
 * been joined. Config and repositories have to be changed before the bot is built, since it
 * receives them at construction. Two repository subclasses and some database triggers stand in for
 * storage that refuses, stalls or loses an answer.
 */
#include "internal/bot/gridbot.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/bot/bot_test_support.h"
#include "internal/db/one_loop.h"
#include "internal/repository/gridstate.h"
#include "internal/repository/price.h"
#include "internal/repository/trade.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/postgres.h"

namespace morva::bot {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using morva::testing::CountOf;
using testsupport::PriceFeed;
using morva::testing::WaitForLog;

// A grid with round numbers: buys at 1900 and 2000, sells at 2100 and 2200, 0.05 ETH each.
strategy::Grid RoundGrid() {
  // Each Index equals the level's position in the vector, which stored grids must satisfy to be
  // accepted. The wide gaps let a test pick a price that triggers exactly one level: 2000 buys at
  // level 1 but is above level 0 at 1900, 2150 sells at level 2 but is below level 3 at 2200, and
  // 2050 triggers nothing.
  strategy::Grid g;
  const double prices[] = {1900, 2000, 2100, 2200};
  for (int i = 0; i < 4; ++i) {
    strategy::GridLevel l;
    l.Index = i;
    l.Price = prices[i];
    l.Side = i < 2 ? "buy" : "sell";
    l.Quantity = 0.05;
    g.push_back(l);
  }
  return g;
}

// Each test starts from this fixture's config and repositories and may replace them before calling
// NewBot. Helpers that read the database go through their own queries rather than the bot, so a
// test can compare what was stored with what the bot holds in memory.
class GridBotTest : public testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    cfg = testsupport::TestConfig(feed.URL());
  }

  // Copies cfg into a const object of its own, so later edits to cfg reach only bots built
  // afterwards; the restart tests depend on that. The current priceRepo and gridRepo are handed
  // over in the same way, which is how a test slips in a failing store. Without figures the bot
  // runs with no metrics attached.
  std::shared_ptr<GridBot> NewBot(std::shared_ptr<metrics::BotMetrics> figures = nullptr) {
    BotParts parts = testsupport::Parts(std::make_shared<const config::Config>(cfg), priceRepo,
                                        repository::NewTradeRepo(pool()), gridRepo,
                                        notifications::NewSender("", "TestBot"));
    parts.metrics = std::move(figures);
    return NewGridBot(std::move(parts));
  }

  // Saves a row without any wallet fields, so a bot that loads it opens its paper wallet from the
  // config. The ASSERT makes a failed save fatal only for this helper: the calling test is marked
  // failed but carries on.
  void SeedGrid(const strategy::Grid& grid, double basePrice, int64_t trades = 0) {
    models::GridState gs;
    gs.BasePrice = basePrice;
    gs.GridLevelsJSON = strategy::EncodeGrid(grid);
    gs.TradesExecuted = trades;
    ASSERT_TRUE(gridRepo->Save(Context::Background(), gs));
  }

  // Gives nullopt both when there is no active row and when the read fails; the failed read also
  // fails the test.
  std::optional<models::GridState> Active() {
    auto st = gridRepo->GetActive(Context::Background());
    EXPECT_TRUE(st);
    return st ? *st : std::nullopt;
  }
  // The argument is pasted into the SQL as it is, so a parenthesised subquery with an alias works
  // as well as a table name. A failed query returns -1, which no real count can equal.
  int64_t Count(const std::string& table) {
    auto row = pool()->QueryRow(Context::Background(), "SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(row);
    return row ? *row->Int(0) : -1;
  }
  // GetAllAsync needs an event loop to finish on, so the repository is bound to a loop made for
  // this call and Wait blocks until the answer is in. A failed read yields an empty list, which is
  // why callers assert the size before they index into it.
  std::vector<models::Trade> Trades() {
    db::OneLoop loop(pool()->config().conninfo);
    auto all = loop.Wait(
        repository::NewTradeRepo(pool(), loop.loops())->GetAllAsync(Context::Background(), 100));
    EXPECT_TRUE(all);
    return all ? *all : std::vector<models::Trade>{};
  }

  // Runs the bot's loop on a task until `until` is printed (or 10 s pass), then cancels it.
  void RunUntil(GridBot& bot, const std::string& until) {
    // The result of the wait is only checked after cancel and join, so the loop thread has ended
    // on both outcomes before the caller touches bot, which the thread holds by reference. It also
    // means the log is complete on return: lines the last tick printed after the awaited one are
    // there too.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread loop([&bot, ctx] { bot.Run(ctx); });
    bool seen = WaitForLog(capture, until);
    cancel();
    loop.join();
    EXPECT_TRUE(seen) << "never printed: " << until << "\n" << capture.Out();
  }

  // The repositories are created by these initialisers while the fixture is being constructed,
  // before SetUp runs, so pool() must already work at that point. Members are destroyed in reverse
  // order, so the log capture ends first.
  PriceFeed feed;
  config::Config cfg;
  std::shared_ptr<repository::PriceRepo> priceRepo = repository::NewPriceRepo(pool());
  std::shared_ptr<repository::GridStateRepo> gridRepo = repository::NewGridStateRepo(pool());
  testing::LogCapture capture;
};

// A price store that takes no rows.
class RefusingPriceRepo : public repository::PriceRepo {
 public:
  using PriceRepo::PriceRepo;
  // Fails every call without touching the database, so a row that still turns up in price_history
  // must have come by another path.
  Result<models::PricePoint> Record(const Context&, double, const Time&) const override {
    return Fail("connection refused");
  }
};

TEST_F(GridBotTest, APriceThatCannotBeRecordedIsPrintedAndStillTradedOn) {
  priceRepo = std::make_shared<RefusingPriceRepo>(pool());
  SeedGrid(RoundGrid(), 2050);
  // The two prices take different paths. 2050 triggers no level, so it goes to the price store and
  // is refused, giving the one error line. 2000 triggers the buy at level 1 and its price is
  // written along with the trade, giving the one price row.
  feed.Set({2050, 2000});
  auto bot = NewBot();
  ASSERT_TRUE(bot->Init(Context::Background()));
  RunUntil(*bot, "Checks: 2");
  EXPECT_EQ(CountOf(capture.Out(), "Failed to record price to DB: connection refused\n"), 1u);
  EXPECT_THAT(capture.Out(), HasSubstr("[PAPER] BUY executed"));
  EXPECT_EQ(Count("trade_history"), 1);
  // The trade's own price row goes in with the trade, past the price store.
  EXPECT_EQ(Count("price_history"), 1);
}

TEST_F(GridBotTest, FreshDatabaseBuildsTheGridAndTicksAtOnce) {
  cfg.PriceCheckIntervalSeconds = 3600;  // only the first tick can run within the test
  feed.Set({2000});
  auto bot = NewBot();
  ASSERT_TRUE(bot->Init(Context::Background()));
  RunUntil(*bot, "[TestBot] [PAPER] Status: ETH @ $2000.00");

  std::string out = capture.Out();
  EXPECT_THAT(out, HasSubstr("[S/R] Dune API key not set - using fallback (current price as midpoint)\n"));
  EXPECT_THAT(out, HasSubstr("No existing state found in DB - will initialize fresh\n"));
  EXPECT_THAT(out, HasSubstr("[TestBot] Starting ETH grid trader with 4 levels, 2.0% spacing\n"));
  EXPECT_THAT(out, HasSubstr("[TestBot] S/R Analysis (fallback, 0d): Support $1800.00 | "
                             "Resistance $2200.00 | Midpoint $2000.00\n"));
  EXPECT_THAT(out, HasSubstr("[TestBot] Grid initialized: 4 levels from $1922.34 to $2080.80, "
                             "center at $2000.00\n"));
  EXPECT_THAT(out, HasSubstr("\n" + strategy::FormatGridDisplay(bot->state().Grid, 2000, 100) + "\n\n"));
  EXPECT_THAT(out, HasSubstr("[TestBot] [PAPER] Status: ETH @ $2000.00 | ETH: 1.0000 ($2000.00) | "
                             "USDC: 1000.00 | Grid: 0/2 buys, 0/2 sells | Checks: 1 | Trades: 0\n"));
  EXPECT_THAT(out, HasSubstr("[TestBot] [PAPER P&L] Initial: $3000.00 -> Current: $3000.00 | "
                             "P&L: +$0.00 (+0.00%) | Gas: 0.000000 ETH ($0.00) | Running: 0.0h\n"));
  // The first check's one price served the fallback S/R, the grid's price check and the trade
  // check, and was recorded once.
  EXPECT_EQ(feed.Requests(), 1u);
  EXPECT_EQ(Count("price_history"), 1);

  auto active = Active();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->BasePrice, 2000);
  EXPECT_EQ(strategy::DecodeGrid(active->GridLevelsJSON)->size(), 4u);
  EXPECT_FALSE(active->LastSRRefresh);  // a fallback is no S/R refresh
  EXPECT_FALSE(bot->IsRunning());
}

// The seeded prices, 1900 to 2200 in steps of 100, could not come from the 2% spacing, so an equal
// grid afterwards proves the stored one was kept. A price of 2050 trades nothing, and the row
// count of 1 shows that a quiet tick adds no state row.
TEST_F(GridBotTest, RestoredGridIsNotRebuilt) {
  SeedGrid(RoundGrid(), 2050, 7);
  feed.Set({2050});
  auto bot = NewBot();
  ASSERT_TRUE(bot->Init(Context::Background()));
  RunUntil(*bot, "Status: ETH @ $2050.00");
  std::string out = capture.Out();
  EXPECT_THAT(out, HasSubstr("Loaded state from DB: 4 grid levels, 7 trades\n"));
  EXPECT_THAT(out, Not(HasSubstr("S/R Analysis")));
  EXPECT_THAT(out, Not(HasSubstr("Grid initialized")));
  EXPECT_THAT(out, HasSubstr("Trades: 7"));
  EXPECT_EQ(bot->state().Grid, RoundGrid());
  EXPECT_EQ(Count("grid_state"), 1);
}

// An empty grid is a valid stored state, unlike a corrupt one, so its base price is honoured even
// though the market is at 2000. The levels run from 1500 / 1.0404 = 1441.75 to 1500 * 1.0404 =
// 1560.60.
TEST_F(GridBotTest, StoredEmptyGridIsBuiltAroundTheStoredBasePrice) {
  SeedGrid({}, 1500);
  feed.Set({2000});
  auto bot = NewBot();
  ASSERT_TRUE(bot->Init(Context::Background()));
  RunUntil(*bot, "Status: ETH @ $2000.00");
  EXPECT_THAT(capture.Out(), HasSubstr("Loaded state from DB: 0 grid levels, 0 trades\n"));
  EXPECT_THAT(capture.Out(), HasSubstr("Grid initialized: 4 levels from $1441.75 to $1560.60, "
                                       "center at $1500.00"));
  EXPECT_EQ(bot->state().BasePrice, 1500);
}

// The index is a string where a number belongs, so parsing itself fails, and Init still succeeds
// with a warning. The row's base price of 1800 differs from the feed's 2000 on purpose: a grid
// centred on 1800 would show that part of the row had leaked through.
TEST_F(GridBotTest, StoredGridThatDoesNotDecodeGivesAWarningAndAFreshGrid) {
  ASSERT_TRUE(database().Exec(
      "INSERT INTO grid_state (base_price, grid_levels_json, trades_executed, total_profit, "
      "is_active, updated_at) VALUES (1800, '[{\"index\":\"zero\"}]', 3, 0, true, NOW())"));
  feed.Set({2000});
  auto bot = NewBot();
  ASSERT_TRUE(bot->Init(Context::Background()));
  EXPECT_THAT(capture.Out(), HasSubstr("Warning: failed to load state: unmarshal grid: "));
  RunUntil(*bot, "Status: ETH @ $2000.00");
  EXPECT_THAT(capture.Out(), HasSubstr("Grid initialized: 4 levels"));
  EXPECT_THAT(capture.Out(), HasSubstr("center at $2000.00"));  // nothing of the bad row was taken
}

TEST_F(GridBotTest, CorruptStoredGridGivesOneErrorLineAndAFreshGrid) {
  // Four levels that read well, then spoilt one way each.
  const std::string good =
      R"([{"index":0,"price":1900,"side":"buy","quantity":0.05,"filled":false},)"
      R"({"index":1,"price":2000,"side":"buy","quantity":0.05,"filled":true},)"
      R"({"index":2,"price":2100,"side":"sell","quantity":0.05,"filled":false},)"
      R"({"index":3,"price":2200,"side":"sell","quantity":0.05,"filled":false}])";
  // Replaces only the first match, which decides the level that is spoilt: the first "sell"
  // belongs to level 2. If the text to replace is missing, the EXPECT names it before
  // string::replace throws on the npos position.
  auto spoilt = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string grid;
    double base;
    std::string why;
  };
  // These rows parse as JSON and fail on their meaning instead: index out of step with position,
  // unknown side, quantity that is not positive, prices that go down from one level to the next.
  // The last case keeps the good grid and has an impossible base price, so the row is judged as a
  // whole and not only by its levels.
  const Case cases[] = {
      // The row that used to write past the grid on the first tick.
      {spoilt(R"("index":2)", R"("index":7)"), 1800, "grid: level 2: index is 7"},
      {spoilt(R"("side":"sell")", R"("side":"hodl")"), 1800,
       R"(grid: level 2: side "hodl" is neither buy nor sell)"},
      {spoilt(R"("quantity":0.05,"filled":true)", R"("quantity":0,"filled":true)"), 1800,
       "grid: level 1: quantity 0 is not a positive number"},
      {spoilt(R"("price":2100)", R"("price":1950)"), 1800,
       "grid: level 2: price 1950 is below the price 2000 of the level before"},
      {good, 2, "base price 2 is outside the sane price range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The table is emptied in every round because the expected message names the row by its id, 1,
    // which also relies on Truncate restarting the id sequence. The grid text can be put straight
    // between SQL quotes because none of the cases contains a single quote.
    ASSERT_TRUE(database().Truncate());
    capture.Clear();
    ASSERT_TRUE(database().Exec(fmt::format(
        "INSERT INTO grid_state (base_price, grid_levels_json, trades_executed, total_profit, "
        "is_active, updated_at) VALUES ({}, '{}', 3, 0, true, NOW())",
        c.base, c.grid)));
    feed.Set({2000});
    auto bot = NewBot();
    ASSERT_TRUE(bot->Init(Context::Background()));
    EXPECT_EQ(CountOf(capture.Out(), "[BOT] Stored grid state 1 is corrupt (" + c.why +
                                         ") - starting with a fresh grid\n"),
              1u)
        << capture.Out();
    EXPECT_THAT(capture.Out(), Not(HasSubstr("Loaded state from DB")));
    RunUntil(*bot, "Status: ETH @ $2000.00");
    // Nothing of the row was taken: the centre is the current price, the counters start at 0.
    EXPECT_THAT(capture.Out(), HasSubstr("Grid initialized: 4 levels from $1922.34 to $2080.80, "
                                         "center at $2000.00"));
    EXPECT_THAT(capture.Out(), HasSubstr("Trades: 0\n"));
    EXPECT_TRUE(strategy::ValidateGrid(bot->state().Grid));
    EXPECT_EQ(Count("grid_state"), 2);  // the bad row stays in the history
  }
}

TEST_F(GridBotTest, SanityRangeOfThePrice) {
  struct Case {
    double price;
    bool accepted;
  };
  // Both 100 and 100000 are accepted, so the limits themselves belong to the range, and 99.99 lies
  // just under the lower one. A rejected price ends the tick early: no status line, no price row,
  // and LastETHPrice keeps its initial 0.
  for (const Case c : {Case{100, true}, Case{100000, true}, Case{99.99, false}}) {
    SCOPED_TRACE(c.price);
    ASSERT_TRUE(database().Truncate());
    capture.Clear();
    strategy::Grid grid = RoundGrid();
    for (auto& l : grid) l.Filled = true;  // nothing can trade, so only the price matters
    SeedGrid(grid, 2000);
    feed.Set({c.price});
    auto bot = NewBot();
    ASSERT_TRUE(bot->Init(Context::Background()));
    if (c.accepted) {
      RunUntil(*bot, "Status: ETH @ $" + fmt::sprintf("%.2f", c.price));
      EXPECT_EQ(Count("price_history"), 1);
      EXPECT_EQ(bot->state().LastETHPrice, c.price);
    } else {
      RunUntil(*bot, "Could not fetch ETH price, skipping tick\n");
      EXPECT_THAT(capture.Out(), HasSubstr("ETH price 99.99 failed sanity check\n"));
      EXPECT_THAT(capture.Out(), Not(HasSubstr("Status:")));
      EXPECT_EQ(Count("price_history"), 0);
      EXPECT_EQ(bot->state().LastETHPrice, 0);
    }
  }
}

// Follows one buy through the log, the wallet, the state row and the trade history, which must all
// agree. At 2000 the bot pays 0.05 * 2000 = 100 USDC, leaving 900, and holds 1 + 0.05 - 0.005 gas
// = 1.045 ETH. That is worth 1.045 * 2000 + 900 = 2990 against 3000 at the start, so the loss of
// 10 is exactly the gas.
TEST_F(GridBotTest, PaperBuyMovesWalletGridAndHistory) {
  SeedGrid(RoundGrid(), 2050);
  feed.Set({2000});
  auto bot = NewBot();
  ASSERT_TRUE(bot->Init(Context::Background()));
  RunUntil(*bot, "Status:");

  std::string out = capture.Out();
  EXPECT_THAT(out, HasSubstr("Grid level 1 triggered: buy ETH at $2000.00\n"));
  EXPECT_THAT(out, HasSubstr("[TestBot] [PAPER] Executing BUY at grid level 1: ~0.050000 ETH for "
                             "~100.00 USDC (@ $2000.00/ETH)\n"));
  EXPECT_THAT(out, HasSubstr("[PAPER] BUY executed: 0.050000 ETH for 100.00 USDC (slippage: "
                             "0.000%, gas: 0.005000 ETH)\n"));
  // A loss of the gas shows as a dollar sign before the minus.
  EXPECT_THAT(out, HasSubstr("[PAPER] Status: ETH @ $2000.00 | ETH: 1.0450 ($2090.00) | USDC: "
                             "900.00 | Grid: 1/2 buys, 0/2 sells | Checks: 1 | Trades: 1\n"));
  EXPECT_THAT(out, HasSubstr("[PAPER P&L] Initial: $3000.00 -> Current: $2990.00 | P&L: $-10.00 "
                             "(-0.33%) | Gas: 0.005000 ETH ($10.00) | Running: 0.0h\n"));

  const auto& w = bot->state().Holdings;
  ASSERT_TRUE(w);
  EXPECT_DOUBLE_EQ(w->USDCBalance, 900);
  EXPECT_DOUBLE_EQ(w->ETHBalance, 1.045);
  ASSERT_EQ(w->Trades.size(), 1u);
  EXPECT_EQ(w->Trades[0].ETHAmount, 0.05);
  EXPECT_EQ(w->Trades[0].USDCAmount, 100);
  EXPECT_EQ(w->Trades[0].SlippagePct, 0);
  EXPECT_EQ(w->Trades[0].GasCost, 0.005);
  EXPECT_DOUBLE_EQ(w->Trades[0].BalanceAfter.ETH, 1.045);  // after the gas

  auto active = Active();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->TradesExecuted, 1);
  EXPECT_DOUBLE_EQ(*active->PaperETHBalance, 1.045);
  EXPECT_DOUBLE_EQ(*active->PaperUSDCBalance, 900);
  EXPECT_DOUBLE_EQ(*active->PaperTotalGasSpent, 0.005);
  EXPECT_EQ(engine::DecodePaperTrades(active->PaperTradesJSON).size(), 1u);
  auto grid = strategy::DecodeGrid(active->GridLevelsJSON);
  ASSERT_TRUE(grid);
  const strategy::GridLevel& filled = (*grid)[1];
  EXPECT_TRUE(filled.Filled);
  ASSERT_TRUE(filled.TxHash);
  EXPECT_THAT(*filled.TxHash, ::testing::MatchesRegex("0xPAPER_BUY_[0-9a-f]+"));
  // A buy re-arms the level above only when it is filled; it was not, so one grid save.
  EXPECT_EQ(Count("grid_state"), 2);

  auto trades = Trades();
  ASSERT_EQ(trades.size(), 1u);
  const models::Trade& t = trades[0];
  EXPECT_EQ(t.Side, "buy");
  EXPECT_EQ(t.Price, 2000);
  EXPECT_EQ(t.Quantity, 0.05);
  EXPECT_EQ(t.USDValue, 100);
  EXPECT_EQ(t.GridLevel, 1);
  EXPECT_EQ(t.TxHash, filled.TxHash);
  EXPECT_TRUE(t.IsPaperTrade);
  EXPECT_EQ(t.SlippagePercent, 0);
  EXPECT_EQ(t.GasCostETH, 0.005);
  // PostgreSQL timestamps hold whole microseconds, so the history row may differ from the grid's
  // fill time by up to 1000 ns through rounding.
  EXPECT_LE(std::abs(t.Timestamp.UnixNanos() - filled.FilledAt->UnixNanos()), 1000);
}

// The sell fills at the market price of 2150, not at the level's 2100, so it brings 0.05 * 2150 =
// 107.50 USDC and the wallet ends at 1107.50. ETH falls by the amount sold and the gas: 1 - 0.05 -
// 0.005 = 0.945. Selling at level 2 clears the fill on level 1, time and hash included, so that
// level can buy again.
TEST_F(GridBotTest, PaperSellReArmsTheLevelBelow) {
  strategy::Grid grid = RoundGrid();
  grid[1].Filled = true;  // bought earlier at 2000
  grid[1].FilledAt = Time::Now();
  grid[1].TxHash = "0xPAPER_BUY_1";
  SeedGrid(grid, 2050);
  feed.Set({2150});
  auto bot = NewBot();
  ASSERT_TRUE(bot->Init(Context::Background()));
  RunUntil(*bot, "Status:");

  std::string out = capture.Out();
  EXPECT_THAT(out, HasSubstr("Grid level 2 triggered: sell ETH at $2100.00\n"));
  EXPECT_THAT(out, HasSubstr("[PAPER] Executing SELL at grid level 2: ~0.050000 ETH for ~107.50 "
                             "USDC (@ $2150.00/ETH)\n"));
  EXPECT_THAT(out, HasSubstr("[PAPER] SELL executed: 0.050000 ETH for 107.50 USDC"));
  EXPECT_THAT(out, HasSubstr("Reset grid level 1 for opposite trade\n"));
  EXPECT_DOUBLE_EQ(bot->state().Holdings->ETHBalance, 0.945);
  EXPECT_DOUBLE_EQ(bot->state().Holdings->USDCBalance, 1107.5);

  // The seed and the trade's one save, which holds the re-armed neighbour too.
  EXPECT_EQ(Count("grid_state"), 2);
  auto stored = strategy::DecodeGrid(Active()->GridLevelsJSON);
  ASSERT_TRUE(stored);
  EXPECT_FALSE((*stored)[1].Filled);
  EXPECT_FALSE((*stored)[1].FilledAt);
  EXPECT_FALSE((*stored)[1].TxHash);
  EXPECT_TRUE((*stored)[2].Filled);
  EXPECT_THAT(*(*stored)[2].TxHash, ::testing::MatchesRegex("0xPAPER_SELL_[0-9a-f]+"));
  auto trades = Trades();
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].USDValue, 107.5);
}

// Gas is paid in ETH, so a sell needs the amount sold plus the gas: 0.05 + 0.005 = 0.055. The
// wallet is one millionth short of that, enough for the sale alone, and must be left untouched.
TEST_F(GridBotTest, SellNeedsRoomForTheGas) {
  cfg.PaperInitialETH = 0.054999;
  SeedGrid(RoundGrid(), 2050);
  feed.Set({2150});
  auto bot = NewBot();
  ASSERT_TRUE(bot->Init(Context::Background()));
  RunUntil(*bot, "Status:");
  EXPECT_THAT(capture.Out(), HasSubstr("Trade execution failed: insufficient ETH: have 0.054999, "
                                       "need 0.055000\n"));
  EXPECT_EQ(bot->state().Holdings->ETHBalance, 0.054999);
}

// The buy needs 0.05 * 2000 = 100 USDC and the wallet has 50. The level has to stay armed after
// the refusal, so the second check announces and refuses the same order again.
TEST_F(GridBotTest, InsufficientFundsSavesNothingAndRetriesNextTick) {
  cfg.PaperInitialUSDC = 50;
  SeedGrid(RoundGrid(), 2050);
  feed.Set({2000});
  auto bot = NewBot();
  ASSERT_TRUE(bot->Init(Context::Background()));
  RunUntil(*bot, "Checks: 2");  // the second tick, one period later

  std::string out = capture.Out();
  EXPECT_EQ(CountOf(out, "Executing BUY at grid level 1"), 2u);
  EXPECT_EQ(CountOf(out, "Trade execution failed: insufficient USDC: have 50.00, need 100.00\n"), 2u);
  EXPECT_FALSE(bot->state().Grid[1].Filled);
  EXPECT_EQ(bot->state().TradesExecuted, 0);
  EXPECT_EQ(Count("grid_state"), 1);
  EXPECT_EQ(Count("trade_history"), 0);
  // The seeded row held no wallet, so finding 50 here while there is still one grid_state row
  // means the opening wallet was written into that row and not appended as a new one.
  EXPECT_DOUBLE_EQ(*Active()->PaperUSDCBalance, 50);
  EXPECT_EQ(Active()->PaperTradesJSON, "[]");
}

TEST_F(GridBotTest, FailedTradeTransactionChangesNothingAndTheLevelTradesLater) {
  SeedGrid(RoundGrid(), 2050);
  // The history row is the trade's last statement: everything before it must be undone too.
  ASSERT_TRUE(database().Exec(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'history is read-only'; END $$; "
      "CREATE TRIGGER refuse_trades BEFORE INSERT ON trade_history FOR EACH ROW "
      "EXECUTE FUNCTION refuse();"));
  feed.Set({2000});
  auto bot = NewBot();
  ASSERT_TRUE(bot->Init(Context::Background()));
  RunUntil(*bot, "Checks: 2");

  std::string out = capture.Out();
  // The chat hears of the order and of its failure once, however often it is tried again.
  EXPECT_EQ(CountOf(out, "Grid level 1 triggered: buy ETH"), 2u);
  EXPECT_EQ(CountOf(out, "[TestBot] [PAPER] Executing BUY at grid level 1"), 1u);
  EXPECT_EQ(CountOf(out, "[TestBot] [PAPER] BUY at grid level 1 NOT executed: save trade: "), 1u);
  EXPECT_EQ(CountOf(out, "Trade execution failed: save trade: "), 2u);  // once per attempt
  EXPECT_THAT(out, HasSubstr("history is read-only"));
  EXPECT_THAT(out, Not(HasSubstr("BUY executed")));
  EXPECT_FALSE(bot->state().Grid[1].Filled);
  EXPECT_EQ(bot->state().TradesExecuted, 0);
  EXPECT_EQ(bot->state().Holdings->USDCBalance, 1000);
  EXPECT_TRUE(bot->state().Holdings->Trades.empty());
  EXPECT_EQ(Count("grid_state"), 1);
  EXPECT_EQ(Count("trade_history"), 0);
  // Each check's price was written in its trade's transaction, and went with it.
  EXPECT_EQ(Count("price_history"), 0);
  EXPECT_FALSE((*strategy::DecodeGrid(Active()->GridLevelsJSON))[1].Filled);

  // Once the database takes writes again, the still-armed level trades.
  ASSERT_TRUE(database().Exec("DROP TRIGGER refuse_trades ON trade_history"));
  capture.Clear();
  // Runs the same bot a second time without a new Init, so the trade starts from the state kept in
  // memory through the failures. The log was cleared first so that the wait can only match a line
  // from this run.
  RunUntil(*bot, "BUY executed");
  EXPECT_EQ(Count("trade_history"), 1);
  EXPECT_EQ(Count("price_history"), 1);
  EXPECT_EQ(Active()->TradesExecuted, 1);
  EXPECT_DOUBLE_EQ(*Active()->PaperUSDCBalance, 900);
}

// A store whose SaveTrade reports a COMMIT without answer the first time it is called, having
// stored the trade or not.
class LostCommitRepo : public repository::GridStateRepo {
 public:
  LostCommitRepo(std::shared_ptr<db::Pool> pool, bool stores)
      : GridStateRepo(std::move(pool)), stores_(stores) {}
  Result<models::Trade> SaveTrade(const Context& ctx, const models::GridState& state,
                                  const models::Trade& trade,
                                  const std::optional<models::PricePoint>& price) const override {
    if (calls_++ == 0) {
      if (stores_) {
        EXPECT_TRUE(GridStateRepo::SaveTrade(ctx, state, trade, price));
      }
      return Fail(Error::Wrap("server closed the connection unexpectedly",
                              repository::kCommitUncertain));
    }
    return GridStateRepo::SaveTrade(ctx, state, trade, price);
  }

 private:
  bool stores_;
  // Mutable because SaveTrade is const in the base class and the override still has to count its
  // calls.
  mutable int calls_ = 0;
};

// After an uncertain COMMIT the bot can neither drop the trade, which may be stored, nor decide
// again, which could buy twice. It keeps the trade and writes it again under the same hash on the
// next tick. Both outcomes must end alike: one history row, 900 USDC, one trade counted.
TEST_F(GridBotTest, TradeWhoseCommitGotNoAnswerIsWrittenAgainAndStoredOnce) {
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "the COMMIT went through" : "the COMMIT was lost");
    ASSERT_TRUE(database().Truncate());
    capture.Clear();
    gridRepo = std::make_shared<LostCommitRepo>(pool(), stored);
    SeedGrid(RoundGrid(), 2050);
    feed.Set({2000});
    auto bot = NewBot();
    ASSERT_TRUE(bot->Init(Context::Background()));
    RunUntil(*bot, "Checks: 2");

    std::string out = capture.Out();
    EXPECT_THAT(out, HasSubstr("Trade execution failed: save trade: server closed the connection "
                               "unexpectedly: outcome of COMMIT unknown\n"));
    EXPECT_THAT(out, ::testing::ContainsRegex(
                         R"(\[BOT\] Writing trade 0xPAPER_BUY_[0-9a-f]+ again: its COMMIT got no answer)"));
    // The level traded once: the second tick wrote the same trade instead of deciding anew.
    EXPECT_EQ(CountOf(out, "Executing BUY at grid level 1"), 1u);
    EXPECT_EQ(CountOf(out, "[PAPER] BUY executed: 0.050000 ETH for 100.00 USDC"), 1u);
    auto trades = Trades();
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].TxHash, bot->state().Grid[1].TxHash);
    EXPECT_TRUE(bot->state().Grid[1].Filled);
    EXPECT_EQ(bot->state().TradesExecuted, 1);
    EXPECT_DOUBLE_EQ(bot->state().Holdings->USDCBalance, 900);
    EXPECT_DOUBLE_EQ(*Active()->PaperUSDCBalance, 900);
    EXPECT_EQ(Active()->TradesExecuted, 1);
    // One row per check: the trade's price came with the trade, once however often it was
    // written; the second check's came alone.
    EXPECT_EQ(Count("price_history"), 2);
    EXPECT_EQ(Count("(SELECT DISTINCT timestamp FROM price_history) AS t"), 2);
  }
}

// With paper trading off there is no wallet, so the status line shows zero balances and no P&L
// line is printed. The order is still announced before execution refuses it, and nothing reaches
// the history.
TEST_F(GridBotTest, LiveModeRefusesEveryTrade) {
  cfg.PaperTradingEnabled = false;
  SeedGrid(RoundGrid(), 2050);
  feed.Set({2000});
  auto bot = NewBot();
  ASSERT_TRUE(bot->Init(Context::Background()));
  EXPECT_FALSE(bot->state().Holdings);
  RunUntil(*bot, "Status:");
  std::string out = capture.Out();
  EXPECT_THAT(out, HasSubstr("[TestBot] Executing BUY at grid level 1: ~0.050000 ETH for ~100.00 "
                             "USDC (@ $2000.00/ETH)\n"));
  EXPECT_THAT(out, HasSubstr("Trade execution failed: live trading not yet implemented (Phase 9)\n"));
  EXPECT_THAT(out, HasSubstr("[TestBot] Status: ETH @ $2000.00 | ETH: 0.0000 ($0.00) | USDC: 0.00"));
  EXPECT_THAT(out, Not(HasSubstr("P&L")));
  EXPECT_EQ(Count("trade_history"), 0);
}

TEST_F(GridBotTest, StopDuringTheCooldownEndsTheTickAtOnce) {
  cfg.PostTradeCooldownSeconds = 3600;
  SeedGrid(RoundGrid(), 2050);
  feed.Set({2000});
  auto bot = NewBot();
  ASSERT_TRUE(bot->Init(Context::Background()));
  // Run gets a context that is never cancelled, so only Shutdown can end this loop. With an hour
  // of cooldown, the 5 s limit below holds only if Shutdown wakes the sleeping tick.
  std::thread loop([&] { bot->Run(Context::Background()); });
  ASSERT_TRUE(WaitForLog(capture, "[PAPER] BUY executed"));

  // The cooldown holds no lock: a snapshot is served while it lasts.
  auto snap = std::async(std::launch::async, [&] { return bot->Snapshot(); });
  ASSERT_EQ(snap.wait_for(5s), std::future_status::ready);
  auto state = snap.get();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Grid[1].Filled);
  EXPECT_EQ(state->LastETHPrice, 2000);

  auto started = std::chrono::steady_clock::now();
  bot->Shutdown();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  std::string out = capture.Out();
  EXPECT_THAT(out, HasSubstr("[BOT] Shutting down gracefully\n"));
  EXPECT_THAT(out, HasSubstr("[TestBot] Grid trader shutting down\n"));
  // The status line comes at the end of a tick, after the cooldown, so its absence shows that the
  // interrupted tick stopped there and did not run on.
  EXPECT_THAT(out, Not(HasSubstr("Status:")));
  EXPECT_FALSE(bot->IsRunning());
}

// Counterpart to the Shutdown test: cancelling the context also ends the loop, but without the
// farewell message that Shutdown sends.
TEST_F(GridBotTest, CancellingTheContextEndsTheLoopWithoutNotification) {
  SeedGrid(RoundGrid(), 2050);
  feed.Set({2050});
  auto bot = NewBot();
  ASSERT_TRUE(bot->Init(Context::Background()));
  RunUntil(*bot, "Status:");
  EXPECT_THAT(capture.Out(), Not(HasSubstr("Grid trader shutting down")));
}

TEST_F(GridBotTest, RecalculationNeverRunsInsideATick) {
  cfg.PriceCheckIntervalSeconds = 3600;  // only the first check runs within the test
  SeedGrid(RoundGrid(), 2050);
  feed.Set({2000});  // the first check buys at level 1
  // The trade's writes take a while, so the recalculation below arrives while the check that
  // made the trade is still writing it. The database outlives the test: the trigger goes with it.
  ASSERT_TRUE(database().Exec(
      "CREATE FUNCTION slow_trade() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_sleep(0.5); RETURN NEW; END $$; "
      "CREATE TRIGGER slow_trades BEFORE INSERT ON trade_history FOR EACH ROW "
      "EXECUTE FUNCTION slow_trade();"));
  // Declared before the bot so that it is destroyed after it; the IF EXISTS clauses let the
  // clean-up pass even if the trigger is already gone. Leaving the trigger behind would slow every
  // later test that stores a trade.
  struct DropTrigger {
    testing::TestDatabase& db;
    ~DropTrigger() {
      EXPECT_TRUE(db.Exec("DROP TRIGGER IF EXISTS slow_trades ON trade_history; "
                          "DROP FUNCTION IF EXISTS slow_trade()"));
    }
  } dropTrigger{database()};

  auto bot = NewBot();
  ASSERT_TRUE(bot->Init(Context::Background()));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread loop([&, ctx] { bot->Run(ctx); });
  // Printed by the check's step, before its writes begin.
  bool writing = WaitForLog(capture, "Executing BUY at grid level 1");
  external::SRResult sr;
  sr.Support = 2700;
  sr.Resistance = 3300;
  sr.Midpoint = 3000;
  sr.Method = "simple";
  sr.LookbackDays = 14;
  // If the trade never started, a failed Status is stored instead of asserting here, so that
  // cancel and join still run before the test gives up.
  Status recalculated = writing ? bot->Recalculate(ctx, sr) : Fail("the check never traded");
  cancel();
  loop.join();
  ASSERT_TRUE(recalculated) << recalculated.error().message() << "\n" << capture.Out();

  // The rebuild's step waited for the trade's writes, and its lines came out whole after them.
  std::string out = capture.Out();
  const std::string analysis = "S/R Analysis (simple, 14d): Support $2700.00 | Resistance "
                               "$3300.00 | Midpoint $3000.00\n";
  const size_t executed = out.find("[PAPER] BUY executed");
  const size_t at = out.find(analysis);
  ASSERT_NE(executed, std::string::npos) << out;
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_LT(executed, at) << out;
  // The analysis text ends with a newline, so the search starts at the beginning of the next line
  // and cuts out exactly that one. The grid message has to be in it, which fails if another
  // thread's output came between the two. Its range is 3000 / 1.0404 = 2883.51 to 3000 * 1.0404 =
  // 3121.20.
  const size_t lineEnd = out.find('\n', at + analysis.size());
  EXPECT_THAT(out.substr(at + analysis.size(), lineEnd - (at + analysis.size())),
              HasSubstr("[TestBot] Grid initialized: 4 levels from $2883.51 to $3121.20, center "
                        "at $3000.00"))
      << out;

  // The new grid was built on the state the trade left, and stored with the trade's wallet; the
  // trade's writes did not bring the old grid back.
  EXPECT_EQ(bot->state().BasePrice, 3000);
  EXPECT_EQ(bot->state().TradesExecuted, 1);
  EXPECT_DOUBLE_EQ(bot->state().Holdings->USDCBalance, 900);
  EXPECT_TRUE(bot->LastSRRefresh);
  auto active = Active();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->BasePrice, 3000);
  EXPECT_EQ(active->TradesExecuted, 1);
  EXPECT_DOUBLE_EQ(*active->PaperUSDCBalance, 900);
  EXPECT_TRUE(active->LastSRRefresh);
  EXPECT_EQ(Count("trade_history"), 1);
}

// Separates two kinds of failure. A level count of 1 can't succeed however often it is tried, so
// Run returns; a missing price may come back, so the bot stays in "waiting" and tries again at
// each check. The log gets a line per attempt, two here, while the chat message is sent once.
TEST_F(GridBotTest, FirstGridIsTriedAtEveryCheckUntilItCanBeBuilt) {
  metrics::Registry registry(Time::Now());
  auto figures = std::make_shared<metrics::BotMetrics>(registry);
  // Matches a gauge line with value 1. Each state has a line of its own, so a change of state must
  // also set the previous one back to 0, as checked for "waiting" below.
  auto stateIs = [&](const char* state) {
    return HasSubstr(fmt::sprintf("morva_bot_state{state=\"%s\"} 1\n", state));
  };

  // Settings that can never build a grid end the loop at once.
  cfg.GridLevels = 1;
  feed.Set({2000});
  {
    auto bot = NewBot(figures);
    ASSERT_TRUE(bot->Init(Context::Background()));
    bot->Run(Context::Background());  // returns by itself
    EXPECT_THAT(capture.Out(),
                HasSubstr("Failed to initialize grid: calculate grid: level count must be at least 2\n"));
    EXPECT_FALSE(bot->IsRunning());
    EXPECT_TRUE(bot->state().Grid.empty());
    EXPECT_THAT(registry.Text(), stateIs("stopped"));
  }

  // The price service is down at first: every check tries again, the chat is told once, and
  // the first price builds the grid.
  ASSERT_TRUE(database().Truncate());
  capture.Clear();
  cfg.GridLevels = 4;
  feed.Set({0, 0, 2000});
  auto bot = NewBot(figures);
  ASSERT_TRUE(bot->Init(Context::Background()));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread loop([&bot, ctx] { bot->Run(ctx); });
  ASSERT_TRUE(WaitForLog(capture, "Failed to initialize grid: "));
  EXPECT_THAT(registry.Text(), stateIs("waiting"));
  ASSERT_TRUE(WaitForLog(capture, "Status:"));
  EXPECT_THAT(registry.Text(), stateIs("trading"));
  EXPECT_THAT(registry.Text(), HasSubstr("morva_bot_state{state=\"waiting\"} 0\n"));
  cancel();
  loop.join();
  EXPECT_THAT(registry.Text(), stateIs("stopped"));

  std::string out = capture.Out();
  EXPECT_EQ(CountOf(out, "Failed to initialize grid: cannot initialize grid: invalid ETH price\n"),
            2u);
  EXPECT_EQ(CountOf(out, "[TestBot] Cannot build the first grid yet (cannot initialize grid: "
                         "invalid ETH price) - trying again at every price check\n"),
            1u);
  EXPECT_THAT(out, HasSubstr("Grid initialized: 4 levels from $1922.34 to $2080.80"));
  EXPECT_EQ(bot->state().Grid.size(), 4u);
  EXPECT_EQ(Count("price_history"), 1);
  // The tries that built no grid are checks neither for the status line nor for /metrics.
  ASSERT_GE(bot->state().PriceChecks, 1);
  EXPECT_THAT(out, HasSubstr("Checks: 1 |"));
  // Both bots share one registry, so this equality also depends on the first bot having counted no
  // check before its loop ended.
  EXPECT_THAT(registry.Text(), HasSubstr(fmt::sprintf("morva_price_checks_total %d\n",
                                                      bot->state().PriceChecks)));
}

// The replacement interval of 30 s is longer than RunUntil waits, so the test passes only because
// the first tick runs at once rather than after one interval.
TEST_F(GridBotTest, NonPositiveIntervalFallsBackToTheDefault) {
  cfg.PriceCheckIntervalSeconds = 0;
  SeedGrid(RoundGrid(), 2050);
  feed.Set({2050});
  auto bot = NewBot();
  ASSERT_TRUE(bot->Init(Context::Background()));
  RunUntil(*bot, "Status:");
  EXPECT_THAT(capture.Out(), HasSubstr("[WARN] PRICE_CHECK_INTERVAL_SECONDS is 0 (must be "
                                       "positive) - using 30 seconds\n"));
}

TEST_F(GridBotTest, WalletStartingPointSurvivesRestarts) {
  // First start on an empty database: the wallet exists before any grid row does.
  feed.Set({2000, 2000, 1950});
  {
    auto bot = NewBot();
    ASSERT_TRUE(bot->Init(Context::Background()));
    RunUntil(*bot, "BUY executed");
  }
  auto first = Active();
  ASSERT_TRUE(first && first->PaperStartTime);
  EXPECT_EQ(first->PaperInitialETH, 1);
  EXPECT_EQ(first->PaperInitialUSDC, 1000);

  // Had the new settings been used, the P&L line would start from 10 * 2000 + 10 = 20010 instead
  // of 1 * 2000 + 1000 = 3000. The second restart also loads whatever the first one left stored,
  // so a starting point lost on the way back to the database would show up there.
  cfg.PaperInitialETH = 10;  // changed settings do not move the starting point of a wallet
  cfg.PaperInitialUSDC = 10;
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(restart);
    capture.Clear();
    feed.Set({2000});
    auto bot = NewBot();
    ASSERT_TRUE(bot->Init(Context::Background()));
    RunUntil(*bot, "P&L]");
    EXPECT_THAT(capture.Out(), HasSubstr("[PAPER] Loaded from DB: "));
    EXPECT_THAT(capture.Out(), HasSubstr("[PAPER P&L] Initial: $3000.00 -> Current: $"));
    auto now = Active();
    EXPECT_EQ(now->PaperInitialETH, 1);
    EXPECT_EQ(now->PaperStartTime->UnixNanos(), first->PaperStartTime->UnixNanos());
  }
}

TEST_F(GridBotTest, FirstGridIsCentredOnTheAnalysisOrOnThePriceWhenItFails) {
  testing::FakeHttpServer dune;
  cfg.DuneAPIKey = "test-key";
  cfg.DuneAPIURL = dune.URL() + "/api/v1";
  cfg.PriceCheckIntervalSeconds = 3600;
  feed.Set({2000});

  // The analytics service refuses the query: the grid falls back to the current price.
  dune.Handle("/api/v1/sql/execute", testing::FakeResponse::Json(500, "{}"));
  {
    auto bot = NewBot();
    EXPECT_THAT(capture.Out(), HasSubstr("[S/R] Dune Analytics configured: simple method, 14-day "
                                         "lookback\n"));
    ASSERT_TRUE(bot->Init(Context::Background()));
    RunUntil(*bot, "Status:");
    EXPECT_THAT(capture.Out(), HasSubstr("[S/R] Dune fetch failed: dune query execution failed: "
                                         "status 500 — falling back to current price\n"));
    EXPECT_THAT(capture.Out(), HasSubstr("center at $2000.00"));
    EXPECT_FALSE(bot->LastSRRefresh);
  }

  // It answers: the grid is centred on its midpoint and the refresh time is kept.
  ASSERT_TRUE(database().Truncate());
  capture.Clear();
  // A successful analysis takes three requests: execute returns an id, the status path built from
  // that id reports completion, and the results path delivers the row. The midpoint of 2100
  // differs from both the price, 2000, and the average, 2050, so the centre shows which figure was
  // used.
  dune.Handle("/api/v1/sql/execute", testing::FakeResponse::Json(200, R"({"execution_id":"e1"})"));
  dune.Handle("/api/v1/execution/e1/status",
              testing::FakeResponse::Json(200, R"({"state":"QUERY_STATE_COMPLETED"})"));
  dune.Handle("/api/v1/execution/e1/results",
              testing::FakeResponse::Json(
                  200, R"({"result":{"rows":[{"support":1800,"resistance":2400,"midpoint":2100,)"
                       R"("avg_price":2050}]}})"));
  auto bot = NewBot();
  ASSERT_TRUE(bot->Init(Context::Background()));
  RunUntil(*bot, "Status:");
  EXPECT_THAT(capture.Out(), HasSubstr("S/R Analysis (simple, 14d): Support $1800.00 | Resistance "
                                       "$2400.00 | Midpoint $2100.00"));
  EXPECT_THAT(capture.Out(), HasSubstr("center at $2100.00"));
  EXPECT_TRUE(bot->LastSRRefresh);
  EXPECT_TRUE(Active()->LastSRRefresh);
}

}  // namespace
}  // namespace morva::bot
