// The whole service under the settings a trader tunes between runs: the gas a paper trade is
// charged, a grid whose settings changed since it was stored, and a grid that follows the price
// without an analytics key.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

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

// Four levels around 2000 with `spacing` percent between them and $100 each, the lowest bought.
std::string StoredGrid(double spacing) {
  json::Value grid = json::Value::array();
  const int steps[4] = {-2, -1, 1, 2};
  for (int i = 0; i < 4; ++i) {
    const double price = 2000 * std::pow(1 + spacing / 100, steps[i]);
    json::Value level = {{"index", i},         {"price", price},      {"side", i < 2 ? "buy" : "sell"},
                         {"quantity", 100 / price}, {"filled", i == 0}};
    if (i == 0) {
      level["filledAt"] = "2024-01-15T12:00:00Z";
      level["txHash"] = "0xPAPER_BUY_1";
    }
    grid.push_back(level);
  }
  return json::Encode(grid);
}

// The active grid's level prices and fill marks, and the number of grid states stored.
struct StoredState {
  std::vector<double> prices;
  std::vector<bool> filled;
  double trades = 0;
  size_t rows = 0;
};

Result<StoredState> ReadStoredState() {
  MORVA_TRY(auto active, QueryRows("SELECT grid_levels_json, trades_executed FROM grid_state "
                                   "WHERE is_active",
                                   "jn"));
  if (active.size() != 1) return Fail(Errorf("%d active grid states", active.size()));
  MORVA_TRY(auto all, QueryRows("SELECT id FROM grid_state", "n"));
  StoredState out;
  for (const auto& level : active[0]["grid_levels_json"]) {
    out.prices.push_back(level["price"].get<double>());
    out.filled.push_back(level["filled"].get<bool>());
  }
  out.trades = active[0]["trades_executed"].get<double>();
  out.rows = all.size();
  return out;
}

// A grid stored with 1 % spacing under settings of 2 %: the restart says so and trades on the
// stored grid; a start with --rebuild-grid builds one from the settings and stores it as a new
// grid state, keeping the counters; the start after that finds nothing to say.
TEST_F(GridSettingsTest, AChangedGridIsToldOfAndRebuiltOnlyWhenAsked) {
  ASSERT_TRUE(database().Exec(
      "INSERT INTO grid_state (base_price, grid_levels_json, trades_executed, total_profit, "
      "is_active, updated_at) VALUES (2000, '" + StoredGrid(1) + "', 3, 0, true, now())"));
  auto sim = MarketSim::Start({"--script", "2000"});
  ASSERT_TRUE(sim) << sim.error().message();
  const Env env = ServiceEnv(database(), **sim);
  const std::string warning =
      "[WARN] The stored grid has 4 levels, 1% spacing, $100 per level; the settings give 4 "
      "levels, 2% spacing, $100 per level. Trading goes on with the stored grid until it is "
      "rebuilt; to build it from the settings now, start once with --rebuild-grid";

  struct Start {
    std::vector<std::string> args;
    bool warned, rebuilt;
  };
  const Start starts[] = {{{}, true, false}, {{"--rebuild-grid"}, false, true}, {{}, false, false}};
  for (const Start& start : starts) {
    SCOPED_TRACE(start.args.empty() ? "plain start" : start.args[0]);
    auto service = StartService(env, workdir_.path(), start.args);
    ASSERT_TRUE(service) << service.error().message();
    Process& p = **service;
    ASSERT_TRUE(WaitForStatus(p, "Trades: 3", kTradeTimeout))
        << p.Text(Output::kStdout) << p.Text(Output::kStderr);
    auto status = Terminate(p);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(status->code, 0) << status->ToString();
    EXPECT_EQ(p.Text(Output::kStderr), "");

    const std::string text = p.Text(Output::kStdout);
    EXPECT_TRUE(Contains(text, "Loaded state from DB: 4 grid levels, 3 trades\n")) << text;
    EXPECT_EQ(Contains(text, warning + "\n"), start.warned) << text;
    EXPECT_EQ(Contains(text, "[BOT] Rebuilding the grid from the settings (--rebuild-grid): the "
                             "stored grid of 4 levels is set aside\n"),
              start.rebuilt)
        << text;
    EXPECT_EQ(Contains(text, "Grid initialized: 4 levels from $1922.34 to $2080.80, center at "
                             "$2000.00"),
              start.rebuilt)
        << text;

    auto stored = ReadStoredState();
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->trades, 3);
    const double spacing = start.warned ? 1.01 : 1.02;
    const int steps[4] = {-2, -1, 1, 2};
    ASSERT_EQ(stored->prices.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(stored->prices[i], 2000 * std::pow(spacing, steps[i]), 1e-9) << i;
      EXPECT_EQ(stored->filled[i], start.warned && i == 0) << i;
    }
    // The grid set aside stays in the history beside the new active one.
    if (start.rebuilt) {
      auto aside = QueryRows("SELECT id FROM grid_state WHERE NOT is_active AND "
                             "grid_levels_json->0->>'txHash' = '0xPAPER_BUY_1'",
                             "n");
      ASSERT_TRUE(aside) << aside.error().message();
      EXPECT_FALSE(aside->empty());
    }
  }
}

