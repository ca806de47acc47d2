// A real Prometheus server scrapes the whole service every second during a scripted trading run,
// sending the API's token as the deployment's scrape configuration does, and the trades come
// back through Prometheus' own query API.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "internal/platform/context.h"
#include "internal/platform/http_client.h"
#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kPrometheusTimeout = 45s;
constexpr const char* kToken = "prometheus-test-token-0123456789";

class PrometheusTest : public testing::PgTest {
 protected:
  TempDir workdir_;
  TempDir prometheusDir_;
};

// /usr/bin/prometheus on a free loopback port with a throwaway data directory, scraping the API
// every second with the token read from a file, as deploy/prometheus/prometheus.yml does. The
// Process kills it should the test end early.
Result<std::unique_ptr<Process>> StartPrometheus(const std::filesystem::path& dir, int port) {
  std::ofstream(dir / "api-token") << kToken << "\n";
  std::ofstream(dir / "prometheus.yml")
      << "global:\n"
         "  scrape_interval: 1s\n"
         "  scrape_timeout: 1s\n"
         "  evaluation_interval: 1s\n"
         "scrape_configs:\n"
         "  - job_name: morva\n"
         "    authorization:\n"
         "      credentials_file: "
      << (dir / "api-token").string()
      << "\n"
         "    static_configs:\n"
         "      - targets: ['127.0.0.1:"
      << ApiPort() << "']\n";
  return Process::Start({.path = "/usr/bin/prometheus",
                         .args = {"--config.file=" + (dir / "prometheus.yml").string(),
                                  "--storage.tsdb.path=" + (dir / "data").string(),
                                  fmt::format("--web.listen-address=127.0.0.1:{}", port),
                                  "--log.level=warn"},
                         .env = {},
                         .workdir = dir.string()});
}

// The value of each `side` series of morva_trades_total, as Prometheus answers the instant query.
Result<std::map<std::string, double>> QueryTrades(int port) {
  static const http::Client client(http::ClientOptions{.timeout = 5s});
  MORVA_TRY(auto request,
            http::NewRequest("GET", fmt::format("http://127.0.0.1:{}/api/v1/query?query="
                                                "morva_trades_total",
                                                port)));
  MORVA_TRY(auto response, client.Do(Context::Background(), request));
  if (response.status != 200) return Fail(Errorf("query: status %d: %s", response.status, response.body));
  MORVA_TRY(auto answer, json::Parse(response.body));
  std::map<std::string, double> out;
  if (answer["status"] != "success") return Fail(Errorf("query: %s", response.body));
  for (const auto& series : answer["data"]["result"]) {
    if (series["metric"]["job"] != "morva") continue;
    out[series["metric"]["side"].get<std::string>()] =
        std::stod(series["value"][1].get<std::string>());
  }
  return out;
}

TEST_F(PrometheusTest, ReadsTheTradesBackThroughItsQueryApi) {
  auto sim = MarketSim::Start({"--script", "2000,2000,1955,2045"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["API_TOKEN"] = kToken;
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;

  auto port = ClosedLoopbackPort();
  ASSERT_TRUE(port) << port.error().message();
  auto prometheus = StartPrometheus(prometheusDir_.path(), *port);
  ASSERT_TRUE(prometheus) << prometheus.error().message();

  // Both trades, scraped after they happened, read back from Prometheus' storage.
  std::map<std::string, double> trades;
  std::string lastError;
  const auto deadline = std::chrono::steady_clock::now() + kPrometheusTimeout;
  while (std::chrono::steady_clock::now() < deadline && !(trades["buy"] == 1 && trades["sell"] == 1)) {
    std::this_thread::sleep_for(500ms);
    auto answer = QueryTrades(*port);
    if (answer) {
      trades = *answer;
    } else {
      lastError = answer.error().message();
    }
  }
  EXPECT_EQ(trades["buy"], 1) << lastError << "\n" << (*prometheus)->Text(Output::kStderr);
  EXPECT_EQ(trades["sell"], 1);
  auto rows = QueryRows("SELECT count(*) AS n FROM trade_history", "n");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0]["n"], 2.0);

  (*prometheus)->Signal(SIGTERM);
  EXPECT_TRUE((*prometheus)->Wait(20s));
  auto exited = Terminate(p);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0) << p.Text(Output::kStderr);
}

}  // namespace
}  // namespace morva::e2e
