#include "internal/bot/service.h"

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

class ServiceTest : public testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    cfg = testsupport::TestConfig(feed.URL());
  }
  void TearDown() override {
    // A test that slowed the database down must not slow the next one.
    (void)database().Exec(
        "DROP TRIGGER IF EXISTS slow_wallet ON grid_state; DROP FUNCTION IF EXISTS slow_down()");
  }

  Status Start(const Context& ctx) {
    return service.Start(ctx, testsupport::Parts(std::make_shared<const config::Config>(cfg),
                                                 repository::NewPriceRepo(pool()),
                                                 repository::NewTradeRepo(pool()), gridRepo,
                                                 notifications::NewSender("", "TestBot")));
  }

  PriceFeed feed;
  config::Config cfg;
  std::shared_ptr<repository::GridStateRepo> gridRepo = repository::NewGridStateRepo(pool());
  testing::LogCapture capture;
  Service service;
};

TEST_F(ServiceTest, StartRunsTheLoopAndStopEndsIt) {
  feed.Set({2000});
  auto ctx = Context::Background();
  ASSERT_TRUE(Start(ctx));
  ASSERT_TRUE(WaitForLog(capture, "Status:"));
  ASSERT_TRUE(Start(ctx));  // the held bot is running
  service.Stop();

  std::string out = capture.Out();
  EXPECT_EQ(CountOf(out, "[TestBot] Starting ETH Grid Trader (ETH/USDC) - PAPER MODE\n"), 1u);
  // A fresh database has no state to load.
  EXPECT_THAT(out, HasSubstr("[BOT] Grid trading bot initialized\n"));
  EXPECT_THAT(out, Not(HasSubstr("State loaded from database")));
  EXPECT_THAT(out, HasSubstr("[BOT] Started successfully\n"));
  EXPECT_THAT(out, HasSubstr("[BOT] Already running\n"));
  // Stop waits for the loop, so its end is printed before the service reports stopped.
  EXPECT_THAT(out, HasSubstr("[BOT] Shutting down gracefully\n"));
  size_t exited = out.find("[BOT] Run loop exited\n");
  size_t stopped = out.find("[BOT] Stopped\n");
  ASSERT_NE(exited, std::string::npos);
  EXPECT_LT(exited, stopped);
  EXPECT_FALSE(service.BotState());

  capture.Clear();
  service.Stop();  // nothing held any more
  EXPECT_EQ(capture.Out(), "[BOT] Stopped\n");

  // The next start finds the grid the first one built.
  capture.Clear();
  ASSERT_TRUE(Start(ctx));
  EXPECT_THAT(capture.Out(),
              HasSubstr("[BOT] Grid trading bot initialized\n[BOT] State loaded from database\n"));
  service.Stop();
}

// A grid store whose wallet cannot be read.
class BrokenWalletRepo : public repository::GridStateRepo {
 public:
  using GridStateRepo::GridStateRepo;
  Result<std::optional<models::PaperWallet>> GetPaperWallet(const Context&) const override {
    return Fail("relation \"grid_state\" does not exist");
  }
};

TEST_F(ServiceTest, StartFailsWhenTheWalletCannotBeSetUp) {
  gridRepo = std::make_shared<BrokenWalletRepo>(pool());
  auto st = Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "bot init: paper wallet init: load paper state: relation \"grid_state\" does not exist");
  // The start was announced before the bot existed.
  EXPECT_THAT(capture.Out(), HasSubstr("[TestBot] Starting ETH Grid Trader (ETH/USDC) - PAPER MODE\n"));
  EXPECT_THAT(capture.Out(), Not(HasSubstr("Started successfully")));
  EXPECT_FALSE(service.BotState());
  capture.Clear();
  service.Stop();
  EXPECT_EQ(capture.Out(), "[BOT] Stopped\n");
}

