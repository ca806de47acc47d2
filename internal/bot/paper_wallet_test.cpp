/*
 * Exercises the loading of a paper wallet, first against in-memory stores that override the read
 * and set-up calls, then against a real database. Each test prepares what the store will return,
 * calls the loader, and checks the resulting wallet together with the captured log text, since a
 * damaged record is reported there and not as an error. Wallets come out in one of three ways:
 * adopted as stored, adopted with part of the trade list dropped, or replaced by a fresh one built
 * from the amounts passed in. In the database tests a grid row has to exist before a wallet can be
 * stored, so the moment of seeding decides what the first load can write.
 */
#include "internal/bot/paper_wallet.h"

#include <cmath>
#include <functional>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/engine.h"
#include "internal/repository/gridstate.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/postgres.h"

namespace morva::bot {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A store whose calls fail, for the loader's error paths.
class FailingGridRepo : public repository::GridStateRepo {
 public:
  // The base gets a null pool, so only the two overridden calls may be used on this store.
  FailingGridRepo() : GridStateRepo(nullptr) {}
  Result<std::optional<models::PaperWallet>> GetPaperWallet(const Context&) const override {
    if (failGet) return Fail("connection refused");
    // A successful read holding no wallet is different from a failed one: it sends the loader on
    // to the set-up call, which then fails.
    return std::optional<models::PaperWallet>{};
  }
  Status InitializePaperWallet(const Context&, double, double) const override {
    return Fail("read-only transaction");
  }
  bool failGet = false;
};

// One store drives both error paths in the order the loader reaches them. With failGet set, the
// read fails and the message starts with "load paper state"; with it cleared, the read finds
// nothing and the failure comes from the set-up, under its own prefix.
TEST(LoadPaperWalletTest, StoreFailures) {
  testing::LogCapture capture;
  FailingGridRepo repo;
  repo.failGet = true;
  auto w = LoadPaperWallet(Context::Background(), repo, 1, 1000, Time::Now());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "load paper state: connection refused");

  repo.failGet = false;
  w = LoadPaperWallet(Context::Background(), repo, 1, 1000, Time::Now());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "initialize paper wallet: read-only transaction");
}

// A store that hands out one stored wallet.
class StoredWalletRepo : public repository::GridStateRepo {
 public:
  explicit StoredWalletRepo(models::PaperWallet pw) : GridStateRepo(nullptr), pw_(std::move(pw)) {}
  Result<std::optional<models::PaperWallet>> GetPaperWallet(const Context&) const override {
    return std::optional<models::PaperWallet>{pw_};
  }
  // Reports success without touching pw_, so set-up can't be the reason a test on this store
  // fails.
  Status InitializePaperWallet(const Context&, double, double) const override { return Ok(); }

 private:
  models::PaperWallet pw_;
};

