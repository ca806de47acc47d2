// Stopping and starting the whole service: a SIGTERM in the middle of trading loses nothing
// that was announced, and the next start carries on with the same grid, counters and wallet.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;

using ShutdownRestartTest = ServiceTest;

// One "[PAPER] BUY executed: ..." line of standard output.
struct Executed {
  std::string side;  // "buy" or "sell"
  std::string eth;   // as printed
  std::string usdc;
};

std::vector<Executed> ExecutedTrades(const std::vector<std::string>& lines) {
  static const std::regex re(R"(^\[PAPER\] (BUY|SELL) executed: ([0-9.]+) ETH for ([0-9.]+) USDC )");
  std::vector<Executed> out;
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, re)) {
      out.push_back({m[1] == "BUY" ? "buy" : "sell", m[2], m[3]});
    }
  }
  return out;
}

// The active grid state with its wallet, as stored.
Result<json::Value> ActiveState() {
  MORVA_TRY(auto rows, QueryRows(
      "SELECT id, base_price, grid_levels_json, trades_executed, paper_eth_balance, "
      "paper_usdc_balance, paper_total_gas_spent, paper_trades_json, paper_initial_eth, "
      "paper_initial_usdc, paper_start_time::text AS paper_start_time "
      "FROM grid_state_snapshot WHERE is_active",
      "nnjnnnnjnnt"));
  if (rows.size() != 1) return Fail(Errorf("%d active grid states", rows.size()));
  return rows.front();
}

TEST_F(ShutdownRestartTest, SigtermDuringTradingLosesNothing) {
  // A fast walk: twenty steps of 0.3 % a second cross 1 % levels at most ticks.
  auto sim = MarketSim::Start({"--seed", "5", "--step-interval", "0.05", "--volatility", "0.003",
                               "--history-volatility", "0"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["GRID_LEVELS"] = "10";
  env["GRID_SPACING_PERCENT"] = "1";
  env["PAPER_SLIPPAGE_PERCENT"] = "0.5";
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;

  // The signal goes out the moment the fourth trade is announced, while it is being executed.
  int announced = 0;
  auto fourth = p.WaitForLine(
      Output::kStdout,
      [&](std::string_view l) { return Contains(l, "] [PAPER] Executing ") && ++announced == 4; },
      kTradeTimeout);
  ASSERT_TRUE(fourth) << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  p.Signal(SIGTERM);
  auto status = p.Wait(kExitTimeout);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->code, 0) << status->ToString();
  EXPECT_EQ(p.Text(Output::kStderr), "");

  const auto out = p.Lines(Output::kStdout);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "Shutdown complete");
  long at = 0;
  for (const std::string line :
       {"Shutting down gracefully...", "[BOT] Shutting down gracefully", "[BOT] Stopped",
        "[API] Server closed", "[DB] Connection pool closed", "Shutdown complete"}) {
    long found = IndexOf(out, line, at);
    EXPECT_GE(found, at) << "missing or out of order: " << line;
    if (found >= 0) at = found + 1;
  }
  // The run loop, and with it the trade in progress, has ended before the pool closes.
  const long loopExit = IndexOf(out, "[BOT] Run loop exited");
  EXPECT_GE(loopExit, 0);
  EXPECT_LT(loopExit, IndexOf(out, "[DB] Connection pool closed"));
  EXPECT_TRUE(Matching(out, "Failed to save").empty());
  EXPECT_TRUE(Matching(out, "Failed to save paper state").empty());

  const auto executed = ExecutedTrades(out);
  const auto announcements = Matching(out, "] [PAPER] Executing ");
  const auto failures = Matching(out, "Trade execution failed: ");
  ASSERT_GE(executed.size(), 4u);
  EXPECT_EQ(announcements.size(), executed.size() + failures.size());

  auto trades = QueryRows(
      "SELECT side, grid_level, tx_hash FROM trade_history ORDER BY id", "tnt");
  ASSERT_TRUE(trades) << trades.error().message();
  auto state = ActiveState();
  ASSERT_TRUE(state) << state.error().message();
  const json::Value& paper = (*state)["paper_trades_json"];
  ASSERT_TRUE(paper.is_array());

  // Every trade the service announced as executed is in the trade history, in the wallet's list
  // and in the counter, in the same order.
  ASSERT_EQ(trades->size(), executed.size());
  ASSERT_EQ(paper.size(), executed.size());
  EXPECT_EQ((*state)["trades_executed"].get<double>(), static_cast<double>(executed.size()));
  for (size_t i = 0; i < executed.size(); ++i) {
    SCOPED_TRACE("trade " + std::to_string(i + 1));
    EXPECT_EQ((*trades)[i]["side"], executed[i].side);
    EXPECT_EQ(paper[i]["id"], i + 1);
    EXPECT_EQ(paper[i]["side"], executed[i].side);
    EXPECT_EQ(paper[i]["gridLevel"].get<double>(), (*trades)[i]["grid_level"].get<double>());
    EXPECT_EQ(fmt::sprintf("%.6f", paper[i]["ethAmount"].get<double>()), executed[i].eth);
    EXPECT_EQ(fmt::sprintf("%.2f", paper[i]["usdcAmount"].get<double>()), executed[i].usdc);
  }
  // The wallet's balances are those after its last trade.
  EXPECT_EQ((*state)["paper_eth_balance"], paper.back()["balanceAfter"]["eth"]);
  EXPECT_EQ((*state)["paper_usdc_balance"], paper.back()["balanceAfter"]["usdc"]);
  EXPECT_NEAR((*state)["paper_total_gas_spent"].get<double>(), 0.005 * executed.size(), 1e-12);

  // Each filled level of the active grid points at the last trade of that level.
  const json::Value& grid = (*state)["grid_levels_json"];
  ASSERT_TRUE(grid.is_array());
  int filled = 0;
  for (const auto& level : grid) {
    if (!level["filled"].get<bool>()) continue;
    ++filled;
    std::string last;
    for (const auto& t : *trades) {
      if (t["grid_level"].get<double>() == level["index"].get<double>()) last = t["tx_hash"];
    }
    EXPECT_EQ(level["txHash"], last) << level.dump();
  }
  EXPECT_GT(filled, 0);
}

