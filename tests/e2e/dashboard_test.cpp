// The dashboard in a real browser (web/tests/dashboard.test.mjs, Playwright driving headless
// chromium) against the whole service: first on an empty database, then on a finished trading run
// on the market simulator's scripted prices, with the service stopped and started again under the
// open page (and a zoomed price chart), and with the database stopped and started again under it
// while the service runs; and trading live on a local chain, a swap held in the mempool and then
// mined. Each run writes a full-page screenshot into the build tree.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "internal/chain/abi.h"
#include "internal/chain/address.h"
#include "internal/testing/chain_node.h"
#include "internal/testing/fake_http_server.h"
#include "internal/testing/postgres.h"
#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;

// Page loads, checks and the outage together; chromium starts in a second or two.
constexpr std::chrono::seconds kBrowserTimeout{90};

class DashboardTest : public testing::PgTest {
 protected:
  // The browser script in `mode`, with its screenshot at `screenshot` under the build tree.
  Result<std::unique_ptr<Process>> StartBrowser(const std::string& mode,
                                                const std::string& screenshot,
                                                const std::string& token = "") {
    Env env{{"MODE", mode},
            {"BASE_URL", fmt::format("http://127.0.0.1:{}", ApiPort())},
            {"NODE_MODULES", MORVA_NODE_MODULES},
            {"SCREENSHOT", std::string(MORVA_SCREENSHOT_DIR) + "/" + screenshot},
            {"HOME", workdir_.path().string()},
            {"TMPDIR", workdir_.path().string()}};
    if (!token.empty()) env["TOKEN"] = token;
    // The browser is found on PATH, or named by CHROMIUM.
    for (const char* name : {"PATH", "CHROMIUM"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    return Process::Start({.path = MORVA_NODE_BINARY,
                           .args = {MORVA_DASHBOARD_SCRIPT},
                           .env = env,
                           .workdir = workdir_.path().string()});
  }

  // Waits for the browser script's end; its output is the failure message, and goes to the test
  // log either way (load time, the count of checks).
  void ExpectBrowserPassed(Process& browser) {
    auto status = browser.Wait(kBrowserTimeout);
    std::cout << browser.Text(Output::kStdout);
    ASSERT_TRUE(status) << "the browser script is still running\n"
                        << browser.Text(Output::kStdout) << browser.Text(Output::kStderr);
    EXPECT_EQ(status->code, 0) << browser.Text(Output::kStdout) << browser.Text(Output::kStderr);
  }

  TempDir workdir_;
};

TEST_F(DashboardTest, EmptyDatabaseShowsTheEmptyStates) {
  // Without a reachable price service no price is ever recorded and no grid is built.
  auto closed = ClosedLoopbackPort();
  ASSERT_TRUE(closed) << closed.error().message();
  auto sim = MarketSim::Start({"--script", "2000"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["COINGECKO_API_URL"] = "http://127.0.0.1:" + std::to_string(*closed);
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  ASSERT_TRUE(WaitForApi(kStartTimeout)) << (*service)->Text(Output::kStdout);

  auto browser = StartBrowser("empty", "dashboard-empty.png");
  ASSERT_TRUE(browser) << browser.error().message();
  ExpectBrowserPassed(**browser);
  EXPECT_TRUE(Terminate(**service));
}

TEST_F(DashboardTest, TradingRunIsDrawnAsTheAPIAnswersAndSurvivesAnOutage) {
  // The trading test's path: a buy at 1955, a sell at 2045.
  auto sim = MarketSim::Start({"--script", "2000,2000,1955,2045"});
  ASSERT_TRUE(sim) << sim.error().message();
  auto service = StartService(ServiceEnv(database(), **sim), workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  ASSERT_TRUE((*service)->WaitForLine(
      Output::kStdout,
      [](std::string_view l) {
        return l.find("[PAPER] Status:") != std::string_view::npos &&
               l.find("Trades: 2") != std::string_view::npos;
      },
      kTradeTimeout))
      << (*service)->Text(Output::kStdout);
  // Without the simulator the service records nothing more, so the page and the test read the
  // same answers.
  (*sim)->process().Signal(SIGTERM);
  ASSERT_TRUE((*sim)->process().Wait(kExitTimeout));

  auto browser = StartBrowser("full", "dashboard.png");
  ASSERT_TRUE(browser) << browser.error().message();
  Process& b = **browser;
  ASSERT_TRUE(b.WaitForLine(Output::kStdout, "outage: ready", kBrowserTimeout))
      << b.Text(Output::kStdout) << b.Text(Output::kStderr);
  auto stopped = Terminate(**service);
  ASSERT_TRUE(stopped && stopped->code == 0) << (*service)->Text(Output::kStdout);
  ASSERT_TRUE(b.WaitForLine(Output::kStdout, "outage: seen", kBrowserTimeout))
      << b.Text(Output::kStdout) << b.Text(Output::kStderr);

  // Back with prices again, so the page has new points to draw under the user's zoom.
  auto sim2 = MarketSim::Start({"--script", "2045"});
  ASSERT_TRUE(sim2) << sim2.error().message();
  auto again = StartService(ServiceEnv(database(), **sim2), workdir_.path());
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(WaitForApi(kStartTimeout)) << (*again)->Text(Output::kStdout);
  b.Signal(SIGUSR2);
  ExpectBrowserPassed(b);
  EXPECT_TRUE(Terminate(**again));
}

TEST_F(DashboardTest, WithATokenThePageAsksForItOnceAndIsDrawnWithIt) {
  const std::string token = "dashboard-test-token-0123456789";
  auto sim = MarketSim::Start({"--script", "2000"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["API_TOKEN"] = token;
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  ASSERT_TRUE((*service)->WaitForLine(Output::kStdout, "[API] Health check", kStartTimeout))
      << (*service)->Text(Output::kStdout);

  auto browser = StartBrowser("token", "dashboard-token.png", token);
  ASSERT_TRUE(browser) << browser.error().message();
  ExpectBrowserPassed(**browser);
  // A secret: never in the service's output.
  EXPECT_EQ((*service)->Text(Output::kStdout).find(token), std::string::npos);
  EXPECT_TRUE(Terminate(**service));
}

TEST_F(DashboardTest, DatabaseDownIsToldApartFromTheAPIDown) {
  // A database of the test's own, so that it can be stopped under the running service.
  auto cluster = testing::PostgresCluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().message();
  ASSERT_TRUE((*cluster)->CreateDatabase("dashboard_down"));
  auto sim = MarketSim::Start({"--script", "2000"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["DB_HOST"] = "127.0.0.1";
  env["DB_PORT"] = std::to_string((*cluster)->port());
  env["DB_NAME"] = "dashboard_down";
  env["DB_USER"] = "postgres";
  env["DB_PASSWORD"] = (*cluster)->password();
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  ASSERT_TRUE(WaitForApi(kStartTimeout)) << (*service)->Text(Output::kStdout);

  auto browser = StartBrowser("dbdown", "dashboard-database.png");
  ASSERT_TRUE(browser) << browser.error().message();
  Process& b = **browser;
  ASSERT_TRUE(b.WaitForLine(Output::kStdout, "database: ready", kBrowserTimeout))
      << b.Text(Output::kStdout) << b.Text(Output::kStderr);
  ASSERT_TRUE((*cluster)->Stop());
  ASSERT_TRUE(b.WaitForLine(Output::kStdout, "database: seen", kBrowserTimeout))
      << b.Text(Output::kStdout) << b.Text(Output::kStderr);
  ASSERT_TRUE((*cluster)->Restart());
  b.Signal(SIGUSR2);
  ExpectBrowserPassed(b);
  auto exited = Terminate(**service);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0) << (*service)->Text(Output::kStdout);
}


TEST_F(DashboardTest, LiveTradingShowsTheModeAndASwapInFlightUntilItSettles) {
  auto started = testing::ChainNode::Start({.eth_price = 2000});
  ASSERT_TRUE(started) << started.error().message();
  testing::ChainNode& node = **started;
  const testing::ChainAccount& wallet = node.accounts()[2];
  // The wallet lets the router spend its tokens, as its owner would before a first buy.
  auto router = chain::Address::Parse(node.router());
  ASSERT_TRUE(router);
  json::Value approve = json::Value::object();
  approve["from"] = wallet.address;
  approve["to"] = node.token();
  approve["data"] = chain::ToHex(chain::abi::EncodeApprove(*router, chain::U256(1'000'000) * 1'000'000));
  ASSERT_TRUE(node.Rpc("eth_sendTransaction", json::Value::array({approve})));

  std::atomic<double> price{2000};
  testing::FakeHttpServer feed;
  feed.HandleFunc("/api/v3/simple/price", [&](const testing::RecordedRequest&) {
    return testing::FakeResponse::Json(200, R"({"ethereum":{"usd":)" + json::FormatNumber(price.load()) + "}}");
  });
  auto sim = MarketSim::Start({"--script", "2000"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  for (const auto& [key, value] : std::initializer_list<std::pair<const char*, std::string>>{
           {"COINGECKO_API_URL", feed.URL()},
           {"WALLET_ADDRESS", wallet.address},
           {"PRIVATE_KEY", wallet.private_key},
           {"PAPER_TRADING_ENABLED", "false"},
           {"ETHEREUM_API_ENDPOINT", node.rpc_url()},
           {"CHAIN_ID", std::to_string(node.chain_id())},
           {"QUOTE_TOKEN_ADDRESS", node.token()},
           {"WETH_ADDRESS", node.weth()},
           {"UNISWAP_ROUTER_ADDRESS", node.router()},
           {"CHAIN_CONFIRMATIONS", "1"},
           {"GRID_LEVELS", "4"},
           {"GRID_SPACING_PERCENT", "2"},
           // The node's test accounts hold far more ETH than the default position allows.
           {"MAX_POSITION_SIZE_USD", "1000000000"},
           // Limits for the page to show beside their figures.
           {"MAX_DAILY_TRADES", "5"},
           {"STOP_LOSS_PERCENT", "10"},
           {"MIN_ETH_FOR_GAS", "0.05"},
           {"DUNE_API_KEY", ""}}) {
    env[key] = value;
  }
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(p.WaitForLine(Output::kStdout, "Grid initialized: 4 levels", kStartTimeout))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);

  auto browser = StartBrowser("live", "dashboard-live.png");
  ASSERT_TRUE(browser) << browser.error().message();
  Process& b = **browser;
  ASSERT_TRUE(b.WaitForLine(Output::kStdout, "live: ready", kBrowserTimeout))
      << b.Text(Output::kStdout) << b.Text(Output::kStderr);
  // The pool and the feed below the first buy level (1960.78); the swap the service signs then
  // waits in the mempool until the test mines it.
  ASSERT_TRUE(node.MovePriceTo(1950)) << node.LogTail();
  ASSERT_TRUE(node.SetAutomine(false));
  price = 1950;
  ASSERT_TRUE(b.WaitForLine(Output::kStdout, "live: in flight", kBrowserTimeout))
      << b.Text(Output::kStdout) << b.Text(Output::kStderr) << p.Text(Output::kStdout);
  ASSERT_TRUE(node.SetAutomine(true));
  ASSERT_TRUE(node.Mine(2));
  ExpectBrowserPassed(b);
  EXPECT_TRUE(Terminate(p));
}

}  // namespace
}  // namespace morva::e2e