// Without an analytics key and with GRID_FOLLOW_PRICE, a price that leaves the grid has it rebuilt
// around the price at the next check, with the fallback S/R as for a first grid; nothing goes into
// the S/R history.
TEST_F(GridSettingsTest, WithoutAKeyTheGridFollowsThePriceWhenAsked) {
  // Steady at 2000 for a few checks, then above the grid for good: the two sells fill on the way.
  auto sim = MarketSim::Start({"--script", "2000,2000,2000,2000,2300"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["GRID_FOLLOW_PRICE"] = "true";
  env["SR_CHECK_INTERVAL_SECONDS"] = "1";
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  auto followed = p.WaitForLine(Output::kStdout, "center at $2300.00", kTradeTimeout);
  ASSERT_TRUE(followed) << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  // A check after the rebuild finds the new grid around the price.
  const auto stableAfterRebuild = [&] {
    const auto lines = p.Lines(Output::kStdout);
    const long rebuilt = IndexOf(lines, *followed);
    return rebuilt >= 0 &&
           IndexOf(lines, "[SR-SCHEDULER] Grid stable - no recalculation needed", rebuilt) >= 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + kTradeTimeout;
  while (!stableAfterRebuild() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(stableAfterRebuild()) << p.Text(Output::kStdout);
  auto status = Terminate(p);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->code, 0) << status->ToString();
  EXPECT_EQ(p.Text(Output::kStderr), "");

  const auto out = p.Lines(Output::kStdout);
  const std::string text = p.Text(Output::kStdout);
  EXPECT_FALSE(Contains(text, "[SCHEDULER] Skipped")) << text;
  long at = 0;
  for (const std::string& line : {
           std::string("[SCHEDULER] No Dune API key configured - the grid follows the price "
                       "(GRID_FOLLOW_PRICE)"),
           std::string("[SR-SCHEDULER] Started (every 1s, following the price without a Dune API "
                       "key)"),
           std::string("[BOT] Recentring grid on the current price..."),
       }) {
    long found = IndexOf(out, line, at);
    EXPECT_GE(found, at) << "missing or out of order: " << line << "\n" << text;
    if (found >= 0) at = found + 1;
  }
  auto reasons = Matching(out, "[SR-SCHEDULER] RECALCULATING GRID - Reasons: ");
  ASSERT_EQ(reasons.size(), 1u) << text;
  EXPECT_TRUE(Contains(reasons[0], "Price $2300.00 outside grid range ($1922.34 - $2080.80)"))
      << reasons[0];
  EXPECT_TRUE(Contains(text, "S/R Analysis (fallback, 0d): Support $2070.00 | Resistance $2530.00 "
                             "| Midpoint $2300.00"))
      << text;
  EXPECT_TRUE(Contains(*followed, fmt::sprintf("Grid initialized: 4 levels from $%.2f to $%.2f",
                                              2300 / 1.02 / 1.02, 2300 * 1.02 * 1.02)))
      << *followed;

  auto state = QueryRows("SELECT base_price, last_sr_refresh::text AS refreshed FROM grid_state "
                         "WHERE is_active",
                         "nt");
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_EQ(state->size(), 1u);
  EXPECT_EQ((*state)[0]["base_price"], 2300.0);
  EXPECT_TRUE((*state)[0]["refreshed"].is_null());
  auto history = QueryRows("SELECT id FROM support_resistance_history", "n");
  ASSERT_TRUE(history) << history.error().message();
  EXPECT_TRUE(history->empty());
}

}  // namespace
}  // namespace morva::e2e
