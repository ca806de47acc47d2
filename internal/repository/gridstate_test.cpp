/*
 * Exercises the grid state repository against a real PostgreSQL database, through its public calls
 * and through raw SQL for seeding and counting. The central rule is that saving adds a row and
 * makes it the active one, while earlier rows stay as history and the paper wallet travels to the
 * new row. Wallet calls then work on the active row, and a trade is stored with its grid, wallet
 * and price check in one transaction or not at all. Later tests cover the paper trade list kept in
 * its own table, including its cost per trade, and compare the facts the database derives from
 * each entry with the service's own decoder.
 */
#include "internal/repository/gridstate.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <random>

#include "internal/engine/wallet.h"
#include "internal/repository/store_test_util.h"
#include "internal/strategy/grid.h"

namespace morva::repository {
namespace {

// One buy level: 2000 / 1.02 gives the price 1960.7843137254902, and 100 / 1960.78 gives the
// quantity 0.051. The price uses the full precision of a double, so rounding in the store would
// show in a comparison.
constexpr const char* kLevels =
    R"([{"index":0,"price":1960.7843137254902,"side":"buy","quantity":0.051,"filled":false}])";

// Leaves each wallet field unset, so a wallet found on a row saved from this state was carried
// over by the repository. The profit 1.25 is exact in binary and can be compared with plain
// equality.
models::GridState MakeState(double base, int64_t trades = 0) {
  models::GridState gs;
  gs.BasePrice = base;
  gs.GridLevelsJSON = kLevels;
  gs.TradesExecuted = trades;
  gs.TotalProfit = 1.25;
  gs.LastSRRefresh = At("2024-05-10T18:00:00.5Z");
  return gs;
}

// The price of the check that made a trade.
models::PricePoint CheckPrice(double price, const char* at) {
  // Sets the price and the time alone. The trading day and source that the price row is later
  // expected to hold are not supplied here.
  models::PricePoint p;
  p.Price = price;
  p.Timestamp = At(at);
  return p;
}

// Both texts as the same JSON document: jsonb keeps neither the spacing nor the key order of
// what it stores.
void ExpectSameJSON(const std::string& got, const std::string& want) {
  // With exceptions switched off, bad text yields a discarded value instead of a throw, so the
  // assertions below can print it. A failed ASSERT leaves this helper but not the test that called
  // it.
  auto g = nlohmann::json::parse(got, nullptr, false);
  auto w = nlohmann::json::parse(want, nullptr, false);
  ASSERT_FALSE(g.is_discarded()) << got;
  ASSERT_FALSE(w.is_discarded()) << want;
  EXPECT_EQ(g, w) << got;
}

// GoogleTest builds a new fixture object for each test, so the repository and context below are
// created afresh while the database behind them is shared.
class GridStateRepoTest : public morva::testing::PgTest {
 protected:
  // Counts history as well as the active row. Comparing it with ActiveRows() tells an added row
  // from one that was updated in place.
  int64_t Rows() { return QueryInt("SELECT COUNT(*) FROM grid_state"); }
  int64_t ActiveRows() { return QueryInt("SELECT COUNT(*) FROM grid_state WHERE is_active"); }
  int64_t PriceRows() { return QueryInt("SELECT COUNT(*) FROM price_history"); }

  // A function that returns a value cannot use ASSERT, so a failed save is recorded and a default
  // state returned. The caller then runs on with ID and amounts that will not match its
  // expectations.
  models::GridState SaveOK(const models::GridState& gs) {
    auto saved = repo->Save(ctx, gs);
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
    return saved.value_or(models::GridState{});
  }

