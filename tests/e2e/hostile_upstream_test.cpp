// Whole-service tests: answers and texts from outside that must not steer the service. An
// analysis that is no plausible ETH range is a failed one, a redirect or an answer nested past
// any sense ends a fetch, never the process, and a line feed sent in a request path stays inside
// the log line that quotes it.
#include <gtest/gtest.h>

#include <string>

#include "internal/testing/fake_http_server.h"
#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using morva::testing::FakeHttpServer;
using morva::testing::FakeResponse;

using HostileUpstreamTest = ServiceTest;

// An analytics service whose every query completes at once with `row` as its only result row.
void ScriptAnalytics(FakeHttpServer& server, const std::string& row) {
  server.Handle("/sql/execute", FakeResponse::Json(200, R"({"execution_id":"e2e-exec"})"));
  server.Handle("/execution/e2e-exec/status",
                FakeResponse::Json(200, R"({"state":"QUERY_STATE_COMPLETED"})"));
  server.Handle("/execution/e2e-exec/results",
                FakeResponse::Json(200, R"({"result":{"rows":[)" + row + "]}}"));
}

TEST_F(HostileUpstreamTest, AbsurdAnalysisFallsBackToTheCurrentPrice) {
  // Support $1, resistance $3, midpoint $2 while ETH trades at 2000.
  FakeHttpServer analytics;
  ScriptAnalytics(analytics, R"({"support":1,"resistance":3,"midpoint":2,"avg_price":2})");
  auto sim = MarketSim::Start({"--script", "2000"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["DUNE_API_KEY"] = "e2e-analytics-key";
  env["DUNE_API_URL"] = analytics.URL();
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;

  const std::string reason =
      "invalid S/R range: support 1.00 - resistance 3.00 outside $100 - $100000";
  auto built = p.WaitForLine(Output::kStdout, "Grid initialized: ", kTradeTimeout);
  ASSERT_TRUE(built) << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  EXPECT_TRUE(Contains(*built, "center at $2000.00")) << *built;
  auto scheduled = p.WaitForLine(Output::kStdout, "[SR-SCHEDULER] Initial S/R fetch failed: ",
                                 kTradeTimeout);
  ASSERT_TRUE(scheduled) << p.Text(Output::kStdout);
  EXPECT_EQ(*scheduled, "[SR-SCHEDULER] Initial S/R fetch failed: fetch S/R: " + reason);
  const std::string out = p.Text(Output::kStdout);
  EXPECT_TRUE(Contains(out, "[S/R] Dune fetch failed: " + reason +
                                " \u2014 falling back to current price\n"))
      << out;
  EXPECT_FALSE(Contains(out, "[DUNE] S/R fetched successfully")) << out;
  // The analysis was asked for, and refused: nothing of it is stored or traded on.
  EXPECT_FALSE(analytics.RequestsTo("/execution/e2e-exec/results").empty());
  auto stored = QueryRows("SELECT count(*) FROM support_resistance_history", "n");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ((*stored)[0]["count"], 0.0);
  auto grid = QueryRows("SELECT base_price FROM grid_state WHERE is_active", "n");
  ASSERT_TRUE(grid) << grid.error().message();
  ASSERT_EQ(grid->size(), 1u);
  EXPECT_EQ((*grid)[0]["base_price"], 2000.0);

  auto status = Terminate(p);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->ToString();
}

// A price service that redirects and an analysis nested 100,000 levels deep (200 kB): the
// redirect is an answer like a 500, never followed, the analysis is refused whole, and the
// service runs on and trades once the price service answers.
TEST_F(HostileUpstreamTest, ARedirectingPriceServiceAndADeepAnalysisLeaveTheServiceRunning) {
  FakeHttpServer prices;
  FakeResponse moved = FakeResponse::Text(302, "");
  moved.headers.Add("Location", prices.URL() + "/elsewhere");
  prices.Handle("/api/v3/simple/price", moved);
  prices.Handle("/elsewhere", FakeResponse::Json(200, R"({"ethereum":{"usd":2000}})"));
  FakeHttpServer analytics;
  ScriptAnalytics(analytics, R"({"support":1900,"resistance":2100,"midpoint":2000,"x":)" +
                                 std::string(100'000, '[') + std::string(100'000, ']') + "}");
  auto sim = MarketSim::Start({"--script", "2000"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["COINGECKO_API_URL"] = prices.URL();
  env["DUNE_API_KEY"] = "e2e-analytics-key";
  env["DUNE_API_URL"] = analytics.URL();
  auto port = ClosedLoopbackPort();
  ASSERT_TRUE(port) << port.error().message();
  env["API_PORT"] = std::to_string(*port);
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;

  auto refused = p.WaitForLine(Output::kStdout, "Failed to fetch ETH price: ", kTradeTimeout);
  ASSERT_TRUE(refused) << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  EXPECT_EQ(*refused, "Failed to fetch ETH price: coingecko returned status 302");
  auto deep = p.WaitForLine(Output::kStdout, "[SR-SCHEDULER] Initial S/R fetch failed: ",
                            kTradeTimeout);
  ASSERT_TRUE(deep) << p.Text(Output::kStdout);
  EXPECT_EQ(*deep, "[SR-SCHEDULER] Initial S/R fetch failed: fetch S/R: decode results: JSON "
                   "nested deeper than 64 levels");
  ASSERT_TRUE(WaitForApi(kStartTimeout, *port)) << p.Text(Output::kStdout);
  EXPECT_TRUE(prices.RequestsTo("/elsewhere").empty());
  // No line quotes the deep answer.
  EXPECT_LT(p.Text(Output::kStdout).size() + p.Text(Output::kStderr).size(), 64u * 1024)
      << p.Text(Output::kStdout);

  prices.Handle("/api/v3/simple/price", FakeResponse::Json(200, R"({"ethereum":{"usd":2000}})"));
  auto built = p.WaitForLine(Output::kStdout, "Grid initialized: ", kTradeTimeout);
  ASSERT_TRUE(built) << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  EXPECT_TRUE(Contains(*built, "center at $2000.00")) << *built;
  auto status = Terminate(p);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->ToString();
}

TEST_F(HostileUpstreamTest, LineFeedInARequestPathComesOutEscaped) {
  auto sim = MarketSim::Start({"--script", "2000"});
  ASSERT_TRUE(sim) << sim.error().message();
  auto service = StartService(ServiceEnv(database(), **sim), workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(WaitForApi(kStartTimeout)) << p.Text(Output::kStdout) << p.Text(Output::kStderr);

  const std::string forged = "[PAPER] BUY executed: 1.000000 ETH for 2000.00 USDC";
  auto answer = ApiGet(
      "/v1/prices/day/x%0A%5BPAPER%5D%20BUY%20executed:%201.000000%20ETH%20for%202000.00%20USDC");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 500);
  auto line = p.WaitForLine(Output::kStdout, "Error fetching prices for ", kStartTimeout);
  ASSERT_TRUE(line) << p.Text(Output::kStdout);
  EXPECT_TRUE(line->starts_with("Error fetching prices for x\\n" + forged + ": ")) << *line;

  auto status = Terminate(p);
  ASSERT_TRUE(status);
  for (const std::string& l : p.Lines(Output::kStdout)) EXPECT_FALSE(l.starts_with(forged)) << l;
}

}  // namespace
}  // namespace morva::e2e
