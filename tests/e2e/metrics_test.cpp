// The whole service's /metrics: after a scripted trading run it shows what the tables hold, its
// text passes promtool, it follows the API's method and CORS rules, labels never carry a raw
// path, and it keeps answering while the database is down.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "internal/platform/context.h"
#include "internal/platform/http_client.h"
#include "internal/testing/metrics_text.h"
#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;
using testing::MetricSample;

using MetricsTest = ServiceTest;

// One request of any method to the service's API.
Result<http::Response> ApiCall(const std::string& method, const std::string& path) {
  static const http::Client client(http::ClientOptions{.timeout = 5s});
  MORVA_TRY(auto request, http::NewRequest(method, fmt::format("http://127.0.0.1:{}{}", ApiPort(), path)));
  return client.Do(Context::Background(), request);
}

double Sample(const std::string& text, const std::string& series) {
  return MetricSample(text, series).value_or(-1);
}

// The exposition writes 16 significant digits, one short of a double's round trip.
void ExpectShown(const std::string& text, const std::string& series, double stored) {
  EXPECT_NEAR(Sample(text, series), stored, std::abs(stored) * 1e-14) << series;
}

// promtool's verdict on `text`: empty when it accepts it, its complaints otherwise.
std::string PromtoolComplaints(const std::string& text, const std::filesystem::path& dir) {
  const auto file = dir / "metrics.txt";
  std::ofstream(file) << text;
  auto promtool = Process::Start({.path = "/bin/sh",
                                  .args = {"-c", "exec promtool check metrics < " + file.string()},
                                  .env = {{"PATH", "/usr/bin:/bin"}},
                                  .workdir = ""});
  if (!promtool) return promtool.error().message();
  auto status = (*promtool)->Wait(20s);
  if (!status) return "promtool did not finish";
  if (status->code == 0 && status->signal == 0) return "";
  return status->ToString() + ": " + (*promtool)->Text(Output::kStdout) +
         (*promtool)->Text(Output::kStderr);
}

