// The backtest against the live service: the service trades a scripted price path, then
// morva-backtest replays the prices the service recorded and must find the same trades (level,
// side, prices, amounts, balances after each) and end with the same wallet.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "tests/e2e/harness.h"
#include "tests/e2e/replay_check.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;

using BacktestMatchesServiceTest = ServiceTest;

TEST_F(BacktestMatchesServiceTest, SameTradesAndSameWalletOnTheRecordedPrices) {
  // Four levels around 2000 (1922.34, 1960.78 | 2040, 2080.80). The path crosses two levels at
  // once, re-arms filled levels from both sides and refuses nothing.
  const std::string script = "2000,2000,1955,1900,1900,2045,2100,2100,1950,1950,2050,2050";
  const int checksWanted = 13;  // every scripted price served, then the last one again
  auto sim = MarketSim::Start({"--script", script});
  ASSERT_TRUE(sim) << sim.error().message();
  const Env env = ServiceEnv(database(), **sim);
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  auto settled = WaitForStatus(p, Sprintf("Checks: %d |", checksWanted), 40s);
  ASSERT_TRUE(settled) << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  auto exit = Terminate(p);
  ASSERT_TRUE(exit && exit->code == 0) << (exit ? exit->ToString() : "still running");

  size_t trades = 0;
  const auto differences = ReplayDifferences(MORVA_BACKTEST_BINARY, env, workdir_.path(), &trades);
  EXPECT_TRUE(differences.empty()) << fmt::format("{}", fmt::join(differences, "\n"));
  EXPECT_GE(trades, 6u);
}

}  // namespace
}  // namespace morva::e2e
