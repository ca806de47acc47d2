// The whole service on a scripted price path: it builds its grid, trades the levels the prices
// cross, and what it announced is what the tables hold and what every API route serves. One run
// serves the whole suite; each test checks one part of what it left behind.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;

// Runs the simulator and the service once for the suite, then compares four views of the same two
// trades: the printed lines, the database rows, the stored grid state with its wallet, and the API
// answers. Expected recomputes the figures independently from the grid parameters and the script,
// and the tests measure each view against it or against rows read straight from the tables. The
// run is shared static state that the tests read without resetting, so they depend on the service
// staying up until the final test stops it. Computed amounts go through a tolerance, while prices
// taken from the script are compared exactly.
void ExpectRelNear(double actual, double expected, const char* what) {
  // The relative part scales with the value and the absolute part keeps the tolerance above zero
  // when the expected value is 0. For 2000 the two add up to about 2e-9.
  EXPECT_NEAR(actual, expected, std::abs(expected) * 1e-12 + 1e-12) << what;
}

// The grid of four levels around 2000 with 2 % spacing and $100 per level, with the script
//   2000 (fallback S/R), 2000 (grid check), 1955 (buys level 1), 2045 (sells level 2 and
//   re-arms level 1), then 2045 for ever (nothing more to trade).
struct Expected {
  double f = 1.02;
  double price[4];
  double qty[4];
  double buyUSDC, sellUSDC, eth, usdc;

  Expected() {
    for (int i = 0; i < 4; ++i) {
      // The centre price itself gets no level, so the steps are -2, -1, 1, 2 and skip 0. That
      // gives prices of about 1922.34, 1960.78, 2040.00 and 2080.80.
      const int step = i < 2 ? i - 2 : i - 1;
      price[i] = 2000 * std::pow(f, step);
      // Each level is worth $100 at its own price, so lower levels hold more ETH: 0.051 at level 1
      // and about 0.04902 at level 2.
      qty[i] = 100 / price[i];
    }
    // A trade takes the quantity fixed by its level but pays the market price of the tick. The buy
    // costs 0.051 * 1955 = 99.705 USDC and the sell brings in about 100.245, not $100 each.
    buyUSDC = qty[1] * 1955;
    sellUSDC = qty[2] * 2045;
    // Gas of 0.005 ETH is charged to the ETH balance for both the buy and the sell, leaving about
    // 0.99198 ETH. USDC ends at about 1000.54.
    eth = 1 + qty[1] - 0.005 - qty[2] - 0.005;
    usdc = 1000 - buyUSDC + sellUSDC;
  }
};

// Both trades as stored, oldest first.
Result<std::vector<json::Value>> TradeRows() {
  // The last argument has one type letter per selected column, in the same order, so a change to
  // the column list needs the same change there. The timestamp is cut to whole milliseconds to
  // match the API's "t" field.
  return QueryRows(
      "SELECT id, side, price, quantity, usd_value, grid_level, tx_hash, is_paper_trade, "
      "slippage_percent, gas_cost_eth, trading_day::text AS trading_day, "
      "floor(extract(epoch FROM timestamp) * 1000) AS t FROM trade_history ORDER BY id",
      "ntnnnntbnntn");
}

// The active grid states (one, once the run has settled).
Result<std::vector<json::Value>> ActiveStates() {
  // Rows are not limited to one here, so that the callers can assert that exactly one state is
  // active.
  return QueryRows(
      "SELECT base_price, grid_levels_json, trades_executed, total_profit, paper_eth_balance, "
      "paper_usdc_balance, paper_total_gas_spent, paper_trades_json, paper_initial_eth, "
      "paper_initial_usdc FROM grid_state_snapshot WHERE is_active",
      "njnnnnnjnn");
}

// The run, started once for the suite on empty tables: the simulator on the script and the
// service, up to the status line after its second trade. The tests in this file are declared in
// the order they run; the last one ends the service.
class TradingTest : public ::testing::Test {
 protected:
  struct Run {
    // Members are destroyed in reverse order: the service goes first, then the simulator it talks
    // to, then the directory it runs in.
    TempDir workdir;
    std::unique_ptr<MarketSim> sim;
    std::unique_ptr<Process> service;
    std::string settled;  // the status line after the second trade
  };