TEST_F(MetricsTest, AfterATradingRunItShowsWhatTheTablesHoldAndPassesPromtool) {
  auto sim = MarketSim::Start({"--script", "2000,2000,1955,2045"});
  ASSERT_TRUE(sim) << sim.error().message();
  auto service = StartService(ServiceEnv(database(), **sim), workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  auto settled = WaitForStatus(p, "Trades: 2", kTradeTimeout);
  ASSERT_TRUE(settled) << p.Text(Output::kStdout) << p.Text(Output::kStderr);

  // Requests that must show under their route patterns, never under the path sent.
  ASSERT_TRUE(ApiGet("/v1/prices/day/2026-01-02"));
  ASSERT_TRUE(ApiGet("/no/such/path-4711"));
  ASSERT_TRUE(ApiCall("OPTIONS", "/v1/secret-4712"));
  ASSERT_TRUE(ApiCall("POST", "/health"));

  // The price keeps being recorded every second: scrape between two equal counts of the rows.
  // A loaded machine may take longer than the pause below to store a price counted already, so
  // the scrape is tried for a few seconds.
  std::string text;
  double recorded = -2;
  for (int attempt = 0; attempt < 30 && Sample(text, "morva_prices_accepted_total") != recorded;
       ++attempt) {
    auto before = QueryRows("SELECT count(*) AS n FROM price_history", "n");
    auto answer = ApiGet("/metrics");
    // A price accepted just before the scrape is in the table by then.
    std::this_thread::sleep_for(100ms);
    auto after = QueryRows("SELECT count(*) AS n FROM price_history", "n");
    ASSERT_TRUE(before && answer && after);
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->content_type, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(answer->allow_origin, "*");
    text = answer->body;
    recorded = (*before)[0]["n"] == (*after)[0]["n"] ? (*before)[0]["n"].get<double>() : -3;
  }
  EXPECT_EQ(Sample(text, "morva_prices_accepted_total"), recorded) << text;

  auto sides = QueryRows(
      "SELECT count(*) FILTER (WHERE side = 'buy') AS buys, "
      "count(*) FILTER (WHERE side = 'sell') AS sells FROM trade_history",
      "nn");
  ASSERT_TRUE(sides) << sides.error().message();
  EXPECT_EQ(Sample(text, R"(morva_trades_total{side="buy"})"), (*sides)[0]["buys"].get<double>());
  EXPECT_EQ(Sample(text, R"(morva_trades_total{side="sell"})"), (*sides)[0]["sells"].get<double>());
  EXPECT_EQ((*sides)[0]["buys"], 1.0);

  // The last price as of the scrape: the next check may have stored another one since.
  ASSERT_GE(recorded, 1) << text;
  auto last = QueryRows(
      fmt::format("SELECT price, extract(epoch FROM timestamp) AS t FROM price_history "
                  "ORDER BY id LIMIT 1 OFFSET {}",
                  static_cast<int64_t>(recorded) - 1),
      "nn");
  ASSERT_TRUE(last && !last->empty());
  ExpectShown(text, "morva_last_price_usd", (*last)[0]["price"].get<double>());
  EXPECT_NEAR(Sample(text, "morva_last_price_timestamp_seconds"), (*last)[0]["t"].get<double>(), 1);

  auto state = QueryRows(
      "SELECT base_price, paper_eth_balance, paper_usdc_balance FROM grid_state WHERE is_active",
      "nnn");
  ASSERT_TRUE(state && state->size() == 1);
  ExpectShown(text, "morva_grid_base_price_usd", (*state)[0]["base_price"].get<double>());
  ExpectShown(text, "morva_paper_balance_eth", (*state)[0]["paper_eth_balance"].get<double>());
  ExpectShown(text, "morva_paper_balance_usdc", (*state)[0]["paper_usdc_balance"].get<double>());
  EXPECT_EQ(Sample(text, R"(morva_grid_filled_levels{side="sell"})"), 1);
  EXPECT_EQ(Sample(text, R"(morva_grid_filled_levels{side="buy"})"), 0);
  EXPECT_EQ(Sample(text, R"(morva_grid_rebuilds_total{reason="startup"})"), 1);
  EXPECT_EQ(Sample(text, "morva_trade_transactions_failed_total"), 0);
  // The first two prices built the grid; the checks of the loop took the other two.
  EXPECT_GE(Sample(text, "morva_price_checks_total"), 2);
  EXPECT_GE(Sample(text, "morva_price_fetch_duration_seconds_count"), recorded);
  // Every status report and trade announcement went to the simulator's webhook.
  EXPECT_GE(Sample(text, R"(morva_webhook_posts_total{outcome="sent"})"), 5);
  EXPECT_EQ(Sample(text, R"(morva_webhook_posts_total{outcome="failed"})"), 0);
  EXPECT_GE(Sample(text, R"(morva_db_pool_connections{state="idle"})"), 1);
  // At least the loop that answered the day's prices above holds an open connection.
  EXPECT_GE(Sample(text, "morva_db_loop_connections"), 1);

  EXPECT_EQ(Sample(text, R"(morva_api_requests_total{code="200",route="/v1/prices/day/{date}"})"), 1);
  EXPECT_EQ(Sample(text, R"(morva_api_requests_total{code="404",route="unmatched"})"), 1);
  EXPECT_EQ(Sample(text, R"(morva_api_requests_total{code="200",route="options"})"), 1);
  EXPECT_EQ(Sample(text, R"(morva_api_requests_total{code="405",route="/health"})"), 1);
  // The paths sent, not their digits alone: a figure in the text may hold the same digits.
  EXPECT_EQ(text.find("path-4711"), std::string::npos);
  EXPECT_EQ(text.find("secret-4712"), std::string::npos);
  EXPECT_EQ(text.find("2026-01-02"), std::string::npos);

  EXPECT_EQ(PromtoolComplaints(text, workdir_.path()), "");

  // The route follows the API's rules: HEAD has the GET's length and no body, other methods 405.
  auto head = ApiCall("HEAD", "/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  auto post = ApiCall("POST", "/metrics");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->headers.Get("Allow").value_or(""), "GET, HEAD");
  auto preflight = ApiCall("OPTIONS", "/metrics");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);
  EXPECT_EQ(preflight->headers.Get("Access-Control-Allow-Methods").value_or(""), "GET, POST, OPTIONS");

  auto exited = Terminate(p);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0) << p.Text(Output::kStderr);
}

TEST_F(MetricsTest, AnswersWhileTheDatabaseIsDownAndShowsThePoolEmpty) {
  auto cluster = testing::PostgresCluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().message();
  ASSERT_TRUE((*cluster)->CreateDatabase("metrics_down"));
  auto sim = MarketSim::Start({"--script", "2000"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["DB_HOST"] = "127.0.0.1";
  env["DB_PORT"] = std::to_string((*cluster)->port());
  env["DB_NAME"] = "metrics_down";
  env["DB_USER"] = "postgres";
  env["DB_PASSWORD"] = (*cluster)->password();
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(p.WaitForLine(Output::kStdout, "All services started successfully", kStartTimeout))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  ASSERT_TRUE(WaitForApi(kStartTimeout));

  ASSERT_TRUE((*cluster)->Stop());
  // The pool notices its connections are gone within its maintenance rounds, the event loops
  // as the server closes theirs; /metrics answers at once all along.
  double connections = -1;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (connections != 0 && std::chrono::steady_clock::now() < deadline) {
    const auto asked = std::chrono::steady_clock::now();
    auto answer = ApiGet("/metrics");
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_EQ(answer->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    connections = Sample(answer->body, R"(morva_db_pool_connections{state="in_use"})") +
                  Sample(answer->body, R"(morva_db_pool_connections{state="idle"})") +
                  Sample(answer->body, "morva_db_loop_connections");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(connections, 0);
  auto health = ApiGet("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->json["services"]["database"], "disconnected");

  auto exited = Terminate(p);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0) << p.Text(Output::kStderr);
}

}  // namespace
}  // namespace morva::e2e
