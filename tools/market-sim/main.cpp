// market-sim: serves the spot price, the analytics queries and the chat webhook from one
// simulated market on loopback, so the trading service runs without the internet or money.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/log.h"
#include "tools/market-sim/analytics_api.h"
#include "tools/market-sim/csv_replay.h"
#include "tools/market-sim/executions.h"
#include "tools/market-sim/flags.h"
#include "tools/market-sim/market.h"
#include "tools/market-sim/random_walk.h"
#include "tools/market-sim/router.h"
#include "tools/market-sim/scripted_path.h"
#include "tools/market-sim/spot_price_api.h"
#include "tools/market-sim/webhook_api.h"

namespace morva::marketsim {
namespace {

Result<std::unique_ptr<PricePath>> buildPath(const SimOptions& o, int64_t now_ms) {
  HistoryOptions history{o.history_days, o.history_volatility};
  if (!o.csv_file.empty()) {
    MORVA_TRY(auto rows, LoadPriceCsv(o.csv_file));
    return std::make_unique<CsvReplayPath>(std::move(rows), o.speed, history, o.seed, now_ms);
  }
  if (!o.script.empty()) {
    return std::make_unique<ScriptedPath>(o.script, history, o.seed, now_ms);
  }
  RandomWalkOptions walk{
      .walk = {.start_price = o.start_price, .drift = o.drift, .volatility = o.volatility},
      .step_ms = std::max<int64_t>(1, static_cast<int64_t>(o.step_interval_seconds * 1000 + 0.5)),
      .seed = o.seed,
      .history = history,
  };
  return std::make_unique<RandomWalkPath>(walk, now_ms);
}

int run(const std::vector<std::string>& args) {
  auto options = ParseFlags(args);
  if (!options) {
    log::Eprintf("market-sim: %s\nrun market-sim --help for the flags\n",
                 options.error().message());
    return 2;
  }
  if (options->help) {
    log::Printf("%s", HelpText());
    return 0;
  }
  // The path fails only on its CSV file: a bad file is a bad argument, like a bad flag.
  auto path = buildPath(*options, SystemNowMs());
  if (!path) {
    log::Eprintf("market-sim: %s\n", path.error().message());
    return 2;
  }

  // Signals go to the waiting main thread only; the server threads inherit this mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Market market(std::move(*path), SystemNowMs);
  Executions executions(options->pending_polls);
  SpotPriceApi spot(market);
  AnalyticsApi analytics(market, executions);
  WebhookApi webhook(std::chrono::milliseconds(
      static_cast<int64_t>(options->webhook_delay_seconds * 1000 + 0.5)));
  Router router(spot, analytics, webhook);
  auto server = httpcore::LoopbackServer::Listen(
      ServeOptions(options->port), [&](const Request& r) { return router.Handle(r); });
  if (!server) {
    log::Eprintf("market-sim: %s\n", server.error().message());
    return 1;
  }
  std::string base = "http://127.0.0.1:" + std::to_string((*server)->Port());
  log::Printf("market-sim ready: COINGECKO_API_URL=%s DUNE_API_URL=%s%s WEBHOOK_URL=%s%s\n", base,
              base, kAnalyticsBasePath, base, kWebhookPath);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  (*server)->Stop();
  log::Printf("market-sim stopped (%s)\n", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}

}  // namespace
}  // namespace morva::marketsim

int main(int argc, char** argv) {
  return morva::marketsim::run(std::vector<std::string>(argv + 1, argv + argc));
}
