#include "internal/bot/paper_wallet.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/bot/bot_test_support.h"
#include "internal/repository/gridstate.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/postgres.h"

namespace morva::bot {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::CountOf;

PaperTrade SampleTrade(std::string side) {
  PaperTrade t;
  t.ID = 7;
  t.Timestamp = "2024-05-10T17:00:00Z";
  t.Side = std::move(side);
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
  std::string text = EncodePaperTrades({SampleTrade("buy")});
  EXPECT_EQ(text,
            R"([{"id":7,"timestamp":"2024-05-10T17:00:00Z","side":"buy","gridLevel":3,)"
            R"("triggerPrice":1960.7843137254902,"executionPrice":1950.25,"ethAmount":0.051,)"
            R"("usdcAmount":99.46275,"slippagePercent":0.123,"gasCost":0.005,)"
            R"("balanceAfter":{"eth":1.046,"usdc":900.53725}}])");
  auto back = DecodePaperTrades(text);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].ID, 7);
  EXPECT_EQ(back[0].TriggerPrice, 1960.7843137254902);
  EXPECT_EQ(back[0].BalanceAfter.USDC, 900.53725);
  EXPECT_EQ(EncodePaperTrades({}), "[]");
}

TEST(PaperTradeJSONTest, StoredListsThatDoNotDecodeLoadAsFewerTrades) {
  struct Case {
    const char* text;
    size_t trades;
  };
  const Case cases[] = {
      {"", 0},
      {"null", 0},
      {"[]", 0},
      {"not json", 0},
      {R"({"id":1})", 0},
      // Readable trades survive beside one that is not a trade object.
      {R"([{"id":1,"side":"buy"},"junk",{"id":"two"},{"id":3}])", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodePaperTrades(c.text).size(), c.trades);
  }
  auto partial = DecodePaperTrades(R"([{"side":"sell"}])");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].ID, 0);
  EXPECT_EQ(partial[0].GasCost, 0);
}

TEST(RandomSlippageTest, StaysBelowTheMaximumAndVaries) {
  EXPECT_EQ(randomSlippage(0), 0);
  double lo = 1, hi = 0;
  for (int i = 0; i < 10000; ++i) {
    double s = randomSlippage(0.5);
    ASSERT_GE(s, 0);
    ASSERT_LT(s, 0.005);
    lo = std::min(lo, s);
    hi = std::max(hi, s);
  }
  EXPECT_LT(lo, 0.0005);
  EXPECT_GT(hi, 0.0045);
}

// A store whose calls fail, for the wallet's error paths.
class FailingGridRepo : public repository::GridStateRepo {
 public:
  FailingGridRepo() : GridStateRepo(nullptr) {}
  Result<std::optional<models::PaperWallet>> GetPaperWallet(const Context&) const override {
    if (failGet) return Fail("connection refused");
    return std::optional<models::PaperWallet>{};
  }
  Status InitializePaperWallet(const Context&, double, double) const override {
    return Fail("read-only transaction");
  }
  Status UpdatePaperWallet(const Context&, const models::PaperWallet&) const override {
    return Fail("disk full");
  }
  bool failGet = false;
};

TEST(PaperWalletTest, BalanceMovesAndTheirLimits) {
  testing::LogCapture capture;
  auto repo = std::make_shared<FailingGridRepo>();  // saves fail: printed, never fatal
  PaperWallet w(repo, 1, 1000);
  auto ctx = Context::Background();

  EXPECT_TRUE(w.ExecuteBuy(ctx, 1000, 0.5));
  EXPECT_EQ(w.USDCBalance, 0);
  EXPECT_EQ(w.ETHBalance, 1.5);
  auto st = w.ExecuteBuy(ctx, 0.01, 0.000005);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "insufficient USDC: have 0.00, need 0.01");
  EXPECT_EQ(w.ETHBalance, 1.5);

  st = w.ExecuteSell(ctx, 1.6, 3000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "insufficient ETH: have 1.500000, need 1.600000");
  EXPECT_TRUE(w.ExecuteSell(ctx, 1.5, 3000));
  EXPECT_EQ(w.ETHBalance, 0);
  EXPECT_EQ(w.USDCBalance, 3000);

  // Gas has no balance test of its own.
  w.DeductGas(ctx, 0.005);
  EXPECT_EQ(w.ETHBalance, -0.005);
  EXPECT_EQ(w.TotalGas, 0.005);

  w.RecordTrade(ctx, SampleTrade("buy"));
  ASSERT_EQ(w.Trades.size(), 1u);
  EXPECT_EQ(w.Trades[0].ID, 1);  // the caller's 7 is replaced
  EXPECT_EQ(w.Trades[0].BalanceAfter.ETH, -0.005);
  EXPECT_EQ(w.Trades[0].BalanceAfter.USDC, 3000);
  EXPECT_EQ(w.Trades[0].Timestamp.size(), 20u);
  EXPECT_EQ(w.Trades[0].Timestamp.back(), 'Z');

  EXPECT_EQ(CountOf(capture.Out(), "[PAPER] Failed to save paper state: disk full\n"), 4u);
}