  static void SetUpTestSuite() {
    // The run is stored before it is started, so that whatever a failed start did create is still
    // released by TearDownTestSuite.
    run_ = std::make_unique<Run>();
    // GoogleTest assertions cannot pass a reason on to every test from here, so it is kept as text
    // and SetUp asserts on it.
    failure_ = Start(*run_);
  }
  static void TearDownTestSuite() { run_.reset(); }

  // Every test fails with the reason when the run could not be had.
  void SetUp() override { ASSERT_TRUE(failure_.empty()) << failure_; }

  // Valid only after a successful start. A fatal failure in SetUp keeps the test body from
  // running, so a null service or simulator is not dereferenced.
  Process& service() { return *run_->service; }
  MarketSim& sim() { return *run_->sim; }
  const std::string& settled() { return run_->settled; }

  static inline const Expected x;

 private:
  // Empty when the run has settled, the reason otherwise.
  static std::string Start(Run& run) {
    // The tables must be empty before the service starts. A stored grid would be loaded instead of
    // a fresh one being built, and older trades would upset the row counts.
    Status emptied = testing::TestDatabase::Get().Truncate();
    if (!emptied) return "test database unavailable: " + emptied.error().message();
    auto sim = MarketSim::Start({"--script", "2000,2000,1955,2045"});
    if (!sim) return sim.error().message();
    // The simulator is handed to the run before the service starts, because the service's
    // environment is built from it and it has to outlive this function.
    run.sim = std::move(*sim);
    auto service = StartService(ServiceEnv(testing::TestDatabase::Get(), *run.sim), run.workdir.path());
    if (!service) return service.error().message();
    run.service = std::move(*service);
    Process& p = *run.service;
    // Waiting for the status line, not for the trade line, means the service has finished the tick
    // that made the second trade before any test reads the tables.
    auto settled = WaitForStatus(p, "Trades: 2", kTradeTimeout);
    if (!settled) return p.Text(Output::kStdout) + p.Text(Output::kStderr);
    run.settled = *settled;
    return "";
  }

  static inline std::unique_ptr<Run> run_;
  static inline std::string failure_;
};

TEST_F(TradingTest, PrintsTheGridAndBothTradesInOrderThenStatusAndPnL) {
  Process& p = service();
  // These are snapshots of the output so far. The service keeps printing, so anything that may
  // come later has to be waited for instead.
  const auto out = p.Lines(Output::kStdout);
  const std::string text = p.Text(Output::kStdout);
  EXPECT_TRUE(Contains(text, "[SCHEDULER] Skipped - no Dune API key configured\n"));
  EXPECT_TRUE(Contains(text, "No existing state found in DB - will initialize fresh\n"));
  EXPECT_TRUE(Contains(text, "Grid initialized: 4 levels from $1922.34 to $2080.80, center at $2000.00"));
  EXPECT_TRUE(Contains(text, "│ [ ] SELL @    2080.80 │    0.048058 ETH │\n"));
  const std::vector<std::string> trades = {
      fmt::sprintf("Grid level 1 triggered: buy ETH at $%.2f", x.price[1]),
      fmt::sprintf("[PAPER] BUY executed: %.6f ETH for %.2f USDC (slippage: 0.000%%, gas: 0.005000 ETH)",
                   x.qty[1], x.buyUSDC),
      fmt::sprintf("Grid level 2 triggered: sell ETH at $%.2f", x.price[2]),
      fmt::sprintf("[PAPER] SELL executed: %.6f ETH for %.2f USDC (slippage: 0.000%%, gas: 0.005000 ETH)",
                   x.qty[2], x.sellUSDC),
      "Reset grid level 1 for opposite trade",
  };
  // Each search starts just after the previous match, which is what checks the order. A missing
  // line leaves the position where it was, so the lines after it are still checked.
  long at = 0;
  for (const auto& line : trades) {
    long found = IndexOf(out, line, at);
    EXPECT_GE(found, at) << "missing or out of order: " << line << "\n" << text;
    if (found >= 0) at = found + 1;
  }
  // The script stays at 2045 after the sell, so a third execution would mean that a level had
  // fired twice.
  EXPECT_EQ(Matching(out, " executed: ").size(), 2u) << text;

  // The grid counts are filled levels per side. The sell re-armed level 1, so the buys read 0/2
  // although one buy was made.
  EXPECT_TRUE(Contains(settled(), fmt::sprintf("[PAPER] Status: ETH @ $2045.00 | ETH: %.4f ($%.2f) | "
                                              "USDC: %.2f | Grid: 0/2 buys, 1/2 sells | Checks: ",
                                              x.eth, x.eth * 2045, x.usdc)))
      << settled();
  // The starting wallet of 1 ETH and 1000 USDC is valued at the current price, not at the price
  // when the run began: 2045 + 1000 = 3045.
  const double initial = 1 * 2045.0 + 1000;
  const double current = x.eth * 2045 + x.usdc;
  const double pnl = current - initial;
  // A plus sign is added by hand for gains, while a loss gets its minus from the number, after the
  // dollar sign. Here the wallet is worth about 3029.14, so the line shows "$-15.86 (-0.52%)".
  const std::string pnlLine = fmt::sprintf(
      "[PAPER P&L] Initial: $%.2f -> Current: $%.2f | P&L: %s$%.2f (%s%.2f%%) | Gas: 0.010000 ETH "
      "($%.2f) | Running: 0.0h",
      initial, current, pnl >= 0 ? "+" : "", pnl, pnl >= 0 ? "+" : "", pnl / initial * 100,
      0.01 * 2045);
  // The P&L line may come after the status line that ended the start, so it is waited for and not
  // looked up in the snapshot.
  EXPECT_TRUE(p.WaitForLine(Output::kStdout, pnlLine, 5s)) << pnlLine << "\n" << text;
}