  std::shared_ptr<GridStateRepo> repo = NewGridStateRepo(TestPool());
  Context ctx = Context::Background();
};

TEST_F(GridStateRepoTest, EmptyTable) {
  // Two layers are checked: the outer one says the query worked, the inner one whether there was a
  // row. An empty table is a success with nothing in it, not an error.
  auto active = repo->GetActive(ctx);
  ASSERT_TRUE(active.has_value()) << active.error().message();
  EXPECT_FALSE(active->has_value());
  auto wallet = repo->GetPaperWallet(ctx);
  ASSERT_TRUE(wallet.has_value()) << wallet.error().message();
  EXPECT_FALSE(wallet->has_value());

  // Both wallet writers accept a missing active row and report success, but neither creates one,
  // as the final row count shows.
  EXPECT_TRUE(repo->InitializePaperWallet(ctx, 1, 5000).has_value());
  models::PaperWallet pw;
  pw.ETHBalance = 1;
  EXPECT_TRUE(repo->UpdatePaperWallet(ctx, pw).has_value());
  EXPECT_EQ(Rows(), 0);
}

TEST_F(GridStateRepoTest, SaveInsertsActiveRowAndReadsBack) {
  // The returned state is what the database stored, so the ID, active flag and both row times are
  // filled in although MakeState sets none of them.
  models::GridState saved = SaveOK(MakeState(2000, 3));
  EXPECT_GT(saved.ID, 0);
  EXPECT_TRUE(saved.IsActive);
  EXPECT_EQ(saved.BasePrice, 2000);
  ExpectSameJSON(saved.GridLevelsJSON, kLevels);
  EXPECT_EQ(saved.TradesExecuted, 3);
  EXPECT_EQ(saved.TotalProfit, 1.25);
  EXPECT_EQ(saved.LastSRRefresh, At("2024-05-10T18:00:00.5Z"));
  EXPECT_FALSE(saved.CreatedAt.IsZero());
  EXPECT_FALSE(saved.UpdatedAt.IsZero());
  // A first row has no wallet yet.
  EXPECT_FALSE(saved.PaperETHBalance || saved.PaperUSDCBalance || saved.PaperTotalGasSpent ||
               saved.PaperStartTime || saved.PaperInitialETH || saved.PaperInitialUSDC);
  EXPECT_TRUE(saved.PaperTradesJSON.empty());

  auto active = repo->GetActive(ctx);
  ASSERT_TRUE(active.has_value() && active->has_value());
  EXPECT_EQ((*active)->ID, saved.ID);

  // Absent grid values are stored as NULL and read back absent or empty.
  models::GridState bare;
  // The second save retires the first row instead of replacing it, which gives two rows with one
  // active.
  models::GridState second = SaveOK(bare);
  EXPECT_FALSE(second.BasePrice.has_value());
  EXPECT_TRUE(second.GridLevelsJSON.empty());
  EXPECT_FALSE(second.LastSRRefresh.has_value());
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(ActiveRows(), 1);
  // The absent levels must be SQL NULL. A JSON null or an empty list would not be counted by IS
  // NULL, and the result would be 0.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM grid_state WHERE grid_levels_json IS NULL"), 1);
}

TEST_F(GridStateRepoTest, StoredGridReadsBackAsTheSameLevels) {
  // Index 4 is changed below, so these parameters must go on producing at least five levels.
  auto grid = strategy::CalculateGridLevels({2000, 10, 2, 100});
  ASSERT_TRUE(grid.has_value());
  (*grid)[4].Filled = true;
  (*grid)[4].FilledAt = At("2024-05-10T12:30:00.123456789-05:00");
  (*grid)[4].TxHash = "0xpaper_1715362200_4";
  models::GridState gs = MakeState(2000);
  // Kept as the encoder's own text, because the last check compares it byte for byte with a second
  // encoding.
  gs.GridLevelsJSON = strategy::EncodeGrid(*grid);
  SaveOK(gs);

  auto active = repo->GetActive(ctx);
  ASSERT_TRUE(active.has_value() && active->has_value());
  auto back = strategy::DecodeGrid((*active)->GridLevelsJSON);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, *grid);
  ASSERT_TRUE((*back)[4].FilledAt.has_value());
  // Comparing the text pins the -05:00 offset and all nine fractional digits; comparing instants
  // alone would accept the same moment written in UTC.
  EXPECT_EQ((*back)[4].FilledAt->RFC3339Nano(), "2024-05-10T12:30:00.123456789-05:00");
  // jsonb does not keep key order; encoding the levels again restores the served form.
  EXPECT_EQ(strategy::EncodeGrid(*back), gs.GridLevelsJSON);
}

TEST_F(GridStateRepoTest, TwoActiveRowsLatestUpdatedWinsAndSaveDeactivatesBoth) {
  // The row updated last is the middle one by insertion, so choosing by first or last ID would
  // return 1000 or 1500 instead of 2000. Each row has its own balances, which shows later which
  // wallet was carried over.
  ExecSQL(
      "INSERT INTO grid_state (base_price, trades_executed, total_profit, is_active, updated_at, "
      "paper_eth_balance, paper_usdc_balance) VALUES "
      "(1000, 0, 0, true, '2024-05-10T18:00:00Z', 1, 1000), "
      "(2000, 0, 0, true, '2024-05-10T19:00:00Z', 2, 2000), "
      "(1500, 0, 0, true, '2024-05-10T18:30:00Z', 3, 3000)");
  auto active = repo->GetActive(ctx);
  ASSERT_TRUE(active.has_value() && active->has_value());
  EXPECT_EQ((*active)->BasePrice, 2000);

  models::GridState saved = SaveOK(MakeState(2500));
  // Three seeded rows plus the saved one make four, and one active row means that all three seeds
  // were deactivated, not just the one the reader had picked.
  EXPECT_EQ(ActiveRows(), 1);
  EXPECT_EQ(Rows(), 4);
  // The wallet carried over is the one the reader saw: the row updated last.
  EXPECT_EQ(saved.PaperETHBalance, 2);
  EXPECT_EQ(saved.PaperUSDCBalance, 2000);
}

TEST_F(GridStateRepoTest, FailedSaveLeavesTableUnchanged) {
  models::GridState first = SaveOK(MakeState(2000));
  // Gives the first row a wallet, so the checks after the failure cover its balances as well as
  // its identity.
  ASSERT_TRUE(repo->InitializePaperWallet(ctx, 1, 5000).has_value());

  models::GridState bad = MakeState(2100);
  // Broken JSON makes the save fail on its content. The earlier row must still be active
  // afterwards: if its deactivation outlived the failed insert, GetActive would find nothing.
  bad.GridLevelsJSON = "[{not json";
  auto failed = repo->Save(ctx, bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("json"), std::string::npos) << failed.error().message();

  EXPECT_EQ(Rows(), 1);
  auto active = repo->GetActive(ctx);
  ASSERT_TRUE(active.has_value() && active->has_value());
  EXPECT_EQ((*active)->ID, first.ID);
  EXPECT_EQ((*active)->PaperETHBalance, 1);

  // The pool is still usable afterwards.
  EXPECT_TRUE(repo->Save(ctx, MakeState(2200)).has_value());
}

TEST_F(GridStateRepoTest, CancelledSaveLeavesTableUnchanged) {
  models::GridState first = SaveOK(MakeState(2000));
  auto [cancelled, cancel] = Context::WithCancel(ctx);
  // Cancelling before the call makes the outcome independent of timing: Save starts with a context
  // that is already done.
  cancel();
  EXPECT_FALSE(repo->Save(cancelled, MakeState(2100)).has_value());
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(ActiveRows(), 1);
}

TEST_F(GridStateRepoTest, InitializePaperWalletSetsAllSevenColumnsOnce) {
  SaveOK(MakeState(2000));
  // One second of slack absorbs a small clock difference and the loss of precision in a stored
  // timestamp. PostgreSQL keeps microseconds, so a start time taken right after this line could
  // otherwise read back as earlier.
  Time before = Time::NowUTC().Add(-std::chrono::seconds(1));
  ASSERT_TRUE(repo->InitializePaperWallet(ctx, 1.5, 5000).has_value());
  auto active = repo->GetActive(ctx);
  ASSERT_TRUE(active.has_value() && active->has_value());
  // Refers into `active`, which must stay alive and unassigned while gs is used. The second read
  // goes into its own variable so that the two can be compared at the end.
  const models::GridState& gs = **active;
  EXPECT_EQ(gs.PaperETHBalance, 1.5);
  EXPECT_EQ(gs.PaperUSDCBalance, 5000);
  EXPECT_EQ(gs.PaperInitialETH, 1.5);
  EXPECT_EQ(gs.PaperInitialUSDC, 5000);
  EXPECT_EQ(gs.PaperTotalGasSpent, 0);
  // A new wallet has an empty list, which differs from the empty text of a row that has no wallet
  // yet.
  ExpectSameJSON(gs.PaperTradesJSON, "[]");
  ASSERT_TRUE(gs.PaperStartTime.has_value());
  EXPECT_TRUE(before < *gs.PaperStartTime);

  // Set up already: nothing changes.
  ASSERT_TRUE(repo->InitializePaperWallet(ctx, 9, 9).has_value());
  auto again = repo->GetActive(ctx);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->PaperETHBalance, 1.5);
  // An equal update time shows that the second call did not rewrite the row, which equal balances
  // alone would not prove.
  EXPECT_EQ((*again)->UpdatedAt, gs.UpdatedAt);
}