TEST_F(ServiceTest, EmptyServiceIgnoresSnapshotsAndRecalculations) {
  external::SRResult sr;
  sr.Midpoint = 3000;
  service.InitializeGrid(Context::Background(), sr);
  EXPECT_FALSE(service.BotState());
  EXPECT_EQ(capture.Out(), "");
}

TEST_F(ServiceTest, RecalculationWithoutAnyPriceKeepsTheOldGrid) {
  feed.Set({0});  // the price service is down from the start
  ASSERT_TRUE(Start(Context::Background()));
  ASSERT_TRUE(WaitForLog(capture, "Failed to initialize grid: "));
  EXPECT_FALSE(service.BotState());  // no grid was ever built

  external::SRResult sr;
  sr.Support = 2700;
  sr.Resistance = 3300;
  sr.Midpoint = 3000;
  sr.Method = "simple";
  sr.LookbackDays = 14;
  service.InitializeGrid(Context::Background(), sr);
  EXPECT_THAT(capture.Out(), HasSubstr("[BOT] Recalculating grid with new S/R midpoint...\n"));
  EXPECT_THAT(capture.Out(), HasSubstr("[BOT] Grid recalculation failed: cannot initialize grid: "
                                       "invalid ETH price\n"));
  EXPECT_FALSE(service.BotState());

  // The loop waits for a first grid: the first price builds it.
  feed.Set({2000});
  ASSERT_TRUE(WaitForLog(capture, "Status:"));
  EXPECT_TRUE(service.BotState());
  service.Stop();
}

TEST_F(ServiceTest, SnapshotIsServedWhileThePriceFetchHangs) {
  feed.Set({2000});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(Start(ctx));
  ASSERT_TRUE(WaitForLog(capture, "Status:"));
  const size_t fetched = feed.Requests();
  feed.SetDelay(5000ms);
  ASSERT_TRUE(feed.server().WaitForRequests(fetched + 1, 5s));  // the next check is fetching

  BotStateProvider provider = service.Provider();
  const auto started = std::chrono::steady_clock::now();
  auto state = provider();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 50ms);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Grid.size(), 4u);
  EXPECT_EQ(state->LastETHPrice, 2000);

  cancel();  // ends the hanging fetch
  service.Stop();
}

// A stop that gives up on a loop stuck in its tick lets the loop go; until that loop has ended,
// no new bot starts beside it.
TEST_F(ServiceTest, NoStartWhileALoopThatStopLetGoStillRuns) {
  Service impatient(200ms);
  auto start = [&] {
    return impatient.Start(Context::Background(),
                           testsupport::Parts(std::make_shared<const config::Config>(cfg),
                                              repository::NewPriceRepo(pool()),
                                              repository::NewTradeRepo(pool()), gridRepo,
                                              notifications::NewSender("", "TestBot")));
  };
  feed.Set({2000});
  ASSERT_TRUE(start());
  ASSERT_TRUE(WaitForLog(capture, "Status:"));
  const size_t fetched = feed.Requests();
  feed.SetDelay(1500ms);
  ASSERT_TRUE(feed.server().WaitForRequests(fetched + 1, 5s));  // the next check is fetching
  impatient.Stop();
  EXPECT_THAT(capture.Out(), HasSubstr("[BOT] Run loop still busy - not waiting any longer\n"));

  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "bot start: the run loop of the previous bot is still running");
  ASSERT_TRUE(WaitForLog(capture, "[BOT] Run loop exited"));
  feed.SetDelay(0ms);
  EXPECT_TRUE(start());
  impatient.Stop();
}