TEST_F(TradingTest, AnnouncesTheTradeOnTheChatWebhook) {
  const std::string buyNotice = fmt::sprintf(
      "[PAPER] Executing BUY at grid level 1: ~%.6f ETH for ~%.2f USDC (@ $1955.00/ETH)", x.qty[1],
      x.buyUSDC);
  // The notice is looked for in the simulator's output, not the service's, so it has to have been
  // delivered and not merely printed by the sender.
  EXPECT_TRUE(sim().process().WaitForLine(Output::kStdout, buyNotice, 5s))
      << sim().process().Text(Output::kStdout);
}

TEST_F(TradingTest, TradeHistoryHoldsBothTrades) {
  auto tradeRows = TradeRows();
  ASSERT_TRUE(tradeRows) << tradeRows.error().message();
  ASSERT_EQ(tradeRows->size(), 2u);
  const json::Value& buy = (*tradeRows)[0];
  const json::Value& sell = (*tradeRows)[1];
  EXPECT_EQ(buy["side"], "buy");
  // The stored price is the market price of the tick. The level's trigger price, about 1960.78,
  // appears only in the paper trade.
  EXPECT_EQ(buy["price"], 1955.0);
  ExpectRelNear(buy["quantity"].get<double>(), x.qty[1], "buy quantity");
  ExpectRelNear(buy["usd_value"].get<double>(), x.buyUSDC, "buy value");
  EXPECT_EQ(buy["grid_level"], 1.0);
  // The random part of the hash cannot be predicted, so only its shape is checked, including the
  // side in its prefix.
  EXPECT_TRUE(std::regex_match(buy["tx_hash"].get<std::string>(), std::regex("0xPAPER_BUY_[0-9a-f]+")))
      << buy["tx_hash"];
  EXPECT_EQ(sell["side"], "sell");
  EXPECT_EQ(sell["price"], 2045.0);
  ExpectRelNear(sell["quantity"].get<double>(), x.qty[2], "sell quantity");
  ExpectRelNear(sell["usd_value"].get<double>(), x.sellUSDC, "sell value");
  EXPECT_EQ(sell["grid_level"], 2.0);
  EXPECT_TRUE(
      std::regex_match(sell["tx_hash"].get<std::string>(), std::regex("0xPAPER_SELL_[0-9a-f]+")))
      << sell["tx_hash"];
  for (const auto& t : *tradeRows) {
    EXPECT_EQ(t["is_paper_trade"], true);
    EXPECT_EQ(t["slippage_percent"], 0.0);
    EXPECT_EQ(t["gas_cost_eth"], 0.005);
  }
}