TEST_F(GridStateRepoTest, WalletWithOnlyEthBalanceReadsZerosAndIsNotReinitialized) {
  // An ETH balance by itself is enough for the row to count as having a wallet. The initialization
  // that follows must therefore leave 0.75 in place and not fill in the missing columns.
  ExecSQL(
      "INSERT INTO grid_state (trades_executed, total_profit, is_active, updated_at, "
      "paper_eth_balance) VALUES (0, 0, true, NOW(), 0.75)");
  ASSERT_TRUE(repo->InitializePaperWallet(ctx, 1, 5000).has_value());
  auto wallet = repo->GetPaperWallet(ctx);
  ASSERT_TRUE(wallet.has_value()) << wallet.error().message();
  ASSERT_TRUE(wallet->has_value());
  const models::PaperWallet& pw = **wallet;
  EXPECT_EQ(pw.ETHBalance, 0.75);
  // Numeric columns that are NULL read as zero, whereas the start time stays absent, since no time
  // value could stand for a missing one.
  EXPECT_EQ(pw.USDCBalance, 0);
  EXPECT_EQ(pw.TotalGasSpent, 0);
  EXPECT_EQ(pw.InitialETH, 0);
  EXPECT_EQ(pw.InitialUSDC, 0);
  EXPECT_FALSE(pw.StartTime.has_value());
  EXPECT_TRUE(pw.Trades.empty());
}

