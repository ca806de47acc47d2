/*
 * Checks the metrics by what a scrape would show: each test records events through typed handles,
 * or changes a struct behind a callback, then renders the registry to text and looks up samples in
 * it. Each test builds a registry of its own, so counts start at zero and can be compared exactly.
 * The registry is declared ahead of the handles built over it, and so outlives them. A rendered
 * text is a snapshot, so a test that changes figures afterwards must render again to see them.
 */
#include "internal/metrics/metrics.h"
#include "internal/metrics/api_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/testing/metrics_text.h"

namespace morva::metrics {
namespace {

using namespace std::chrono_literals;

// -1 for a missing sample, so the comparisons below show it.
double Sample(const std::string& text, const std::string& series) {
  // The marker works because no test expects a sample of exactly -1; the one negative expectation
  // is -12.5.
  return testing::MetricSample(text, series).value_or(-1);
}

// The search resumes one character after each hit, so overlapping matches would count too. Callers
// end a sample's name with "{" to leave out the HELP and TYPE lines, where a space follows the
// name.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Four threads of 250 calls hit the same route and code at once, so a lost update would leave the
// count below 1000.
TEST(MetricsTest, ApiRequestsMakeOneSeriesPerRouteAndCode) {
  Registry registry;
  ApiMetrics api(registry, {"/v1/prices/day/{date}", "unmatched"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&api] {
      for (int i = 0; i < 250; ++i) api.Observe("/v1/prices/day/{date}", 200, 2ms);
    });
  }
  // Joining before the rendering makes the total exact, and keeps `api`, captured by reference,
  // from being used after its end.
  for (auto& t : threads) t.join();
  api.Observe("/v1/prices/day/{date}", 400, 1ms);
  api.Observe("unmatched", 404, 10us);