TEST_F(TradingTest, GridStateHoldsTheLevelsTheWalletAndThePaperTrades) {
  auto tradeRows = TradeRows();
  ASSERT_TRUE(tradeRows) << tradeRows.error().message();
  ASSERT_EQ(tradeRows->size(), 2u);
  const json::Value& sell = (*tradeRows)[1];
  auto states = ActiveStates();
  ASSERT_TRUE(states) << states.error().message();
  ASSERT_EQ(states->size(), 1u) << "exactly one active grid state";
  const json::Value& state = states->front();
  EXPECT_EQ(state["base_price"], 2000.0);
  EXPECT_EQ(state["trades_executed"], 2.0);
  EXPECT_EQ(state["total_profit"], 0.0);
  const json::Value& grid = state["grid_levels_json"];
  ASSERT_TRUE(grid.is_array());
  ASSERT_EQ(grid.size(), 4u);
  // Level 1 was filled by the buy and re-armed by the sell at level 2, so only level 2 is still
  // filled.
  const bool filled[4] = {false, false, true, false};
  const char* sides[4] = {"buy", "buy", "sell", "sell"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("level " + std::to_string(i));
    EXPECT_EQ(grid[i]["index"], i);
    EXPECT_EQ(grid[i]["side"], sides[i]);
    ExpectRelNear(grid[i]["price"].get<double>(), x.price[i], "price");
    ExpectRelNear(grid[i]["quantity"].get<double>(), x.qty[i], "quantity");
    EXPECT_EQ(grid[i]["filled"], filled[i]);
    // A level that is not filled must lack these keys altogether; a null value would fail too. For
    // level 1 this shows that re-arming removed them.
    EXPECT_EQ(grid[i].contains("txHash"), filled[i]);
    EXPECT_EQ(grid[i].contains("filledAt"), filled[i]);
  }
  // Ties the filled level to the sell's row in the trade history, so both tables name the same
  // trade.
  EXPECT_EQ(grid[2]["txHash"], sell["tx_hash"]);

  ExpectRelNear(state["paper_eth_balance"].get<double>(), x.eth, "wallet ETH");
  ExpectRelNear(state["paper_usdc_balance"].get<double>(), x.usdc, "wallet USDC");
  ExpectRelNear(state["paper_total_gas_spent"].get<double>(), 0.01, "gas");
  EXPECT_EQ(state["paper_initial_eth"], 1.0);
  EXPECT_EQ(state["paper_initial_usdc"], 1000.0);
  const json::Value& paper = state["paper_trades_json"];
  ASSERT_TRUE(paper.is_array());
  ASSERT_EQ(paper.size(), 2u);
  EXPECT_EQ(paper[0]["id"], 1);
  EXPECT_EQ(paper[0]["side"], "buy");
  EXPECT_EQ(paper[0]["gridLevel"], 1);
  ExpectRelNear(paper[0]["triggerPrice"].get<double>(), x.price[1], "trigger price");
  EXPECT_EQ(paper[0]["executionPrice"], 1955.0);
  ExpectRelNear(paper[0]["ethAmount"].get<double>(), x.qty[1], "paper ETH");
  ExpectRelNear(paper[0]["usdcAmount"].get<double>(), x.buyUSDC, "paper USDC");
  EXPECT_EQ(paper[1]["id"], 2);
  EXPECT_EQ(paper[1]["side"], "sell");
  EXPECT_EQ(paper[1]["gasCost"], 0.005);
  // Compared exactly, since both figures are in the same row and the wallet's balance has to be
  // the one left by its last trade.
  EXPECT_EQ(paper[1]["balanceAfter"]["eth"], state["paper_eth_balance"]);
  EXPECT_EQ(paper[1]["balanceAfter"]["usdc"], state["paper_usdc_balance"]);
}