TEST_F(GridStateRepoTest, UpdatePaperWalletStoresTradesTextSafely) {
  SaveOK(MakeState(2000));
  ASSERT_TRUE(repo->InitializePaperWallet(ctx, 1, 5000).has_value());
  struct Case {
    const char* trades;
    const char* stored;
  };
  // The loop writes these over the same wallet in turn, so each case must replace the text left by
  // the one before. Bad trade text does not fail the update: the balances are still stored.
  const Case cases[] = {
      {"", "null"},                       // absent: the JSON literal null
      {"[{not json", "[]"},               // not JSON: an empty list
      {R"( [ {"side" : "buy", "price": 2000} ] )", R"([{"side":"buy","price":2000}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trades);
    models::PaperWallet pw;
    pw.ETHBalance = 1.1;
    pw.USDCBalance = 4800.5;
    pw.TotalGasSpent = 0.0003;
    pw.Trades = c.trades;
    ASSERT_TRUE(repo->UpdatePaperWallet(ctx, pw).has_value());
    auto wallet = repo->GetPaperWallet(ctx);
    ASSERT_TRUE(wallet.has_value() && wallet->has_value());
    EXPECT_EQ((*wallet)->ETHBalance, 1.1);
    EXPECT_EQ((*wallet)->USDCBalance, 4800.5);
    EXPECT_EQ((*wallet)->TotalGasSpent, 0.0003);
    ExpectSameJSON((*wallet)->Trades, c.stored);
    // The starting point set up earlier stays.
    EXPECT_EQ((*wallet)->InitialETH, 1);
    EXPECT_EQ((*wallet)->InitialUSDC, 5000);
    EXPECT_TRUE((*wallet)->StartTime.has_value());
  }
  // Every case leaves a JSON value in the column, even the empty text, which becomes the JSON
  // literal null and not SQL NULL.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM grid_state WHERE paper_trades_json IS NULL"), 0);
}

TEST_F(GridStateRepoTest, WalletFirstWrittenByUpdateKeepsItsStartingPoint) {
  // InitializePaperWallet is deliberately not called, so the starting columns are still NULL when
  // the first update arrives and can take its values.
  SaveOK(MakeState(2000));
  models::PaperWallet pw;
  pw.ETHBalance = 0.9;
  pw.USDCBalance = 5200;
  pw.Trades = "[]";
  // Six fractional digits are what a PostgreSQL timestamp can hold, so the value reads back equal
  // without rounding.
  pw.StartTime = At("2024-05-10T18:00:00.123456Z");
  pw.InitialETH = 1;
  pw.InitialUSDC = 5000;
  ASSERT_TRUE(repo->UpdatePaperWallet(ctx, pw).has_value());

  // A later write with another starting point does not move the stored one.
  pw.ETHBalance = 0.8;
  pw.StartTime = At("2024-05-11T18:00:00Z");
  pw.InitialETH = 7;
  pw.InitialUSDC = 7;
  ASSERT_TRUE(repo->UpdatePaperWallet(ctx, pw).has_value());

  auto wallet = repo->GetPaperWallet(ctx);
  ASSERT_TRUE(wallet.has_value() && wallet->has_value());
  // The balance follows the second write while the starting point keeps the first: 0.8 against
  // 0.9, but 1 and 5000 against 7 and 7.
  EXPECT_EQ((*wallet)->ETHBalance, 0.8);
  EXPECT_EQ((*wallet)->InitialETH, 1);
  EXPECT_EQ((*wallet)->InitialUSDC, 5000);
  EXPECT_EQ((*wallet)->StartTime, At("2024-05-10T18:00:00.123456Z"));
}

TEST_F(GridStateRepoTest, PaperWalletSurvivesSave) {
  SaveOK(MakeState(2000));
  ASSERT_TRUE(repo->InitializePaperWallet(ctx, 1, 5000).has_value());
  auto initial = repo->GetPaperWallet(ctx);
  ASSERT_TRUE(initial.has_value() && initial->has_value());

  // Starting from the stored wallet hands its start time and initial amounts back unchanged, so
  // what differs below is the balances, gas and trades.
  models::PaperWallet pw = **initial;
  pw.ETHBalance = 1.05;
  pw.USDCBalance = 4900.123456789;
  pw.TotalGasSpent = 0.00015;
  pw.Trades = R"([{"id":1,"side":"buy","price":1960.78,"ethAmount":0.051}])";
  ASSERT_TRUE(repo->UpdatePaperWallet(ctx, pw).has_value());

  // This state carries no wallet fields, so the 1.05 in the result can only come from the row that
  // was active before.
  models::GridState saved = SaveOK(MakeState(2000, 1));
  EXPECT_EQ(saved.PaperETHBalance, 1.05);
  auto after = repo->GetPaperWallet(ctx);
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_EQ((*after)->ETHBalance, 1.05);
  EXPECT_EQ((*after)->USDCBalance, 4900.123456789);
  EXPECT_EQ((*after)->TotalGasSpent, 0.00015);
  ExpectSameJSON((*after)->Trades, pw.Trades);
  EXPECT_EQ((*after)->StartTime, (*initial)->StartTime);
  EXPECT_EQ((*after)->InitialETH, 1);
  EXPECT_EQ((*after)->InitialUSDC, 5000);

  // And it keeps travelling with later saves; the old rows stay as history.
  SaveOK(MakeState(2100, 2));
  auto later = repo->GetPaperWallet(ctx);
  ASSERT_TRUE(later.has_value() && later->has_value());
  EXPECT_EQ((*later)->ETHBalance, 1.05);
  // Three saves made three rows; the wallet update in between wrote to the active row and added
  // none.
  EXPECT_EQ(Rows(), 3);
  EXPECT_EQ(ActiveRows(), 1);
}

TEST_F(GridStateRepoTest, SaveTradeStoresGridWalletAndHistoryRowTogether) {
  SaveOK(MakeState(2000));
  ASSERT_TRUE(repo->InitializePaperWallet(ctx, 1, 5000).has_value());
  auto initial = repo->GetPaperWallet(ctx);
  ASSERT_TRUE(initial.has_value() && initial->has_value());

  // Unlike Save with a bare state, this one brings its own wallet. Its balances, gas and trades
  // replace the stored ones, but the stored start time and initial amounts win over the 2030 date
  // and the sevens.
  models::GridState next = MakeState(2000, 1);
  next.PaperETHBalance = 1.046;
  next.PaperUSDCBalance = 4900;
  next.PaperTotalGasSpent = 0.005;
  next.PaperTradesJSON = R"([{"id":1,"side":"buy"}])";
  next.PaperStartTime = At("2030-01-01T00:00:00Z");  // a stored starting point is kept
  next.PaperInitialETH = 7;
  next.PaperInitialUSDC = 7;
  models::Trade trade = PaperBuy("0xPAPER_BUY_1");
  trade.GridLevel = 0;
  auto stored = repo->SaveTrade(ctx, next, trade, CheckPrice(1960.5, "2024-05-10T18:30:00.25Z"));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(stored->TradingDay, "2024-05-10");
  EXPECT_EQ(stored->TxHash, "0xPAPER_BUY_1");

  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(ActiveRows(), 1);
  auto active = repo->GetActive(ctx);
  ASSERT_TRUE(active.has_value() && active->has_value());
  EXPECT_EQ((*active)->TradesExecuted, 1);
  ExpectSameJSON((*active)->GridLevelsJSON, kLevels);
  auto wallet = repo->GetPaperWallet(ctx);
  ASSERT_TRUE(wallet.has_value() && wallet->has_value());
  EXPECT_EQ((*wallet)->ETHBalance, 1.046);
  EXPECT_EQ((*wallet)->USDCBalance, 4900);
  EXPECT_EQ((*wallet)->TotalGasSpent, 0.005);
  ExpectSameJSON((*wallet)->Trades, next.PaperTradesJSON);
  // Compared with the value read before the trade, since the start time was set during
  // initialization and is not known in advance.
  EXPECT_EQ((*wallet)->StartTime, (*initial)->StartTime);
  EXPECT_EQ((*wallet)->InitialETH, 1);
  EXPECT_EQ((*wallet)->InitialUSDC, 5000);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trade_history"), 1);
  // The check's price row, as the price store writes one.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM price_history WHERE price = 1960.5 AND timestamp = "
                     "'2024-05-10T18:30:00.25Z' AND trading_day = '2024-05-10' AND "
                     "source = 'coingecko'"),
            1);
  EXPECT_EQ(PriceRows(), 1);
}

