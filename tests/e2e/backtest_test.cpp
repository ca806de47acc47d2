// The backtest against the live service: the service trades a scripted price path, then
// morva-backtest replays the prices the service recorded and must find the same trades (level,
// side, prices, amounts, balances after each) and end with the same wallet.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(sep, start);
    out.push_back(line.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

std::vector<std::string> fileLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using BacktestMatchesServiceTest = ServiceTest;

TEST_F(BacktestMatchesServiceTest, SameTradesAndSameWalletOnTheRecordedPrices) {
  // Four levels around 2000 (1922.34, 1960.78 | 2040, 2080.80). The path crosses two levels at
  // once, re-arms filled levels from both sides and refuses nothing.
  const std::string script = "2000,2000,1955,1900,1900,2045,2100,2100,1950,1950,2050,2050";
  const int checksWanted = 13;  // every scripted price served, then the last one again
  auto sim = MarketSim::Start({"--script", script});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  auto settled = WaitForStatus(p, Sprintf("Checks: %d |", checksWanted), 40s);
  ASSERT_TRUE(settled) << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  auto exit = Terminate(p);
  ASSERT_TRUE(exit && exit->code == 0) << (exit ? exit->ToString() : "still running");

  auto states = QueryRows(
      "SELECT paper_trades_json, paper_eth_balance, paper_usdc_balance FROM grid_state "
      "WHERE is_active",
      "jnn");
  ASSERT_TRUE(states) << states.error().message();
  ASSERT_EQ(states->size(), 1u);
  const json::Value& live = states->front()["paper_trades_json"];
  ASSERT_TRUE(live.is_array());
  ASSERT_GE(live.size(), 6u) << live.dump();

  // The backtest reads the same database with the same settings.
  const auto tradesCsv = workdir_.path() / "trades.csv";
  auto backtest = Process::Start({.path = MORVA_BACKTEST_BINARY,
                                  .args = {"--from-db", "--json", "--trades-csv", tradesCsv.string()},
                                  .env = env,
                                  .workdir = workdir_.path().string()});
  ASSERT_TRUE(backtest) << backtest.error().message();
  auto done = (*backtest)->Wait(kExitTimeout);
  ASSERT_TRUE(done && done->code == 0)
      << (done ? done->ToString() : "still running") << (*backtest)->Text(Output::kStderr);
  auto summary = json::Parse((*backtest)->Text(Output::kStdout));
  ASSERT_TRUE(summary) << (*backtest)->Text(Output::kStdout);

  const auto lines = fileLines(tradesCsv);
  ASSERT_EQ(lines.size(), live.size() + 1) << (*backtest)->Text(Output::kStdout);
  EXPECT_EQ(lines[0],
            "time,level,side,trigger_price,execution_price,eth_amount,usdc_amount,"
            "slippage_percent,gas_eth,eth_after,usdc_after");
  for (size_t i = 0; i < live.size(); ++i) {
    SCOPED_TRACE("trade " + std::to_string(i + 1) + ": " + lines[i + 1]);
    const json::Value& t = live[i];
    const auto f = split(lines[i + 1], ',');
    ASSERT_EQ(f.size(), 11u);
    EXPECT_EQ(std::stoi(f[1]), t["gridLevel"].get<int>());
    EXPECT_EQ(f[2], t["side"].get<std::string>());
    // Shortest round-trip text on both sides: equal numbers are equal doubles.
    EXPECT_EQ(std::stod(f[3]), t["triggerPrice"].get<double>());
    EXPECT_EQ(std::stod(f[4]), t["executionPrice"].get<double>());
    EXPECT_EQ(std::stod(f[5]), t["ethAmount"].get<double>());
    EXPECT_EQ(std::stod(f[6]), t["usdcAmount"].get<double>());
    EXPECT_EQ(std::stod(f[8]), t["gasCost"].get<double>());
    EXPECT_EQ(std::stod(f[9]), t["balanceAfter"]["eth"].get<double>());
    EXPECT_EQ(std::stod(f[10]), t["balanceAfter"]["usdc"].get<double>());
  }
  EXPECT_EQ((*summary)["trades"], live.size());
  EXPECT_EQ((*summary)["finalETH"].get<double>(), states->front()["paper_eth_balance"].get<double>());
  EXPECT_EQ((*summary)["finalUSDC"].get<double>(),
            states->front()["paper_usdc_balance"].get<double>());
  EXPECT_EQ((*summary)["refusedTrades"], 0);
}

}  // namespace
}  // namespace morva::e2e