TEST_F(TradingTest, PriceRoutesServeThePriceTable) {
  const auto tradeRows = TradeRows();
  ASSERT_TRUE(tradeRows) << tradeRows.error().message();
  ASSERT_EQ(tradeRows->size(), 2u);
  // The day comes from the stored trade and not from the clock, so the routes by day still match
  // if the trading day changes during the run.
  const std::string day = (*tradeRows)[0]["trading_day"].get<std::string>();
  // Prices keep arriving once a second, so each list is read from the API first and then
  // compared with the table read after it.
  auto latest = ApiGet("/v1/prices/latest");
  auto today = ApiGet("/v1/prices/today");
  auto byDay = ApiGet("/v1/prices/day/" + day);
  auto days = ApiGet("/v1/prices/days");
  auto priceRows = QueryRows(
      "SELECT price, trading_day::text AS trading_day, floor(extract(epoch FROM timestamp) * 1000) "
      "AS t FROM price_history ORDER BY timestamp, id",
      "ntn");
  ASSERT_TRUE(priceRows) << priceRows.error().message();
  ASSERT_GE(priceRows->size(), 4u);
  const double script[] = {2000, 2000, 1955, 2045};
  for (size_t i = 0; i < priceRows->size(); ++i) {
    // The first four rows follow the script, and every later one repeats its last price.
    EXPECT_EQ((*priceRows)[i]["price"], i < 4 ? script[i] : 2045.0) << "price row " << i;
    EXPECT_EQ((*priceRows)[i]["trading_day"], day);
  }
  for (auto* answer : {&latest, &today, &byDay, &days}) {
    ASSERT_TRUE(*answer) << answer->error().message();
    EXPECT_EQ((*answer)->status, 200) << (*answer)->body;
    EXPECT_EQ((*answer)->content_type, "application/json");
    EXPECT_EQ((*answer)->allow_origin, "*");
    EXPECT_TRUE((*answer)->body.ends_with("\n"));
  }
  EXPECT_EQ(latest->json["p"], 2045.0);
  EXPECT_TRUE(latest->json["t"].is_number_integer());
  auto samePrices = [&](const ApiAnswer& answer) {
    ASSERT_TRUE(answer.json.is_array()) << answer.body;
    ASSERT_GE(answer.json.size(), 4u);
    // The table is read after the API and may have gained rows at its end, so the answer has to be
    // a prefix of it and may be shorter.
    ASSERT_LE(answer.json.size(), priceRows->size());
    for (size_t i = 0; i < answer.json.size(); ++i) {
      EXPECT_EQ(answer.json[i]["p"], (*priceRows)[i]["price"]) << i;
      EXPECT_EQ(answer.json[i]["t"].get<double>(), (*priceRows)[i]["t"].get<double>()) << i;
    }
  };
  // A fatal assertion inside the lambda leaves only the lambda, so the checks below still run.
  samePrices(*byDay);
  // A run that straddles 17:00 UTC has its prices under yesterday's trading day.
  if (TradingDayNow() == day) samePrices(*today);
  EXPECT_EQ(days->json, json::Value::array({day}));
}

TEST_F(TradingTest, TradeRoutesServeTheTradeTable) {
  auto tradeRows = TradeRows();
  ASSERT_TRUE(tradeRows) << tradeRows.error().message();
  ASSERT_EQ(tradeRows->size(), 2u);
  const std::string day = (*tradeRows)[0]["trading_day"].get<std::string>();
  auto tradesToday = ApiGet("/v1/trades/today");
  auto tradesByDay = ApiGet("/v1/trades/day/" + day);
  auto all = ApiGet("/v1/trades/all");
  auto allLimited = ApiGet("/v1/trades/all?limit=1");
  auto stats = ApiGet("/v1/trades/stats");
  for (auto* answer : {&tradesToday, &tradesByDay, &all, &allLimited, &stats}) {
    ASSERT_TRUE(*answer) << answer->error().message();
    EXPECT_EQ((*answer)->status, 200) << (*answer)->body;
  }
  // The routes by day list trades oldest first, as TradeRows does, so row i is compared with row
  // i.
  auto sameTrades = [&](const ApiAnswer& answer) {
    ASSERT_TRUE(answer.json.is_array()) << answer.body;
    ASSERT_EQ(answer.json.size(), 2u) << answer.body;
    for (size_t i = 0; i < 2; ++i) {
      const json::Value& a = answer.json[i];
      const json::Value& row = (*tradeRows)[i];
      EXPECT_EQ(a["t"].get<double>(), row["t"].get<double>());
      EXPECT_EQ(a["side"], row["side"]);
      EXPECT_EQ(a["price"], row["price"]);
      EXPECT_EQ(a["qty"], row["quantity"]);
      EXPECT_EQ(a["gridLevel"].get<double>(), row["grid_level"].get<double>());
      EXPECT_EQ(a["usdValue"], row["usd_value"]);
    }
  };
  sameTrades(*tradesByDay);
  // Today's route is compared only while the clock is still on the trading day of the stored
  // trades.
  if (TradingDayNow() == day) sameTrades(*tradesToday);

  // Full records, newest first.
  ASSERT_TRUE(all->json.is_array()) << all->body;
  ASSERT_EQ(all->json.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const json::Value& a = all->json[i];
    // TradeRows is oldest first and this route newest first, so the index is mirrored: answer 0 is
    // compared with row 1, the sell.
    const json::Value& row = (*tradeRows)[1 - i];
    EXPECT_EQ(a["id"].get<double>(), row["id"].get<double>());
    EXPECT_EQ(a["tradingDay"], day);
    EXPECT_EQ(a["side"], row["side"]);
    EXPECT_EQ(a["quantity"], row["quantity"]);
    EXPECT_EQ(a["usdValue"], row["usd_value"]);
    EXPECT_EQ(a["txHash"], row["tx_hash"]);
    EXPECT_EQ(a["isPaperTrade"], true);
    EXPECT_EQ(a["slippagePercent"], 0);
    EXPECT_EQ(a["gasCostEth"], 0.005);
  }
  ASSERT_EQ(allLimited->json.size(), 1u);
  // The limit has to keep the newest trade, which is the sell, and not the first one stored.
  EXPECT_EQ(allLimited->json[0]["side"], "sell");

  EXPECT_EQ(stats->json["totalTrades"], 2);
  EXPECT_EQ(stats->json["buyCount"], 1);
  EXPECT_EQ(stats->json["sellCount"], 1);
  // The volume adds the USDC value of both sides, about 99.705 + 100.245 = 199.95; the sell is not
  // subtracted.
  ExpectRelNear(stats->json["totalVolume"].get<double>(), x.buyUSDC + x.sellUSDC, "volume");
  // The plain mean of the two execution prices, (1955 + 2045) / 2, not weighted by quantity.
  EXPECT_EQ(stats->json["avgPrice"], 2000.0);
  EXPECT_TRUE(stats->json["firstTrade"].is_string());
  EXPECT_TRUE(stats->json["lastTrade"].is_string());
}