TEST_F(GridStateRepoTest, SaveTradeWrittenAgainStoresTheTradeOnce) {
  // The second call is the bot's after a COMMIT that got no answer but went through.
  SaveOK(MakeState(2000));
  // The same state, trade and price are passed both times, as a retry would pass them. The second
  // call must succeed and return the ID of the first, not report a duplicate.
  models::GridState next = MakeState(2000, 1);
  next.PaperETHBalance = 1.046;
  models::Trade trade = PaperBuy("0xPAPER_BUY_1");
  const models::PricePoint price = CheckPrice(2000, "2024-05-10T18:30:00Z");
  auto first = repo->SaveTrade(ctx, next, trade, price);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto again = repo->SaveTrade(ctx, next, trade, price);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trade_history"), 1);
  // The price row must not be doubled either, and a single active row shows that the repetition
  // left the grid consistent.
  EXPECT_EQ(PriceRows(), 1);
  EXPECT_EQ(ActiveRows(), 1);
  auto wallet = repo->GetPaperWallet(ctx);
  ASSERT_TRUE(wallet.has_value() && wallet->has_value());
  EXPECT_EQ((*wallet)->ETHBalance, 1.046);
}

TEST_F(GridStateRepoTest, SaveTradeDropsTheStartingPointOfACorruptWallet) {
  // The bot replaced this wallet by a fresh one; its NaN must not come back with the first trade.
  ExecSQL(
      "INSERT INTO grid_state (trades_executed, total_profit, is_active, updated_at, "
      "paper_eth_balance, paper_usdc_balance, paper_start_time, paper_initial_eth, "
      "paper_initial_usdc) VALUES (0, 0, true, NOW(), 1, 'NaN', '2020-01-01T00:00:00Z', 1, 1000)");
  // The new wallet's start and initial amounts differ from the seeded ones, so the checks reveal
  // which set was stored. With a sound stored wallet the old set would be kept; the NaN balance
  // makes the new one win.
  models::GridState next = MakeState(2000, 1);
  next.PaperETHBalance = 1.046;
  next.PaperUSDCBalance = 900;
  next.PaperStartTime = At("2024-05-10T17:00:00Z");
  next.PaperInitialETH = 2;
  next.PaperInitialUSDC = 500;
  models::Trade trade;
  trade.Side = "buy";
  trade.TxHash = "0xPAPER_BUY_2";
  // Without a price check the trade is still accepted; the price argument is optional.
  ASSERT_TRUE(repo->SaveTrade(ctx, next, trade, std::nullopt).has_value());
  auto wallet = repo->GetPaperWallet(ctx);
  ASSERT_TRUE(wallet.has_value() && wallet->has_value());
  EXPECT_EQ((*wallet)->StartTime, next.PaperStartTime);
  EXPECT_EQ((*wallet)->InitialETH, 2);
  EXPECT_EQ((*wallet)->InitialUSDC, 500);
  EXPECT_EQ((*wallet)->USDCBalance, 900);
}

TEST_F(GridStateRepoTest, FailedSaveTradeLeavesEveryTableUnchanged) {
  struct Case {
    const char* name;
    const char* sql;  // run before the save
    std::string side;
  };
  // The length 4 is needed for the first side: built from the literal alone, the string would end
  // at the zero byte and "bu" would be stored without error. The trigger case comes last because
  // its trigger stays in place until the test ends.
  const Case cases[] = {
      // A text the database cannot take fails the history insert, after the grid row went in.
      {"trade refused", "", std::string("bu\0y", 4)},
      // The price row is the transaction's last statement: the trade before it is undone too.
      {"price refused",
       "CREATE FUNCTION refuse_prices() RETURNS trigger LANGUAGE plpgsql AS "
       "$$ BEGIN RAISE EXCEPTION 'prices are read-only'; END $$; "
       "CREATE TRIGGER refuse_prices BEFORE INSERT ON price_history FOR EACH ROW "
       "EXECUTE FUNCTION refuse_prices();",
       "buy"},
  };
  // The database outlives the test: whatever happens, the trigger goes with it.
  struct DropTrigger {
    // A destructor also runs when an ASSERT returns early, so a trigger left behind cannot refuse
    // the price rows of later tests. IF EXISTS covers a return before the trigger was created.
    ~DropTrigger() {
      ExecSQL("DROP TRIGGER IF EXISTS refuse_prices ON price_history; "
              "DROP FUNCTION IF EXISTS refuse_prices()");
    }
  } dropTrigger;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases expect exact row counts, so each one starts from empty tables.
    ASSERT_TRUE(database().Truncate());
    if (*c.sql) ExecSQL(c.sql);
    // Succeeds even with the trigger in place, because that fires on inserts into price_history
    // and a plain save is expected to write none.
    models::GridState first = SaveOK(MakeState(2000));
    models::GridState next = MakeState(2000, 1);
    next.PaperETHBalance = 2;
    models::Trade trade = PaperBuy("0xPAPER_BUY_1");
    trade.Side = c.side;
    auto failed = repo->SaveTrade(ctx, next, trade, CheckPrice(1960, "2024-05-10T18:30:00Z"));
    ASSERT_FALSE(failed.has_value());

    EXPECT_EQ(Rows(), 1);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trade_history"), 0);
    EXPECT_EQ(PriceRows(), 0);
    auto active = repo->GetActive(ctx);
    ASSERT_TRUE(active.has_value() && active->has_value());
    EXPECT_EQ((*active)->ID, first.ID);
    // The failed state carried 2 ETH and the first row never had a wallet, so a balance here would
    // mean that part of the refused trade was kept.
    EXPECT_FALSE((*active)->PaperETHBalance);
  }
}

}  // namespace
}  // namespace morva::repository