TEST_F(ServiceTest, SnapshotIsACopyAndRecalculationRecentresTheGrid) {
  cfg.PriceCheckIntervalSeconds = 1;
  feed.Set({2000});
  ASSERT_TRUE(Start(Context::Background()));
  ASSERT_TRUE(WaitForLog(capture, "Status:"));
  auto before = service.BotState();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->Grid.size(), 4u);
  EXPECT_EQ(before->LastETHPrice, 2000);
  EXPECT_FALSE(before->Grid[1].Filled);

  // The next tick buys at 1950; the snapshot taken before does not change.
  feed.Set({1950});
  ASSERT_TRUE(WaitForLog(capture, "BUY executed"));
  EXPECT_FALSE(before->Grid[1].Filled);
  ASSERT_TRUE(WaitForLog(capture, "Trades: 1"));
  auto after = service.BotState();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Grid[1].Filled);

  external::SRResult sr;
  sr.Support = 1700;
  sr.Resistance = 2300;
  sr.Midpoint = 2500;
  sr.Method = "percentile";
  sr.LookbackDays = 7;
  service.InitializeGrid(Context::Background(), sr);
  std::string out = capture.Out();
  EXPECT_THAT(out, HasSubstr("S/R Analysis (percentile, 7d): Support $1700.00 | Resistance "
                             "$2300.00 | Midpoint $2500.00"));
  EXPECT_THAT(out, HasSubstr("center at $2500.00"));
  auto rebuilt = service.BotState();
  ASSERT_TRUE(rebuilt);
  for (const auto& level : rebuilt->Grid) EXPECT_FALSE(level.Filled);
  EXPECT_NEAR(rebuilt->Grid[1].Price, 2500 / 1.02, 1e-9);
  service.Stop();
}

TEST_F(ServiceTest, StopWhileATradeIsBeingWrittenLetsItFinish) {
  // A grid to trade on, then every write of the grid state row slowed down.
  {
    strategy::Grid grid;
    const double prices[] = {1900, 2000, 2100, 2200};
    for (int i = 0; i < 4; ++i) {
      grid.push_back({i, prices[i], i < 2 ? "buy" : "sell", 0.05, false, {}, {}, {}});
    }
    models::GridState gs;
    gs.BasePrice = 2050;
    gs.GridLevelsJSON = strategy::EncodeGrid(grid);
    ASSERT_TRUE(gridRepo->Save(Context::Background(), gs));
  }
  ASSERT_TRUE(database().Exec(
      "CREATE FUNCTION slow_down() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_sleep(0.15); RETURN NEW; END $$; "
      "CREATE TRIGGER slow_wallet BEFORE UPDATE ON grid_state FOR EACH ROW "
      "EXECUTE FUNCTION slow_down();"));
  feed.Set({2000});

  // What the process does on SIGTERM: the process context ends, then the service is stopped.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(Start(ctx));
  ASSERT_TRUE(WaitForLog(capture, "Executing BUY at grid level 1"));
  cancel();
  service.Stop();

  // Everything the trade writes is there: its one transaction holds grid, wallet and history row.
  auto active = gridRepo->GetActive(Context::Background());
  ASSERT_TRUE(active && active->has_value());
  const models::GridState& gs = **active;
  EXPECT_EQ(gs.TradesExecuted, 1);
  EXPECT_TRUE((*strategy::DecodeGrid(gs.GridLevelsJSON))[1].Filled);
  EXPECT_DOUBLE_EQ(*gs.PaperUSDCBalance, 900);
  EXPECT_DOUBLE_EQ(*gs.PaperTotalGasSpent, 0.005);
  EXPECT_EQ(engine::DecodePaperTrades(gs.PaperTradesJSON).size(), 1u);
  db::OneLoop loop(pool()->config().conninfo);
  auto trades = loop.Wait(
      repository::NewTradeRepo(pool(), loop.loops())->GetAllAsync(Context::Background(), 10));
  ASSERT_TRUE(trades);
  EXPECT_EQ(trades->size(), 1u);
  std::string out = capture.Out();
  EXPECT_THAT(out, Not(HasSubstr("Failed to save")));
  EXPECT_LT(out.find("[BOT] Run loop exited"), out.find("[BOT] Stopped"));
}

}  // namespace
}  // namespace morva::bot
