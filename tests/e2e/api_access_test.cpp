// Whole-service tests of who may read the API and how much one client may hold: with a token
// no data route answers without it, a Host the API does not serve gets 421, /metrics moves to a
// listener of its own; one address that keeps as many connections busy as it can shuts neither
// another address out nor the bot's price checks; a megabyte of path leaves the service running
// with a short log.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/raw_http_client.h"
#include "internal/testing/metrics_text.h"
#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;
using api::testclient::HttpResult;
using api::testclient::RawClient;

using ApiAccessTest = ServiceTest;

// One request on a connection of its own, from `from`; status 0 when no answer came.
HttpResult Ask(int port, const std::string& method, const std::string& target,
               const std::string& headers = "Host: localhost\r\n", const char* from = "127.0.0.1") {
  RawClient c(static_cast<uint16_t>(port), 5s, from);
  if (!c.Send(method + " " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n")) {
    return {};
  }
  return c.ReadResponse(method == "HEAD").value_or(HttpResult{});
}

int64_t PriceRows() {
  auto rows = QueryRows("SELECT count(*) AS n FROM price_history", "n");
  return rows && !rows->empty() ? static_cast<int64_t>((*rows)[0]["n"].get<double>()) : -1;
}

TEST_F(ApiAccessTest, WithATokenNoDataRouteAnswersWithoutItAndAForeignHostGets421) {
  const int kPort = ApiPort();
  auto metricsPort = ClosedLoopbackPort();
  ASSERT_TRUE(metricsPort) << metricsPort.error().message();
  const int kMetricsPort = *metricsPort;
  const std::string token = "e2e-access-token-0123456789abcdef";
  auto sim = MarketSim::Start({"--script", "2000"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["API_TOKEN"] = token;
  env["API_ALLOWED_HOSTS"] = "localhost, 127.0.0.1";
  env["METRICS_PORT"] = std::to_string(kMetricsPort);
  env["METRICS_BIND_ADDRESS"] = "127.0.0.1";
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(p.WaitForLine(Output::kStdout, "All services started", kStartTimeout))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);

  const std::string bearer = "Host: localhost\r\nAuthorization: Bearer " + token + "\r\n";
  const char* routes[] = {"/health",
                          "/v1/prices/today",
                          "/v1/prices/day/2024-01-15",
                          "/v1/prices/days",
                          "/v1/prices/latest",
                          "/v1/trades/today",
                          "/v1/trades/day/2024-01-15",
                          "/v1/trades/all?limit=5",
                          "/v1/trades/stats",
                          "/v1/grid/current",
                          "/v1/support-resistance/latest",
                          "/v1/support-resistance/history",
                          "/v1/wallet",
                          "/v1/wallet/history",
                          "/v1/wallet/history/day/2024-01-15",
                          "/v1/transactions"};
  for (const char* route : routes) {
    SCOPED_TRACE(route);
    for (const char* method : {"GET", "HEAD"}) {
      HttpResult refused = Ask(kPort, method, route);
      EXPECT_EQ(refused.status, 401) << method;
      EXPECT_EQ(refused.headers.Get("www-authenticate").value_or(""), "Bearer");
    }
    HttpResult wrong = Ask(kPort, "GET", route, "Host: localhost\r\nAuthorization: Bearer x" + token + "\r\n");
    EXPECT_EQ(wrong.status, 401);
    HttpResult served = Ask(kPort, "GET", route, bearer);
    // "No S/R data available" is an answer too.
    EXPECT_TRUE(served.status == 200 || served.status == 404) << served.status << " " << served.body;
    // A page whose name was rebound to this machine, even one that had the token.
    EXPECT_EQ(Ask(kPort, "GET", route, "Host: attacker.example\r\nAuthorization: Bearer " + token + "\r\n").status,
              421);
  }
  // What holds no data stays open: the dashboard's page and the preflights.
  EXPECT_EQ(Ask(kPort, "GET", "/").status, 200);
  EXPECT_EQ(Ask(kPort, "OPTIONS", "/v1/wallet").status, 200);
  EXPECT_EQ(Ask(kPort, "OPTIONS", "/v1/wallet", "Host: attacker.example\r\n").status, 421);

  // /metrics moved to its own listener, token and all.
  EXPECT_EQ(Ask(kPort, "GET", "/metrics", bearer).status, 404);
  EXPECT_EQ(Ask(kMetricsPort, "GET", "/metrics").status, 401);
  HttpResult metrics = Ask(kMetricsPort, "GET", "/metrics", bearer);
  EXPECT_EQ(metrics.status, 200);
  EXPECT_TRUE(testing::MetricSample(metrics.body, "morva_http_connections_open")) << metrics.body;

  const std::string out = p.Text(Output::kStdout);
  EXPECT_EQ(out.find(token), std::string::npos) << "the token is a secret";
  EXPECT_NE(out.find("  Token: configured\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[WARN] The API is open"), std::string::npos) << out;
  auto status = Terminate(p);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << p.Text(Output::kStderr);
}

TEST_F(ApiAccessTest, OneAddressFullOfBusyConnectionsShutsNeitherOthersOutNorTheBot) {
  const int kPort = ApiPort();
  // Fewer places than the one address tries to hold; a loopback address may hold 16 of them
  // (and a remote one 8).
  constexpr int kCap = 64;
  constexpr int kPerLoopbackAddress = 16;
  auto sim = MarketSim::Start({"--volatility", "0"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["API_MAX_CONNECTIONS"] = std::to_string(kCap);
  env["API_LOOPBACK_CONNECTIONS"] = std::to_string(kPerLoopbackAddress);
  env["API_MAX_CONNECTIONS_PER_CLIENT"] = "8";
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(WaitForApi(kStartTimeout, kPort)) << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  ASSERT_TRUE(p.WaitForLine(Output::kStdout, "[PAPER] Status:", kTradeTimeout)) << p.Text(Output::kStdout);
  // The defaults: every interface, no token, and the service says so.
  EXPECT_NE(p.Text(Output::kStdout).find("[WARN] The API is open to all interfaces without a token"),
            std::string::npos);

  // 127.0.0.1 tries to hold more places than there are, each connection asking something every
  // second so that none of them ever goes idle; meanwhile 127.0.0.2 asks for its answers.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kCap + 16; ++i) {
    held.push_back(std::make_unique<RawClient>(static_cast<uint16_t>(kPort), 2s, "127.0.0.1"));
  }
  const int64_t rows_before = PriceRows();
  int kept = 0;
  int others_served = 0;
  for (int round = 0; round < 4; ++round) {
    kept = 0;
    for (auto& c : held) {
      if (c->Send("OPTIONS /v1/wallet HTTP/1.1\r\nHost: localhost\r\n\r\n") && c->ReadResponse()) ++kept;
    }
    HttpResult other = Ask(kPort, "GET", "/v1/prices/latest", "Host: localhost\r\n", "127.0.0.2");
    if (other.status == 200) ++others_served;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(kept, kPerLoopbackAddress);
  EXPECT_EQ(others_served, 4);
  // A price check a second went on.
  EXPECT_GE(PriceRows() - rows_before, 3);
  const std::string during = p.Text(Output::kStdout);
  EXPECT_EQ(during.find("Failed to fetch ETH price"), std::string::npos) << during;

  HttpResult metrics = Ask(kPort, "GET", "/metrics", "Host: localhost\r\n", "127.0.0.3");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_GE(testing::MetricSample(metrics.body, "morva_http_connections_client_rejected_total").value_or(0),
            kCap + 16 - kPerLoopbackAddress)
      << metrics.body;
  held.clear();

  // A megabyte of date is refused before anything reads it; one as long as a target may be is
  // refused before the query, with a line of bounded length.
  HttpResult huge = Ask(kPort, "GET", "/v1/prices/day/" + std::string(1 << 20, '9'));
  EXPECT_EQ(huge.status, 414);
  HttpResult longDate = Ask(kPort, "GET", "/v1/prices/day/" + std::string(8000, '9'));
  EXPECT_EQ(longDate.status, 500);
  EXPECT_LT(longDate.body.size(), 200u) << longDate.body;
  ASSERT_TRUE(WaitForApi(5s, kPort));
  ASSERT_TRUE(p.WaitForLine(Output::kStdout, "Error fetching prices for 999", 5s));
  size_t longest = 0;
  for (const std::string& line : p.Lines(Output::kStdout)) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 2048u);

  auto status = Terminate(p);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->ToString();
}

}  // namespace
}  // namespace morva::e2e