namespace morva::repository {
namespace {

// One paper trade as the bot stores it, numbered `id`.
std::string PaperTradeJSON(int id) {
  // Doubled braces are literal ones to fmt; the single pair takes the id. The balances follow from
  // a wallet of 1 ETH and 5000 USDC: 1 + 0.05098 gives 1.05098 and 5000 - 100.02 gives 4899.98.
  return fmt::format(
      R"({{"id":{},"timestamp":"2024-05-10T18:00:00Z","side":"buy","gridLevel":3,)"
      R"("triggerPrice":1960.7843137254902,"executionPrice":1961.1764705882354,)"
      R"("ethAmount":0.05098039215686274,"usdcAmount":100.02,"slippagePercent":0.02,)"
      R"("gasCost":0.00012,"balanceAfter":{{"eth":1.0509803921568628,"usdc":4899.98}}}})",
      id);
}

// The bytes of every row of the tables a trade writes: what the database holds for them.
int64_t StoredBytes() {
  // SUM over an empty table is NULL, and one NULL term would make the whole total NULL, hence
  // COALESCE on each part.
  return QueryInt(
      "SELECT (SELECT COALESCE(SUM(pg_column_size(g.*)), 0) FROM grid_state g) + "
      "(SELECT COALESCE(SUM(pg_column_size(p.*)), 0) FROM paper_trade p) + "
      "(SELECT COALESCE(SUM(pg_column_size(t.*)), 0) FROM trade_history t) + "
      "(SELECT COALESCE(SUM(pg_column_size(h.*)), 0) FROM price_history h)");
}

// A wallet holding `held` trades in list 1, as the bot's trades leave it.
void SeedWallet(int held) {
  // Sequence numbers start at 0 and ids at 1: for 10 held trades seq runs from 0 to 9 and id from
  // 1 to 10. Moving the list sequence to 1 keeps the next list from reusing this number. The texts
  // are placed straight into SQL literals, so neither may contain a single quote.
  ExecSQL(fmt::format(
      "INSERT INTO paper_trade (list_id, seq, trade) SELECT 1, g, "
      "jsonb_set('{}'::jsonb, '{{id}}', to_jsonb(g + 1)) FROM generate_series(0, {} - 1) AS g; "
      "SELECT setval('paper_trade_list_seq', 1); "
      "INSERT INTO grid_state (base_price, grid_levels_json, trades_executed, total_profit, "
      "is_active, updated_at, paper_eth_balance, paper_usdc_balance, paper_total_gas_spent, "
      "paper_start_time, paper_initial_eth, paper_initial_usdc, paper_trade_list, "
      "paper_trade_count) VALUES (2000, '{}', {}, 0, true, NOW(), 1, 5000, 0, "
      "'2024-05-01T00:00:00Z', 1, 5000, 1, {})",
      PaperTradeJSON(0), held, kLevels, held, held));
}

// The next trade of a wallet holding `held`: only the new trade is handed over.
models::GridState NextTrade(int held) {
  // The count is the total after the trade, while the JSON holds the new entry alone. Their
  // difference says where the wallet goes on from: NextTrade(9) has count 10 and one entry, so 9
  // must already be stored.
  models::GridState next = MakeState(2000, held + 1);
  next.PaperETHBalance = 1.05;
  next.PaperUSDCBalance = 4900;
  next.PaperTotalGasSpent = 0.001;
  next.PaperTradesJSON = "[" + PaperTradeJSON(held + 1) + "]";
  next.PaperTradeCount = held + 1;
  return next;
}

TEST_F(GridStateRepoTest, ATradeStoresTheSameBytesHoweverManyTradesTheWalletHolds) {
  // Before the trade list had a table of its own, each trade wrote a snapshot with a copy of the
  // whole list: 20,000 trades made each one two thousand times the size of one after 10.
  int64_t written[2] = {0, 0};
  // The sizes are 2,000 times apart, so a cost that grew with the list could not stay within the
  // factor of two allowed below.
  const int holds[2] = {10, 20000};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(holds[i]);
    ASSERT_TRUE(database().Truncate());
    SeedWallet(holds[i]);
    // Measured after seeding, so the difference holds just what the one trade added.
    const int64_t before = StoredBytes();
    auto stored = repo->SaveTrade(ctx, NextTrade(holds[i]), PaperBuy("0xPAPER_BUY_1"),
                                  CheckPrice(1960, "2024-05-10T18:30:00Z"));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    written[i] = StoredBytes() - before;
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM paper_trade"), holds[i] + 1);

    // The wallet reads back whole, the new trade last.
    auto wallet = repo->GetPaperWallet(ctx);
    ASSERT_TRUE(wallet.has_value() && wallet->has_value());
    auto trades = nlohmann::json::parse((*wallet)->Trades, nullptr, false);
    ASSERT_TRUE(trades.is_array());
    ASSERT_EQ(trades.size(), static_cast<size_t>(holds[i] + 1));
    // The last entry is compared whole and the first by its id, which checks the order of the list
    // as well as its length.
    EXPECT_EQ(trades.back(), nlohmann::json::parse(PaperTradeJSON(holds[i] + 1)));
    EXPECT_EQ(trades.front()["id"], 1);
  }
  // Without this, a trade that stored nothing would pass the next check as 0 <= 0. The factor of
  // two there leaves room for small differences such as longer ids and counts.
  EXPECT_GT(written[0], 0);
  EXPECT_LE(written[1], 2 * written[0]) << written[0] << " bytes after 10 trades";
}

TEST_F(GridStateRepoTest, TradesGoOnFromTheListTheActiveRowHolds) {
  // Kept in the row itself, as UpdatePaperWallet and older versions keep it.
  SaveOK(MakeState(2000));
  ASSERT_TRUE(repo->InitializePaperWallet(ctx, 1, 5000).has_value());
  auto initial = repo->GetPaperWallet(ctx);
  ASSERT_TRUE(initial.has_value() && initial->has_value());
  models::PaperWallet pw = **initial;
  pw.Trades = "[" + PaperTradeJSON(1) + "," + PaperTradeJSON(2) + "]";
  ASSERT_TRUE(repo->UpdatePaperWallet(ctx, pw).has_value());

  // Builds the expected list from ids 1 to n, so a lost, doubled or misplaced entry makes the
  // comparison fail.
  auto expectTrades = [&](int n) {
    auto wallet = repo->GetPaperWallet(ctx);
    ASSERT_TRUE(wallet.has_value() && wallet->has_value());
    std::string want = "[";
    for (int id = 1; id <= n; ++id) want += (id > 1 ? "," : "") + PaperTradeJSON(id);
    ExpectSameJSON((*wallet)->Trades, want + "]");
  };

  // The third trade moves the two into a list and appends itself; the fourth only appends, and
  // writing it again (a COMMIT without answer) stores nothing twice. A rebuild carries the list.
  ASSERT_TRUE(repo->SaveTrade(ctx, NextTrade(2), PaperBuy("0x3"), std::nullopt).has_value());
  expectTrades(3);
  // A save that knows nothing of trades lies between the two, so the fourth trade can follow on
  // only if the list reference was copied to the new row.
  SaveOK(MakeState(2100, 3));
  ASSERT_TRUE(repo->SaveTrade(ctx, NextTrade(3), PaperBuy("0x4"), std::nullopt).has_value());
  // By now the active row holds four trades while this call still says it goes on from three. That
  // must be recognized as the same trade, not appended as a fifth or refused.
  ASSERT_TRUE(repo->SaveTrade(ctx, NextTrade(3), PaperBuy("0x4"), std::nullopt).has_value());
  expectTrades(4);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM paper_trade"), 4);
  // A row keeps its trades in one place: either as text in the row or as a list with a count. One
  // holding both would have two answers to what its trades are.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM grid_state WHERE paper_trades_json IS NOT NULL AND "
                     "paper_trade_count IS NOT NULL"),
            0);

  // A wallet that goes on from more trades than are stored is refused whole.
  const int64_t rows = Rows();
  // Nine stored trades are claimed and four exist. Accepting this would leave a gap in the list,
  // so nothing is written, not even the grid row.
  auto refused = repo->SaveTrade(ctx, NextTrade(9), PaperBuy("0x10"), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "paper trades: the wallet goes on from 9 stored trades the active row does not hold");
  EXPECT_EQ(Rows(), rows);
  expectTrades(4);

  // A wallet started afresh hands over its whole list, which starts a list of its own; the old
  // snapshots still read theirs.
  models::GridState fresh = NextTrade(0);
  // An absent count marks the JSON as the whole list. With the count left at 1 the state would
  // instead describe a continuation from zero stored trades.
  fresh.PaperTradeCount.reset();
  ASSERT_TRUE(repo->SaveTrade(ctx, fresh, PaperBuy("0x1b"), std::nullopt).has_value());
  expectTrades(1);
  // COUNT(DISTINCT) skips NULL, so the early rows that kept their trades as text do not add to the
  // two lists.
  EXPECT_EQ(QueryInt("SELECT COUNT(DISTINCT paper_trade_list) FROM grid_state"), 2);
  // The active wallet is down to one trade, so a maximum of 4 must come from an older snapshot
  // that still resolves its own list.
  EXPECT_EQ(QueryInt("SELECT MAX(jsonb_array_length(paper_trades_json)) FROM grid_state_snapshot"),
            4);
}

}  // namespace
}  // namespace morva::repository