TEST_F(ShutdownRestartTest, RestartCarriesOnWithTheStoredGridCountersAndWallet) {
  json::Value gridBefore;
  json::Value stateBefore;
  {
    auto sim = MarketSim::Start({"--script", "2000,2000,1955,2045"});
    ASSERT_TRUE(sim) << sim.error().message();
    auto service = StartService(ServiceEnv(database(), **sim), workdir_.path());
    ASSERT_TRUE(service) << service.error().message();
    Process& p = **service;
    ASSERT_TRUE(p.WaitForLine(Output::kStdout, "| Trades: 2", kTradeTimeout))
        << p.Text(Output::kStdout) << p.Text(Output::kStderr);
    auto status = Terminate(p);
    ASSERT_TRUE(status && status->code == 0) << (status ? status->ToString() : "still running");
    auto state = ActiveState();
    ASSERT_TRUE(state) << state.error().message();
    stateBefore = *state;
    gridBefore = stateBefore["grid_levels_json"];
  }
  const double eth = stateBefore["paper_eth_balance"].get<double>();
  const double usdc = stateBefore["paper_usdc_balance"].get<double>();

  // The second start is configured with other initial amounts: the stored wallet's own count.
  // Five quiet ticks at 2045, then 2085 crosses the top sell level.
  auto sim = MarketSim::Start({"--script", "2045,2045,2045,2045,2045,2085"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["PAPER_INITIAL_ETH"] = "5";
  env["PAPER_INITIAL_USDC"] = "9999";
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;

  auto firstStatus = p.WaitForLine(Output::kStdout, "| Checks: 1 |", kStartTimeout);
  ASSERT_TRUE(firstStatus) << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  // Before the price moves: the grid served is the one stored by the first run.
  auto served = ApiGet("/v1/grid/current");
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_TRUE(SameJSON(served->json["grid"], gridBefore)) << served->body;
  EXPECT_EQ(served->json["tradesExecuted"], 2);
  EXPECT_EQ(served->json["basePrice"], 2000.0);

  const std::string text = p.Text(Output::kStdout);
  EXPECT_TRUE(Contains(text, "Loaded state from DB: 4 grid levels, 2 trades\n")) << text;
  EXPECT_TRUE(Contains(text, fmt::sprintf("[PAPER] Loaded from DB: %.6f ETH, %.2f USDC, 2 trades\n",
                                          eth, usdc)))
      << text;
  EXPECT_FALSE(Contains(text, "Grid initialized:")) << text;
  EXPECT_FALSE(Contains(text, "No existing state found")) << text;
  EXPECT_TRUE(Contains(text, "│ [X] SELL @    2040.00 │")) << text;
  EXPECT_TRUE(Contains(*firstStatus, "| Trades: 2")) << *firstStatus;

  // P&L against the first start's amounts (1 ETH, 1000 USDC), valued at today's price.
  auto pnlAt = [&](double price, double ethNow, double usdcNow) {
    const double initial = 1 * price + 1000;
    const double current = ethNow * price + usdcNow;
    const double pnl = current - initial;
    return fmt::sprintf("[PAPER P&L] Initial: $%.2f -> Current: $%.2f | P&L: %s$%.2f (%s%.2f%%)",
                        initial, current, pnl >= 0 ? "+" : "", pnl, pnl >= 0 ? "+" : "",
                        pnl / initial * 100);
  };
  EXPECT_TRUE(p.WaitForLine(Output::kStdout, pnlAt(2045, eth, usdc), 5s)) << text;

  // The third trade continues the counters: trade 3 of the wallet, the counter at 3.
  auto third = p.WaitForLine(Output::kStdout, "| Trades: 3", kTradeTimeout);
  ASSERT_TRUE(third) << p.Text(Output::kStdout);
  EXPECT_TRUE(Contains(*third, "Grid: 0/2 buys, 1/2 sells")) << *third;
  EXPECT_TRUE(p.WaitForLine(Output::kStdout, "Reset grid level 2 for opposite trade", 1s));
  auto state = ActiveState();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ((*state)["trades_executed"], 3.0);
  EXPECT_EQ((*state)["base_price"], 2000.0);
  EXPECT_EQ((*state)["paper_initial_eth"], 1.0);
  EXPECT_EQ((*state)["paper_initial_usdc"], 1000.0);
  EXPECT_EQ((*state)["paper_start_time"], stateBefore["paper_start_time"]);
  const json::Value& paper = (*state)["paper_trades_json"];
  ASSERT_EQ(paper.size(), 3u);
  EXPECT_EQ(paper[2]["id"], 3);
  EXPECT_EQ(paper[2]["side"], "sell");
  EXPECT_EQ(paper[2]["gridLevel"], 3);
  const double qty = 100 / (2000 * 1.02 * 1.02);
  EXPECT_NEAR((*state)["paper_eth_balance"].get<double>(), eth - qty - 0.005, 1e-9);
  EXPECT_NEAR((*state)["paper_usdc_balance"].get<double>(), usdc + qty * 2085, 1e-9);
  EXPECT_TRUE(p.WaitForLine(Output::kStdout,
                            pnlAt(2085, (*state)["paper_eth_balance"].get<double>(),
                                  (*state)["paper_usdc_balance"].get<double>()),
                            5s))
      << p.Text(Output::kStdout);

  auto count = QueryRows("SELECT count(*) AS n FROM trade_history", "n");
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(count->front()["n"], 3.0);

  auto status = Terminate(p);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->code, 0) << status->ToString();
}

}  // namespace
}  // namespace morva::e2e