TEST(LoadPaperWalletTest, CorruptStoredWalletIsReportedAndReplacedByAFreshOne) {
  // Every case copies this wallet and spoils a single field, so the field named in the log can
  // only be the spoiled one.
  models::PaperWallet sound;
  sound.ETHBalance = 0.5;
  sound.USDCBalance = 2000;
  sound.TotalGasSpent = 0.01;
  sound.InitialETH = 1;
  sound.InitialUSDC = 1000;
  sound.Trades = "[]";
  struct Case {
    const char* name;
    std::function<void(models::PaperWallet&)> spoil;
    const char* line;  // nullptr: the stored wallet is adopted
  };
  const Case cases[] = {
      {"a NaN balance", [](models::PaperWallet& w) { w.USDCBalance = NAN; },
       "[PAPER] Stored paper wallet is corrupt (USDC balance nan) - starting a fresh one\n"},
      {"an infinite ETH balance", [](models::PaperWallet& w) { w.ETHBalance = INFINITY; },
       "[PAPER] Stored paper wallet is corrupt (ETH balance inf) - starting a fresh one\n"},
      {"negative gas", [](models::PaperWallet& w) { w.TotalGasSpent = -1; },
       "[PAPER] Stored paper wallet is corrupt (gas spent -1) - starting a fresh one\n"},
      {"a negative initial amount", [](models::PaperWallet& w) { w.InitialUSDC = -5; },
       "[PAPER] Stored paper wallet is corrupt (initial USDC -5) - starting a fresh one\n"},
      // The gas of a small buy can take the ETH below zero: that wallet is the simulation's own.
      {"a negative ETH balance", [](models::PaperWallet& w) { w.ETHBalance = -0.002; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::PaperWallet pw = sound;
    c.spoil(pw);
    StoredWalletRepo repo(pw);
    // Created anew for each case, so the exact comparison below sees the output of one load only.
    testing::LogCapture capture;
    Time now = Time::Now();
    auto w = LoadPaperWallet(Context::Background(), repo, 1, 1000, now);
    ASSERT_TRUE(w) << w.error().message();
    if (c.line == nullptr) {
      EXPECT_EQ(w->ETHBalance, pw.ETHBalance);
      EXPECT_THAT(capture.Out(), Not(HasSubstr("corrupt")));
      continue;
    }
    // Full equality also fixes the order: the reason for the rejection first, then the fresh
    // start, and nothing else.
    EXPECT_EQ(capture.Out(),
              std::string(c.line) + "[PAPER] Starting fresh paper wallet: 1.0000 ETH, 1000.00 USDC\n");
    // These are the amounts passed to the loader, not the 0.5 ETH and 2000 USDC of the stored
    // wallet; nothing of a corrupt wallet is carried over.
    EXPECT_EQ(w->ETHBalance, 1);
    EXPECT_EQ(w->USDCBalance, 1000);
    EXPECT_EQ(w->TotalGas, 0);
    EXPECT_EQ(w->StartTime, now);
  }
}

TEST(LoadPaperWalletTest, TradeListThatDoesNotDecodeKeepsTheWalletAndSaysSo) {
  models::PaperWallet pw;
  pw.ETHBalance = 0.5;
  pw.USDCBalance = 2000;
  // The middle entry has text where a number is expected for its id. The entries after it must
  // still be read, so ids 1 and 3 remain.
  pw.Trades = R"([{"id":1,"side":"buy"},{"id":"two"},{"id":3,"side":"sell"}])";
  StoredWalletRepo repo(pw);
  testing::LogCapture capture;
  auto w = LoadPaperWallet(Context::Background(), repo, 1, 1000, Time::Now());
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(capture.Out(),
            "[PAPER] Stored paper trades are corrupt (trade 2 of 3: not a readable trade object) - "
            "keeping the 2 readable\n"
            "[PAPER] Loaded from DB: 0.500000 ETH, 2000.00 USDC, 2 trades\n");
  EXPECT_EQ(w->USDCBalance, 2000);
  ASSERT_EQ(w->Trades.size(), 2u);
  // The list closes up over the dropped entry while the trades keep their ids, so index and id no
  // longer run in step.
  EXPECT_EQ(w->Trades[1].ID, 3);
}

// ---- against the real database ----

class PaperWalletDBTest : public testing::PgTest {
 protected:
  std::shared_ptr<repository::GridStateRepo> repo() {
    return repository::NewGridStateRepo(pool());
  }
  // The assertion leaves only this helper when it fails, not the calling test.
  void SeedGridRow() {
    models::GridState gs;
    gs.BasePrice = 2000;
    gs.GridLevelsJSON = "[]";
    ASSERT_TRUE(repo()->Save(Context::Background(), gs));
  }
  Result<engine::Wallet> Load(double eth, double usdc, Time now = Time::Now()) {
    return LoadPaperWallet(Context::Background(), *repo(), eth, usdc, now);
  }
};

TEST_F(PaperWalletDBTest, FreshWalletIsSetUpOnTheActiveRow) {
  SeedGridRow();
  testing::LogCapture capture;
  Time now = Time::Now();
  auto w = Load(1, 1000, now);
  ASSERT_TRUE(w);
  EXPECT_THAT(capture.Out(), HasSubstr("[PAPER] Starting fresh paper wallet: 1.0000 ETH, 1000.00 USDC\n"));
  EXPECT_EQ(w->ETHBalance, 1);
  EXPECT_EQ(w->USDCBalance, 1000);
  EXPECT_EQ(w->StartTime, now);
  EXPECT_TRUE(w->Trades.empty());
  // Read back through the store, because the returned wallet alone would not show that the set-up
  // reached the row.
  auto stored = repo()->GetPaperWallet(Context::Background());
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->ETHBalance, 1);
  EXPECT_EQ((*stored)->InitialUSDC, 1000);
}

TEST_F(PaperWalletDBTest, RestartContinuesTradesAndKeepsTheFirstStartingPoint) {
  auto ctx = Context::Background();
  // The wallet starts before any grid row exists, so the set-up writes nothing; its first
  // write after the grid is saved must still carry where it started.
  auto first = Load(1, 1000);
  ASSERT_TRUE(first);
  SeedGridRow();
  // Three buys of 0.05 ETH for 100 USDC with 0.005 ETH gas, as the trading core records them.
  engine::Wallet w = *first;
  for (int i = 0; i < 3; ++i) {
    engine::PaperTrade t;
    t.ID = i + 1;
    t.Direction = engine::Side::kBuy;
    // Each buy adds 0.05 ETH and loses 0.005 to gas, a net 0.045. After three, ETH is 1 + 0.135 =
    // 1.135, USDC is 1000 - 300 = 700 and gas is 0.015.
    w.ETHBalance += 0.05 - 0.005;
    w.USDCBalance -= 100;
    w.TotalGas += 0.005;
    t.BalanceAfter = {w.ETHBalance, w.USDCBalance};
    w.Trades.push_back(t);
  }
  models::PaperWallet pw;
  pw.ETHBalance = w.ETHBalance;
  pw.USDCBalance = w.USDCBalance;
  pw.TotalGasSpent = w.TotalGas;
  pw.Trades = engine::EncodePaperTrades(w.Trades);
  pw.StartTime = w.StartTime;
  pw.InitialETH = w.InitialETH;
  pw.InitialUSDC = w.InitialUSDC;
  ASSERT_TRUE(repo()->UpdatePaperWallet(ctx, pw));

  // The second pass shows that loading does not itself change what is stored.
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    testing::LogCapture capture;
    auto again = Load(5, 5);  // different settings must not move the starting point
    ASSERT_TRUE(again);
    EXPECT_THAT(capture.Out(), HasSubstr("[PAPER] Loaded from DB: 1.135000 ETH, 700.00 USDC, 3 trades\n"));
    EXPECT_EQ(again->InitialETH, 1);
    EXPECT_EQ(again->InitialUSDC, 1000);
    // The start time may be rounded on its way through the database, so a difference of one
    // millisecond is accepted.
    EXPECT_LE(std::abs(again->StartTime.UnixMillis() - first->StartTime.UnixMillis()), 1);
    engine::PaperStats s = again->Stats(2000, Time::Now());
    EXPECT_DOUBLE_EQ(s.HodlValueUSD, 3000);
    // Holding the start amounts gives 1 * 2000 + 1000 = 3000, while the wallet is worth 2270 + 700
    // = 2970. The loss of 30 is exactly the gas, 0.015 ETH at 2000, as the buys were made at the
    // same price.
    EXPECT_NEAR(s.UnrealizedPnL, 1.135 * 2000 + 700 - 3000, 1e-9);
  }

  // The next trade continues the numbering.
  engine::State state;
  state.Holdings = *Load(1, 1000);
  engine::Engine core(engine::Settings{}, std::move(state));
  engine::SeededRandom random(1);
  // The rebuild at 2000 has to be committed first, so that the step at 1900 finds a grid to trade
  // on.
  ASSERT_TRUE(core.Commit(
      *core.Preview(core.Step(engine::Observation{Time::Now(), 2000, engine::Rebuild{}}, random))));
  auto d = core.Step(engine::Observation{Time::Now(), 1900}, random);
  ASSERT_TRUE(d.fill());
  EXPECT_EQ(d.fill()->Record.ID, 4);
}