namespace morva::repository {
namespace {

// What the service reads of one stored entry, to hold the facts kept beside it against.
struct Reading {
  // The defaults describe an entry the service skips. A readable entry may still have no `at`,
  // when its timestamp cannot be parsed.
  bool readable = false;
  bool buy = false;
  std::optional<int64_t> at;
  double eth = 0, usdc = 0;
};

// The decoder takes a list, so the entry is wrapped in one. It leaves out what it cannot read, and
// a size other than 1 therefore means an unreadable trade.
Reading ServiceReading(const std::string& stored) {
  Reading out;
  const auto trades = engine::DecodePaperTrades("[" + stored + "]");
  if (trades.size() != 1) return out;
  out.readable = true;
  out.buy = trades[0].Direction == engine::Side::kBuy;
  if (auto at = ParseRFC3339(trades[0].Timestamp)) out.at = at->UnixNanos();
  out.eth = trades[0].BalanceAfter.ETH;
  out.usdc = trades[0].BalanceAfter.USDC;
  return out;
}

// The facts paper_trade keeps beside an entry (db/schema.sql) against the service's own reading
// of the entry as the snapshot view hands it over; `known` false only where it says so.
void ExpectFactsAsTheServiceReads(const std::string& entry, bool wantKnown) {
  SCOPED_TRACE(entry);
  // The first column is the entry after its passage through jsonb, which can change spacing, key
  // order and repeated keys. The service must read that form, since it is the one it gets from the
  // database.
  auto rows = TestPool()->Query(
      Context::Background(),
      "SELECT $1::jsonb::text, f.known, f.readable, f.buy, f.at_ns, f.eth, f.usdc "
      "FROM paper_trade_facts($1::jsonb) f",
      {db::Param::Text(entry)});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  const db::Row& row = rows->row();
  // The fallback is the opposite of what is expected, so a column that cannot be read as a boolean
  // fails the check instead of passing by chance. The same holds for the other booleans below.
  EXPECT_EQ(row.Bool(1).value_or(!wantKnown), wantKnown);
  if (!wantKnown) return;
  const Reading want = ServiceReading(row.Text(0).value_or(""));
  EXPECT_EQ(row.Bool(2).value_or(!want.readable), want.readable);
  if (!want.readable) {
    EXPECT_TRUE(row.IsNull(4));
    return;
  }
  EXPECT_EQ(row.Bool(3).value_or(!want.buy), want.buy);
  // NULL has to match a timestamp the service cannot parse, so the two sides must agree on which
  // times are invalid as well as on the nanoseconds of valid ones.
  EXPECT_EQ(row.OptInt(4).value_or(std::nullopt), want.at);
  // No entry in these tests has a balance of -1, so the fallback cannot match by accident.
  EXPECT_EQ(row.Float(5).value_or(-1), want.eth);
  EXPECT_EQ(row.Float(6).value_or(-1), want.usdc);
}

TEST_F(GridStateRepoTest, TheFactsBesideAnEntryAreWhatTheServiceReadsOfIt) {
  struct Case {
    std::string entry;
    // True unless a case says otherwise. It is the one expectation written by hand; the other
    // facts are held against ServiceReading.
    bool known = true;
  };
  // The 1677 and 2262 times mark the ends of a signed 64-bit count of nanoseconds from 1970: the
  // fraction .854775807 is the last that fits and .854775808 the first past it. The cases before
  // them cover a second of 60, ten fractional digits, lower-case letters and a space as separator.
  const Case cases[] = {
      {PaperTradeJSON(1)},
      {R"({"side":"sell","timestamp":"2024-02-29 23:59:60.1234567891+05:30"})"},
      {R"({"timestamp":"2024-03-01t00:00:00.000001-23:59","balanceAfter":{"eth":2}})"},
      {R"({"timestamp":"1970-01-01T00:00:00.5z","side":"BUY","balanceAfter":null})"},
      // Times the service cannot read: the trade counts, its balances have no time.
      {R"({"timestamp":"2023-02-29T00:00:00Z","side":"buy"})"},
      {R"({"timestamp":"2024-01-15T10:00:00"})"},
      {R"({"timestamp":"2024-01-15T24:00:00Z"})"},
      {R"({"timestamp":"2024-01-15T10:00:00+24:00"})"},
      {R"({"timestamp":"2024-01-15T10:00:00.Z"})"},
      {R"({"timestamp":"1677-09-21T00:12:43.145224192Z"})"},
      {R"({"timestamp":"2262-04-11T23:47:16.854775807Z"})"},
      {R"({"timestamp":"2262-04-11T23:47:16.854775808Z"})"},
      {R"({"timestamp":"0000-02-29T00:00:00Z"})"},
      {R"({"timestamp":"１９７０-01-01T00:00:00Z"})"},
      {R"({"timestamp":""})"},
      {R"({})"},
      {R"({"id":null,"side":null,"balanceAfter":{"eth":null,"usdc":1e2}})"},
      // No readable trade: skipped by the service, counted by none.
      {R"({"id":"7"})"},
      {R"({"side":1})"},
      {R"({"timestamp":true})"},
      {R"({"executionPrice":"1960"})"},
      {R"({"balanceAfter":5})"},
      {R"({"balanceAfter":{"eth":"1"}})"},
      {R"([1, 2])"},
      {R"("a trade")"},
      {R"(null)"},
      // What these rules leave to the whole list.
      {R"({"id":1.0})", false},
      {R"({"id":12345678901234567890})", false},
      {R"({"extra":1})", false},
      {R"({"balanceAfter":{"eth":1,"btc":2}})", false},
      {R"({"side":["buy"]})", false},
      {R"({"balanceAfter":[]})", false},
      {R"({"gasCost":1e-50})", false},
      {R"({"gasCost":1e300})", false},
  };
  for (const Case& c : cases) ExpectFactsAsTheServiceReads(c.entry, c.known);

  // Times over the whole range, in every form the reader takes.
  std::mt19937_64 random(20270104);
  // Both ends are included: pick(0, 2) gives 0, 1 or 2. The generator has a fixed seed, so a
  // failure can be repeated with the same build.
  auto pick = [&](int lo, int hi) { return static_cast<int>(random() % (hi - lo + 1)) + lo; };
  for (int i = 0; i < 300; ++i) {
    // About a third of the times have no fraction. The others have up to 12 digits, which goes
    // past the nine that nanoseconds can hold.
    const std::string fraction =
        pick(0, 2) == 0 ? "" : "." + std::to_string(random()).substr(0, pick(1, 12));
    // Offsets reach 24 hours and 60 minutes, one step beyond the valid range, so some zones must
    // be rejected by both readers.
    const std::string zone =
        pick(0, 2) == 0 ? (pick(0, 1) ? "Z" : "z")
                        : fmt::format("{}{:02}:{:02}", pick(0, 1) ? '+' : '-', pick(0, 24),
                                      pick(0, 60));
    // Most ranges overshoot on purpose: month 0 or 13, day 0 or 32, hour 24, minute 60. The years
    // 1600 to 2300 extend past both ends of the nanosecond range. What matters is that database
    // and service agree, not that the time is valid.
    const std::string at = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}{}", pick(1600, 2300),
                                       pick(0, 13), pick(0, 32), "Tt "[pick(0, 2)], pick(0, 24),
                                       pick(0, 60), pick(0, 61), fraction, zone);
    // An invalid time still leaves the entry known, so true is expected for each one. The balances
    // are fractions with many digits, and the smallest are printed with an exponent, which tests
    // number parsing on both sides.
    ExpectFactsAsTheServiceReads(
        fmt::format(R"({{"timestamp":"{}","side":"buy","balanceAfter":{{"eth":{},"usdc":{}}}}})",
                    at, pick(0, 1000000) / 997.0, pick(0, 1000000) * 1e-9),
        true);
  }
}

}  // namespace
}  // namespace morva::repository
