// Whole-service tests: a stored state that the service did not write the way it reads it. A grid
// whose level indexes do not match their positions used to make the first tick write past the
// grid, so the service died at start and at every restart after.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;

using HostileStateTest = ServiceTest;

TEST_F(HostileStateTest, CorruptStoredGridGivesAnErrorLineAndAFreshGridThatTrades) {
  // The first level triggers at once near 2000 and claims to be level 50 of a grid of two; the
  // wallet beside it is sound but its trade list is not a list.
  ASSERT_TRUE(database().Exec(
      "INSERT INTO grid_state (base_price, grid_levels_json, trades_executed, total_profit, "
      "is_active, updated_at, paper_eth_balance, paper_usdc_balance, paper_total_gas_spent, "
      "paper_trades_json, paper_start_time, paper_initial_eth, paper_initial_usdc) VALUES "
      "(2000, '[{\"index\":50,\"price\":2100,\"side\":\"buy\",\"quantity\":0.05,"
      "\"filled\":false},{\"index\":1,\"price\":2200,\"side\":\"sell\",\"quantity\":0.05,"
      "\"filled\":false}]', 9, 0, true, NOW(), 1, 1000, 0, '{\"trades\":[]}', NOW(), 1, 1000)"));

  // A fast walk, so the fresh grid's 1 % levels are crossed within seconds.
  auto sim = MarketSim::Start({"--seed", "11", "--step-interval", "0.05", "--volatility", "0.003",
                               "--history-volatility", "0"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["GRID_LEVELS"] = "10";
  env["GRID_SPACING_PERCENT"] = "1";
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;

  auto executed = p.WaitForLine(
      Output::kStdout, [](std::string_view l) { return Contains(l, " executed: "); },
      kTradeTimeout);
  ASSERT_TRUE(executed) << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  ASSERT_TRUE(WaitForStatus(p, "Trades: 1", kTradeTimeout)) << p.Text(Output::kStdout);
  auto status = Terminate(p);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->code, 0) << status->ToString() << p.Text(Output::kStderr);
  EXPECT_EQ(p.Text(Output::kStderr), "");

  const auto out = p.Lines(Output::kStdout);
  EXPECT_EQ(Matching(out, "corrupt").size(), 2u) << p.Text(Output::kStdout);
  EXPECT_GE(IndexOf(out, "[BOT] Stored grid state 1 is corrupt (grid: level 0: index is 50) - "
                         "starting with a fresh grid"),
            0)
      << p.Text(Output::kStdout);
  EXPECT_GE(IndexOf(out, "[PAPER] Stored paper trades are corrupt (not a JSON array) - keeping "
                         "the 0 readable"),
            0);
  EXPECT_GE(IndexOf(out, "[PAPER] Loaded from DB: 1.000000 ETH, 1000.00 USDC, 0 trades"), 0);
  EXPECT_TRUE(Matching(out, "Loaded state from DB").empty());
  EXPECT_EQ(Matching(out, "Grid initialized: 10 levels").size(), 1u);

  // The bad row is kept as history; the active one holds a grid the bot can trade on.
  auto rows = QueryRows("SELECT id, is_active, grid_levels_json, trades_executed FROM grid_state "
                        "ORDER BY id",
                        "nbjn");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_GE(rows->size(), 3u);  // the bad row, the fresh grid, a trade
  EXPECT_FALSE((*rows)[0]["is_active"].get<bool>());
  const json::Value& active = rows->back();
  EXPECT_TRUE(active["is_active"].get<bool>());
  const json::Value& grid = active["grid_levels_json"];
  ASSERT_TRUE(grid.is_array());
  ASSERT_EQ(grid.size(), 10u);
  for (size_t i = 0; i < grid.size(); ++i) {
    EXPECT_EQ(grid[i]["index"].get<double>(), static_cast<double>(i));
    EXPECT_EQ(grid[i]["side"], i < 5 ? "buy" : "sell");
  }
  auto trades = QueryRows("SELECT tx_hash FROM trade_history", "t");
  ASSERT_TRUE(trades) << trades.error().message();
  EXPECT_EQ(static_cast<double>(trades->size()), active["trades_executed"].get<double>());
  EXPECT_GE(trades->size(), 1u);
}

}  // namespace
}  // namespace morva::e2e