TEST_F(TradingTest, GridRouteServesTheActiveGridState) {
  auto states = ActiveStates();
  ASSERT_TRUE(states) << states.error().message();
  ASSERT_EQ(states->size(), 1u) << "exactly one active grid state";
  const json::Value& grid = states->front()["grid_levels_json"];
  auto gridNow = ApiGet("/v1/grid/current");
  ASSERT_TRUE(gridNow) << gridNow.error().message();
  EXPECT_EQ(gridNow->status, 200);
  EXPECT_EQ(gridNow->json["basePrice"], 2000.0);
  // The stored JSON is the reference here; its contents are checked against Expected in the grid
  // state test.
  EXPECT_TRUE(SameJSON(gridNow->json["grid"], grid)) << gridNow->body;
  EXPECT_EQ(gridNow->json["tradesExecuted"], 2);
  EXPECT_EQ(gridNow->json["totalProfit"], 0);
  // The time changes from run to run, so only its form is checked: UTC with exactly three decimals
  // and a closing Z.
  EXPECT_TRUE(std::regex_match(gridNow->json["lastUpdate"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << gridNow->body;
}

TEST_F(TradingTest, NoSRWithoutAnAnalyticsKeyAndAHealthyService) {
  auto srLatest = ApiGet("/v1/support-resistance/latest");
  auto srHistory = ApiGet("/v1/support-resistance/history");
  auto health = ApiGet("/health");
  ASSERT_TRUE(srLatest && srHistory && health);
  // With no data the two routes differ: the latest value is a 404 with an error object, while the
  // history is a 200 whose body is JSON null and not an empty array.
  EXPECT_EQ(srLatest->status, 404);
  EXPECT_EQ(srLatest->json, json::Value({{"error", "No S/R data available"}}));
  EXPECT_EQ(srHistory->status, 200);
  EXPECT_EQ(srHistory->body, "null\n");
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->json["status"], "ok");
  EXPECT_EQ(health->json["services"]["database"], "connected");
}

// Ends the run: declared last.
TEST_F(TradingTest, ExitsCleanlyOnSigtermWithNothingOnStandardError) {
  Process& p = service();
  // After this the API no longer answers, so a route test run later, for example in shuffled
  // order, would fail.
  auto status = Terminate(p);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->code, 0) << status->ToString();
  // Read after the exit, so this covers the whole run, start and shutdown included.
  EXPECT_EQ(p.Text(Output::kStderr), "");
}

}  // namespace
}  // namespace morva::e2e