  const std::string text = registry.Text();
  EXPECT_EQ(Sample(text, R"(morva_api_requests_total{code="200",route="/v1/prices/day/{date}"})"), 1000)
      << text;
  EXPECT_EQ(Sample(text, R"(morva_api_requests_total{code="400",route="/v1/prices/day/{date}"})"), 1);
  EXPECT_EQ(Sample(text, R"(morva_api_requests_total{code="404",route="unmatched"})"), 1);
  // Two routes and three codes could make six series; just the three observed pairs appear.
  EXPECT_EQ(Count(text, "morva_api_requests_total{"), 3);
  // The duration histogram has no code label, so the 1000 answers with 200 and the one with 400
  // land together: 1001.
  EXPECT_EQ(Sample(text, R"(morva_api_request_duration_seconds_count{route="/v1/prices/day/{date}"})"), 1001);
  // A tolerance, because adding 0.002 a thousand times in binary floating point gathers rounding
  // errors.
  EXPECT_NEAR(Sample(text, R"(morva_api_request_duration_seconds_sum{route="/v1/prices/day/{date}"})"),
              1000 * 0.002 + 0.001, 1e-9);
  // 2 ms falls in the 2.5 ms bucket, not in the 1 ms one.
  EXPECT_EQ(Sample(text, R"(morva_api_request_duration_seconds_bucket{route="/v1/prices/day/{date}",le="0.001"})"), 1);
  // Buckets are cumulative and their bounds inclusive: the 1 ms request counts at le="0.001" and
  // again here, 1 + 1000.
  EXPECT_EQ(Sample(text, R"(morva_api_request_duration_seconds_bucket{route="/v1/prices/day/{date}",le="0.0025"})"), 1001);
}

TEST(MetricsTest, WatchedFiguresAreReadAtEachRendering) {
  // Half a second past a whole one, so a start time cut to whole seconds would fail; .5 is exact
  // in a double, which allows plain equality.
  Registry registry(Time::FromUnixNanos(1'700'000'000'500'000'000));
  notifications::SenderStats stats{.sent = 5, .failed = 2, .dropped = 1, .queued = 3};
  db::Pool::Stats pool{.open = 3, .idle = 2, .in_use = 1};
  // The callbacks capture the local structs by reference, so the later assignments reach the
  // registry without another call to it.
  registry.WatchNotifier([&stats] { return stats; });
  registry.WatchPool([&pool] { return pool; });
  db::LoopPool::Stats loops{.connected = 4};
  registry.WatchLoopPool([&loops] { return loops; });
  api::ConnectionStats connections{.open = 7,
                                 .max = 64,
                                 .rejected = 12,
                                 .client_rejected = 9,
                                 .ended_by_age = 3,
                                 .ended_by_requests = 2};
  registry.WatchApiConnections([&connections] { return connections; });

  std::string text = registry.Text();
  EXPECT_EQ(Sample(text, "morva_process_start_time_seconds"), 1'700'000'000.5) << text;
  EXPECT_EQ(Sample(text, R"(morva_webhook_posts_total{outcome="sent"})"), 5);
  EXPECT_EQ(Sample(text, R"(morva_webhook_posts_total{outcome="failed"})"), 2);
  EXPECT_EQ(Sample(text, R"(morva_webhook_posts_total{outcome="dropped"})"), 1);
  EXPECT_EQ(Sample(text, "morva_notification_queue_length"), 3);
  EXPECT_EQ(Sample(text, R"(morva_db_pool_connections{state="in_use"})"), 1);
  EXPECT_EQ(Sample(text, R"(morva_db_pool_connections{state="idle"})"), 2);
  EXPECT_EQ(Sample(text, "morva_db_loop_connections"), 4);
  EXPECT_EQ(Sample(text, "morva_http_connections_open"), 7);
  EXPECT_EQ(Sample(text, "morva_http_connections_max"), 64);
  EXPECT_EQ(Sample(text, "morva_http_connections_rejected_total"), 12);
  EXPECT_EQ(Sample(text, "morva_http_connections_client_rejected_total"), 9);
  EXPECT_EQ(Sample(text, R"(morva_http_connections_ended_total{reason="age"})"), 3);
  EXPECT_EQ(Sample(text, R"(morva_http_connections_ended_total{reason="requests"})"), 2);
  // Figures read through callbacks must still be declared as counters where they only grow, since
  // the type tells a scraper how to treat them.
  EXPECT_NE(text.find("# TYPE morva_webhook_posts_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE morva_http_connections_rejected_total counter\n"), std::string::npos);

  // Two figures grow and others fall to zero. An idle count of 0 must be rendered as 0: a kept
  // value would read 2, a vanished series -1.
  stats.sent = 6;
  pool = {.open = 0, .idle = 0, .in_use = 0};
  loops.connected = 0;
  connections.rejected = 13;
  text = registry.Text();
  EXPECT_EQ(Sample(text, R"(morva_webhook_posts_total{outcome="sent"})"), 6);
  EXPECT_EQ(Sample(text, R"(morva_db_pool_connections{state="idle"})"), 0);
  EXPECT_EQ(Sample(text, "morva_db_loop_connections"), 0);
  EXPECT_EQ(Sample(text, "morva_http_connections_rejected_total"), 13);
}

// Both handle sets register the same family on one registry: the bot counts "startup" in it, the
// scheduler its own reasons.
TEST(MetricsTest, BotAndSchedulerShareTheRebuildFamilyAndShowEveryReasonFromTheStart) {
  Registry registry;
  BotMetrics bot(registry);
  SchedulerMetrics scheduler(registry);
  bot.GridBuiltAtStart();
  scheduler.RebuildRequested(RebuildReason::kPriceOutsideGrid);
  scheduler.RebuildRequested(RebuildReason::kPriceOutsideGrid);
  scheduler.Refreshed(false);
  bot.TradeRefused(engine::RefusalReason::kInsufficientETH);
  bot.PriceRejected(PriceRejection::kFetchFailed);
  bot.Traded(engine::Side::kSell);

  const std::string text = registry.Text();
  EXPECT_EQ(Count(text, "# TYPE morva_grid_rebuilds_total counter"), 1) << text;
  EXPECT_EQ(Sample(text, R"(morva_grid_rebuilds_total{reason="startup"})"), 1);
  EXPECT_EQ(Sample(text, R"(morva_grid_rebuilds_total{reason="price_outside_grid"})"), 2);
  // Expecting 0 instead of -1 proves that the series exists before its first event.
  EXPECT_EQ(Sample(text, R"(morva_grid_rebuilds_total{reason="sr_changed"})"), 0);
  EXPECT_EQ(Sample(text, R"(morva_sr_refreshes_total{result="failed"})"), 1);
  EXPECT_EQ(Sample(text, R"(morva_sr_refreshes_total{result="ok"})"), 0);
  EXPECT_EQ(Sample(text, R"(morva_trades_refused_total{reason="insufficient_eth"})"), 1);
  EXPECT_EQ(Sample(text, R"(morva_trades_refused_total{reason="insufficient_usdc"})"), 0);
  // Seven without the pool_quote and pool_slippage series, as PoolPricing is not called here. A
  // further refusal reason shown by default changes this number.
  EXPECT_EQ(Count(text, "morva_trades_refused_total{"), 7);
  EXPECT_EQ(Sample(text, R"(morva_prices_rejected_total{reason="fetch_failed"})"), 1);
  EXPECT_EQ(Sample(text, R"(morva_prices_rejected_total{reason="out_of_range"})"), 0);
  EXPECT_EQ(Sample(text, R"(morva_trades_total{side="sell"})"), 1);
  EXPECT_EQ(Sample(text, R"(morva_trades_total{side="buy"})"), 0);
}

TEST(MetricsTest, ShowSetsTheWalletAndGridGauges) {
  Registry registry;
  BotMetrics bot(registry);
  engine::State state;
  state.BasePrice = 2000;
  state.Holdings = engine::Wallet{};
  state.Holdings->ETHBalance = 1.25;
  state.Holdings->USDCBalance = 900.5;
  engine::Report report;
  report.Grid.FilledBuys = 2;
  report.Grid.FilledSells = 1;
  report.Paper = engine::PaperStats{};
  report.Paper->CurrentValueUSD = 3400;
  report.Paper->UnrealizedPnL = -12.5;
  bot.Show(state, report);
  bot.PriceAccepted(2012.5, Time::FromUnixNanos(1'800'000'000'000'000'000));

  const std::string text = registry.Text();
  EXPECT_EQ(Sample(text, "morva_grid_base_price_usd"), 2000) << text;
  EXPECT_EQ(Sample(text, "morva_paper_balance_eth"), 1.25);
  EXPECT_EQ(Sample(text, "morva_paper_balance_usdc"), 900.5);
  // Taken from the report, not worked out again: 1.25 ETH at the base price of 2000 plus 900.5
  // would give 3400.5.
  EXPECT_EQ(Sample(text, "morva_wallet_value_usd"), 3400);
  EXPECT_EQ(Sample(text, "morva_wallet_pnl_usd"), -12.5);
  EXPECT_EQ(Sample(text, R"(morva_grid_filled_levels{side="buy"})"), 2);
  EXPECT_EQ(Sample(text, R"(morva_grid_filled_levels{side="sell"})"), 1);
  EXPECT_EQ(Sample(text, "morva_last_price_usd"), 2012.5);
  EXPECT_EQ(Sample(text, "morva_last_price_timestamp_seconds"), 1'800'000'000);
  EXPECT_EQ(Sample(text, "morva_prices_accepted_total"), 1);
}

// The chain's figures of live trading: the next nonce and the stored gas spent as they are set,
// each mined transaction's fee, and only a settled one's time to settle.
TEST(MetricsTest, LiveChainFiguresAndTheirHistograms) {
  Registry registry;
  BotMetrics bot(registry);
  std::string text = registry.Text();
  for (const char* series : {"morva_live_next_nonce", "morva_live_gas_spent_eth",
                             "morva_live_fee_eth_count", "morva_live_confirmation_seconds_count"}) {
    EXPECT_EQ(Sample(text, series), 0) << series;  // there from the start, on paper too
  }
  bot.NextNonce(42);
  bot.GasSpent(0.0031);
  bot.TransactionEnded(0.0002, 14.5);         // settled
  bot.TransactionEnded(0.00005, std::nullopt);  // reverted: a fee, no settling
  text = registry.Text();
  EXPECT_EQ(Sample(text, "morva_live_next_nonce"), 42) << text;
  // 0.0031 has no exact binary form, so equality needs the text to carry enough digits to parse
  // back to the same double.
  EXPECT_EQ(Sample(text, "morva_live_gas_spent_eth"), 0.0031);
  EXPECT_EQ(Sample(text, "morva_live_fee_eth_count"), 2);
  EXPECT_DOUBLE_EQ(Sample(text, "morva_live_fee_eth_sum"), 0.00025);
  // The fee of 0.00005 fits under 0.0001; 0.0002 first fits under 0.0003, where the cumulative
  // count becomes 2.
  EXPECT_EQ(Sample(text, R"(morva_live_fee_eth_bucket{le="0.0001"})"), 1);
  EXPECT_EQ(Sample(text, R"(morva_live_fee_eth_bucket{le="0.0003"})"), 2);
  EXPECT_EQ(Sample(text, "morva_live_confirmation_seconds_count"), 1);
  EXPECT_EQ(Sample(text, "morva_live_confirmation_seconds_sum"), 14.5);
  // 14.5 seconds lies above the bound of 10 and within 15; the reverted transaction adds to
  // neither bucket.
  EXPECT_EQ(Sample(text, R"(morva_live_confirmation_seconds_bucket{le="10"})"), 0);
  EXPECT_EQ(Sample(text, R"(morva_live_confirmation_seconds_bucket{le="15"})"), 1);
}

}  // namespace
}  // namespace morva::metrics
