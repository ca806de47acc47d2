// The whole service under the settings a trader tunes between runs: the gas a paper trade is
// charged, a grid whose settings changed since it was stored, and a grid that follows the price
// without an analytics key.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <fmt/printf.h>

#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;

using GridSettingsTest = ServiceTest;

// The grid of four levels around 2000 with 2 % spacing: level 1 buys at 2000 / 1.02.
constexpr double kLevel1 = 2000 / 1.02;

TEST_F(GridSettingsTest, APaperGasOfOnesOwnIsShownChargedAndStored) {
  auto sim = MarketSim::Start({"--script", "2000,2000,1955"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["PAPER_GAS_ETH"] = "0.0002";
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(WaitForStatus(p, "Trades: 1", kTradeTimeout))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);

  const std::string text = p.Text(Output::kStdout);
  EXPECT_TRUE(Contains(text, "Paper Gas Simulation: true\nPaper Gas: 0.000200 ETH per trade\n"))
      << text;
  const double qty = 100 / kLevel1;
  EXPECT_TRUE(Contains(text, fmt::sprintf("[PAPER] BUY executed: %.6f ETH for %.2f USDC "
                                          "(slippage: 0.000%%, gas: 0.000200 ETH)",
                                          qty, qty * 1955)))
      << text;

  auto trades = QueryRows("SELECT gas_cost_eth FROM trade_history", "n");
  ASSERT_TRUE(trades) << trades.error().message();
  ASSERT_EQ(trades->size(), 1u);
  EXPECT_EQ((*trades)[0]["gas_cost_eth"], 0.0002);
  auto state = QueryRows(
      "SELECT paper_eth_balance, paper_total_gas_spent FROM grid_state WHERE is_active", "nn");
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_EQ(state->size(), 1u);
  EXPECT_NEAR((*state)[0]["paper_total_gas_spent"].get<double>(), 0.0002, 1e-15);
  EXPECT_NEAR((*state)[0]["paper_eth_balance"].get<double>(), 1 + qty - 0.0002, 1e-12);

  auto status = Terminate(p);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->code, 0) << status->ToString();
  EXPECT_EQ(p.Text(Output::kStderr), "");
}

}  // namespace
}  // namespace morva::e2e