TEST(PaperWalletTest, Stats) {
  auto repo = std::make_shared<FailingGridRepo>();
  PaperWallet w(repo, 1, 1000);
  w.ETHBalance = 1.05;
  w.USDCBalance = 900;
  w.TotalGas = 0.01;
  w.Trades = {SampleTrade("buy"), SampleTrade("sell"), SampleTrade("unknown")};

  PaperStats at2000 = w.Stats(2000);
  EXPECT_DOUBLE_EQ(at2000.InitialValueUSD, 3000);
  EXPECT_DOUBLE_EQ(at2000.CurrentValueUSD, 3000);
  EXPECT_NEAR(at2000.UnrealizedPnL, 0, 1e-9);
  EXPECT_NEAR(at2000.UnrealizedPnLPct, 0, 1e-9);
  EXPECT_DOUBLE_EQ(at2000.GasSpentUSD, 20);

  PaperStats at2200 = w.Stats(2200);
  EXPECT_DOUBLE_EQ(at2200.InitialValueUSD, 3200);
  EXPECT_DOUBLE_EQ(at2200.CurrentValueUSD, 3210);
  EXPECT_NEAR(at2200.UnrealizedPnL, 10, 1e-9);
  EXPECT_NEAR(at2200.UnrealizedPnLPct, 0.3125, 1e-9);
  EXPECT_EQ(at2200.TotalTrades, 3);
  EXPECT_EQ(at2200.BuyTrades, 1);
  EXPECT_EQ(at2200.SellTrades, 2);  // any side but "buy" counts as a sell
  EXPECT_GE(at2200.RunningTimeHours, 0);
  EXPECT_LT(at2200.RunningTimeHours, 0.01);

  PaperWallet empty(repo, 0, 0);
  EXPECT_EQ(empty.Stats(2000).UnrealizedPnLPct, 0);
}

TEST(PaperWalletTest, InitStoreFailures) {
  testing::LogCapture capture;
  auto repo = std::make_shared<FailingGridRepo>();
  repo->failGet = true;
  PaperWallet w(repo, 1, 1000);
  auto st = w.Init(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "load paper state: connection refused");

  repo->failGet = false;
  st = w.Init(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "initialize paper wallet: read-only transaction");
}

// ---- against the real database ----

class PaperWalletDBTest : public testing::PgTest {
 protected:
  std::shared_ptr<repository::GridStateRepo> repo() {
    return repository::NewGridStateRepo(pool());
  }
  void SeedGridRow() {
    models::GridState gs;
    gs.BasePrice = 2000;
    gs.GridLevelsJSON = "[]";
    ASSERT_TRUE(repo()->Save(Context::Background(), gs));
  }
};

TEST_F(PaperWalletDBTest, FreshWalletIsSetUpOnTheActiveRow) {
  SeedGridRow();
  testing::LogCapture capture;
  PaperWallet w(repo(), 1, 1000);
  ASSERT_TRUE(w.Init(Context::Background()));
  EXPECT_THAT(capture.Out(), HasSubstr("[PAPER] Starting fresh paper wallet: 1.0000 ETH, 1000.00 USDC\n"));
  auto stored = repo()->GetPaperWallet(Context::Background());
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->ETHBalance, 1);
  EXPECT_EQ((*stored)->InitialUSDC, 1000);
}

TEST_F(PaperWalletDBTest, RestartContinuesTradesAndKeepsTheFirstStartingPoint) {
  auto ctx = Context::Background();
  // The wallet starts before any grid row exists, so the set-up writes nothing; its first
  // write after the grid is saved must still carry where it started.
  PaperWallet first(repo(), 1, 1000);
  ASSERT_TRUE(first.Init(ctx));
  SeedGridRow();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(first.ExecuteBuy(ctx, 100, 0.05));
    first.DeductGas(ctx, 0.005);
    first.RecordTrade(ctx, SampleTrade("buy"));
  }

  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    testing::LogCapture capture;
    PaperWallet again(repo(), 5, 5);  // different settings must not move the starting point
    ASSERT_TRUE(again.Init(ctx));
    EXPECT_THAT(capture.Out(), HasSubstr("[PAPER] Loaded from DB: 1.135000 ETH, 700.00 USDC, 3 trades\n"));
    EXPECT_EQ(again.initialETH(), 1);
    EXPECT_EQ(again.initialUSDC(), 1000);
    EXPECT_LE(std::abs(again.StartTime.UnixMillis() - first.StartTime.UnixMillis()), 1);
    PaperStats s = again.Stats(2000);
    EXPECT_DOUBLE_EQ(s.InitialValueUSD, 3000);
    EXPECT_NEAR(s.UnrealizedPnL, 1.135 * 2000 + 700 - 3000, 1e-9);
    if (restart == 1) {
      again.RecordTrade(ctx, SampleTrade("sell"));
      EXPECT_EQ(again.Trades.back().ID, 4);
    }
  }
}

TEST_F(PaperWalletDBTest, WalletWithNoETHLeftIsStillAdopted) {
  SeedGridRow();
  ASSERT_TRUE(testing::TestDatabase::Get().Exec(
      "UPDATE grid_state SET paper_eth_balance = 0, paper_usdc_balance = 4321.5, "
      "paper_total_gas_spent = 0.02, paper_initial_eth = 1, paper_initial_usdc = 1000, "
      "paper_trades_json = '[{\"id\":1,\"side\":\"sell\"}]', "
      "paper_start_time = '2024-01-01T00:00:00Z'"));
  testing::LogCapture capture;
  PaperWallet w(repo(), 1, 1000);
  ASSERT_TRUE(w.Init(Context::Background()));
  EXPECT_THAT(capture.Out(), HasSubstr("[PAPER] Loaded from DB: 0.000000 ETH, 4321.50 USDC, 1 trades\n"));
  EXPECT_THAT(capture.Out(), Not(HasSubstr("Starting fresh")));
  EXPECT_EQ(w.USDCBalance, 4321.5);
  EXPECT_EQ(w.TotalGas, 0.02);
  EXPECT_EQ(w.StartTime.RFC3339(), "2024-01-01T00:00:00Z");
}

}  // namespace
}  // namespace morva::bot