TEST_F(PaperWalletDBTest, WalletWithNoETHLeftIsStillAdopted) {
  SeedGridRow();
  // Written by plain SQL to set the exact row: a zero ETH balance must not be taken for a wallet
  // that was never set up.
  ASSERT_TRUE(testing::TestDatabase::Get().Exec(
      "UPDATE grid_state SET paper_eth_balance = 0, paper_usdc_balance = 4321.5, "
      "paper_total_gas_spent = 0.02, paper_initial_eth = 1, paper_initial_usdc = 1000, "
      "paper_trades_json = '[{\"id\":1,\"side\":\"sell\"}]', "
      "paper_start_time = '2024-01-01T00:00:00Z'"));
  testing::LogCapture capture;
  auto w = Load(1, 1000);
  ASSERT_TRUE(w);
  EXPECT_THAT(capture.Out(), HasSubstr("[PAPER] Loaded from DB: 0.000000 ETH, 4321.50 USDC, 1 trades\n"));
  EXPECT_THAT(capture.Out(), Not(HasSubstr("Starting fresh")));
  EXPECT_EQ(w->USDCBalance, 4321.5);
  EXPECT_EQ(w->TotalGas, 0.02);
  EXPECT_EQ(w->StartTime.RFC3339(), "2024-01-01T00:00:00Z");
}

}  // namespace
}  // namespace morva::bot
