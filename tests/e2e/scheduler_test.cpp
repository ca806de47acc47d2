// The whole service with an analytics key: the S/R scheduler's first run fetches from the
// (simulated) analytics service, stores its row and has the bot's grid rebuilt around the new
// midpoint.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <fmt/printf.h>

#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;

using SchedulerTest = ServiceTest;

// A stored grid of a former run around 1800, every level traded: the restart keeps it, and only
// the scheduler can replace it.
std::string StaleGrid() {
  json::Value grid = json::Value::array();
  const char* sides[4] = {"buy", "buy", "sell", "sell"};
  const int steps[4] = {-2, -1, 1, 2};
  for (int i = 0; i < 4; ++i) {
    // Steps of 2 % around 1800, with none at the centre itself: about 1730.10, 1764.71, 1836 and
    // 1872.72. The quantity is 100 divided by the price, so each level is worth 100 at its own
    // price.
    const double price = 1800 * std::pow(1.02, steps[i]);
    grid.push_back({{"index", i},
                    {"price", price},
                    {"side", sides[i]},
                    {"quantity", 100 / price},
                    {"filled", true},
                    {"filledAt", "2024-01-15T12:00:00Z"},
                    {"txHash", fmt::sprintf("0xPAPER_%s_%x", i < 2 ? "BUY" : "SELL", 1000 + i)}});
  }
  return json::Encode(grid);
}

TEST_F(SchedulerTest, FirstRunStoresItsResultAndRecentresTheGrid) {
  // The row has to exist before the service starts, because the state is loaded at startup. Plain
  // concatenation works as the encoded grid holds no single quote. The counter of 7 is looked for
  // twice below: in the load message, and in the row after the rebuild, which must not reset it.
  ASSERT_TRUE(database().Exec(
      "INSERT INTO grid_state (base_price, grid_levels_json, trades_executed, total_profit, "
      "is_active, updated_at) VALUES (1800, '" + StaleGrid() + "', 7, 0, true, now())"));

  // A quiet history and a steady price: the S/R midpoint is within a fraction of a percent of
  // 2000, far from the stored centre, and the steady price stays between the new grid's buy and
  // sell levels.
  auto sim = MarketSim::Start({"--script", "2000", "--history-volatility", "0.001"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  // The key turns the analytics on, and the URL sends those requests to the simulator started
  // above.
  env["DUNE_API_KEY"] = "e2e-analytics-key";
  env["DUNE_API_URL"] = (*sim)->AnalyticsURL();
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;

  // A stored grid is announced as loaded, not initialized, so this line marks the rebuild. The
  // output is copied only after it has appeared, since the checks below need everything logged up
  // to that point.
  auto rebuilt = p.WaitForLine(Output::kStdout, "Grid initialized: 4 levels", kTradeTimeout);
  ASSERT_TRUE(rebuilt) << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  const auto out = p.Lines(Output::kStdout);
  const std::string text = p.Text(Output::kStdout);
  EXPECT_TRUE(Contains(text, "[S/R] Dune Analytics configured: simple method, 14-day lookback\n"));
  EXPECT_TRUE(Contains(text, "Loaded state from DB: 4 grid levels, 7 trades\n")) << text;
  EXPECT_TRUE(Contains(text, "[SR-SCHEDULER] Started (every 1h0m0s with intelligent recalculation)\n"));
  EXPECT_FALSE(Contains(text, "[SCHEDULER] Skipped"));

  auto rows = QueryRows(
      "SELECT method, lookback_days, support, resistance, midpoint, avg_price, grid_recalculated "
      "FROM support_resistance_history ORDER BY id",
      "tnnnnnb");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  const json::Value& sr = rows->front();
  EXPECT_EQ(sr["method"], "simple");
  EXPECT_EQ(sr["lookback_days"], 14.0);
  EXPECT_EQ(sr["grid_recalculated"], true);
  EXPECT_FALSE(sr["avg_price"].is_null());
  // The stored figures are the reference for the rest of the test: the log lines, the grid state
  // and the API answers are all compared with them.
  const double support = sr["support"].get<double>();
  const double resistance = sr["resistance"].get<double>();
  const double mid = sr["midpoint"].get<double>();
  EXPECT_LT(support, resistance);
  // A margin of 1 % also keeps the steady price of 2000 between the inner levels: at a midpoint of
  // 2020 the nearest buy is about 1980.39, at 1980 the nearest sell is 2019.60.
  EXPECT_NEAR(mid, 2000, 20);

  // `at` is where the next search begins, so the lines must appear in this order: a match at index
  // 12 moves it to 13. A missing line leaves it in place, and the later ones are still looked for.
  long at = 0;
  for (const std::string& line : {
           std::string("[SR-SCHEDULER] Fetching S/R levels from Dune..."),
           fmt::sprintf("[SR-SCHEDULER] S/R stored: Support $%.2f | Resistance $%.2f | Midpoint $%.2f",
                        support, resistance, mid),
           std::string("[BOT] Recalculating grid with new S/R midpoint..."),
       }) {
    long found = IndexOf(out, line, at);
    EXPECT_GE(found, at) << "missing or out of order: " << line << "\n" << text;
    if (found >= 0) at = found + 1;
  }
  // The stored S/R history was empty, and every level of the old grid was filled.
  auto reasons = Matching(out, "[SR-SCHEDULER] RECALCULATING GRID - Reasons: ");
  ASSERT_EQ(reasons.size(), 1u) << text;
  EXPECT_TRUE(reasons[0].starts_with(
      "[SR-SCHEDULER] RECALCULATING GRID - Reasons: S/R midpoint changed , "))
      << reasons[0];
  EXPECT_TRUE(Contains(reasons[0], "All buy levels filled - opportunity to reset")) << reasons[0];
  EXPECT_TRUE(Contains(reasons[0], "All sell levels filled - opportunity to reset")) << reasons[0];
  EXPECT_TRUE(Contains(text, fmt::sprintf("S/R Analysis (simple, 14d): Support $%.2f | Resistance "
                                          "$%.2f | Midpoint $%.2f",
                                          support, resistance, mid)));
  // The outer levels lie two steps of 2 % from the centre: for a midpoint of 2000, from 1922.34 to
  // 2080.80.
  EXPECT_TRUE(Contains(*rebuilt, fmt::sprintf("from $%.2f to $%.2f, center at $%.2f",
                                             mid / 1.02 / 1.02, mid * 1.02 * 1.02, mid)))
      << *rebuilt;

  auto states = QueryRows(
      "SELECT base_price, grid_levels_json, trades_executed, last_sr_refresh::text AS refreshed "
      "FROM grid_state WHERE is_active",
      "njnt");
  ASSERT_TRUE(states) << states.error().message();
  ASSERT_EQ(states->size(), 1u);
  const json::Value& state = states->front();
  // Exact equality: the grid's centre must be the very number stored as the midpoint, not the
  // rounded one from the log.
  EXPECT_EQ(state["base_price"], mid);
  EXPECT_EQ(state["trades_executed"], 7.0);
  EXPECT_FALSE(state["refreshed"].is_null());
  const json::Value& grid = state["grid_levels_json"];
  ASSERT_EQ(grid.size(), 4u);
  const int steps[4] = {-2, -1, 1, 2};
  for (size_t i = 0; i < 4; ++i) {
    // The tolerance absorbs rounding from multiplying in a different order. Every level of the old
    // grid was filled, so an unfilled one here shows that the levels themselves were replaced, not
    // just the centre.
    EXPECT_NEAR(grid[i]["price"].get<double>(), mid * std::pow(1.02, steps[i]), 1e-9) << i;
    EXPECT_EQ(grid[i]["filled"], false) << i;
  }

  // These requests need the running service, so they come before it is terminated.
  auto latest = ApiGet("/v1/support-resistance/latest");
  auto history = ApiGet("/v1/support-resistance/history?limit=5");
  auto current = ApiGet("/v1/grid/current");
  ASSERT_TRUE(latest && history && current);
  EXPECT_EQ(latest->status, 200) << latest->body;
  EXPECT_EQ(latest->json["support"], support);
  EXPECT_EQ(latest->json["resistance"], resistance);
  EXPECT_EQ(latest->json["midpoint"], mid);
  EXPECT_EQ(latest->json["method"], "simple");
  EXPECT_EQ(latest->json["lookbackDays"], 14);
  ASSERT_TRUE(history->json.is_array()) << history->body;
  // The limit of 5 leaves room for more rows, so a single one shows that the scheduler stored its
  // result once.
  ASSERT_EQ(history->json.size(), 1u);
  EXPECT_EQ(history->json[0]["gridRecalculated"], true);
  EXPECT_EQ(current->json["basePrice"], mid);

  auto status = Terminate(p);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->code, 0) << status->ToString();
  // Read again after the exit, as the earlier copy was taken before any shutdown line was written.
  const auto lines = p.Lines(Output::kStdout);
  const long stopping = IndexOf(lines, "Shutting down gracefully...");
  const long schedulerStopped = IndexOf(lines, "[SR-SCHEDULER] Stopped");
  // Asserted first because a missing line gives a negative index; with `stopping` known to be
  // valid, the next check also fails if the scheduler's line is absent. The scheduler must stop
  // before the bot does.
  ASSERT_GE(stopping, 0);
  EXPECT_GT(schedulerStopped, stopping);
  EXPECT_LT(schedulerStopped, IndexOf(lines, "[BOT] Shutting down gracefully"));
  EXPECT_EQ(p.Text(Output::kStderr), "");
}

}  // namespace
}  // namespace morva::e2e
