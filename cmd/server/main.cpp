// Process entry: builds every service, hands each its collaborators, starts them in a fixed
// order, waits for SIGINT or SIGTERM and stops them in a fixed order. A fatal start-up error
// ends the process at once with status 1; a signal-driven shutdown ends it with status 0.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/api/metrics_server.h"
#include "internal/api/server.h"
#include "internal/bot/service.h"
#include "internal/chain/key_loader.h"
#include "internal/chain/rpc.h"
#include "internal/chain/signer.h"
#include "internal/config/config.h"
#include "internal/db/connection.h"
#include "internal/external/coingecko.h"
#include "internal/external/dune.h"
#include "internal/leader/leadership.h"
#include "internal/live/executor.h"
#include "internal/live/pool_quote.h"
#include "internal/metrics/api_metrics.h"
#include "internal/metrics/metrics.h"
#include "internal/notifications/webhook.h"
#include "internal/platform/allocator.h"
#include "internal/platform/context.h"
#include "internal/platform/http_client.h"
#include "internal/platform/log.h"
#include "internal/platform/private_memory.h"
#include "internal/platform/systemd_notify.h"
#include "internal/repository/chaintx.h"
#include "internal/repository/fence.h"
#include "internal/repository/stores.h"
#include "internal/rules/rebuild.h"
#include "internal/scheduler/sr.h"

namespace {

namespace api = morva::api;
namespace bot = morva::bot;
namespace chain = morva::chain;
namespace config = morva::config;
namespace db = morva::db;
namespace external = morva::external;
namespace leader = morva::leader;
namespace live = morva::live;
namespace log = morva::log;
namespace metrics = morva::metrics;
namespace notifications = morva::notifications;
namespace repository = morva::repository;
namespace scheduler = morva::scheduler;

constexpr auto kAPIShutdownDeadline = std::chrono::seconds(5);

constexpr std::string_view kTitle = "MORVA Grid Trading Bot v2.0";
constexpr std::string_view kEdition = "(C++ edition)";

template <typename... Args>
[[noreturn]] void fatalf(morva::FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
  log::Eprintf<Args...>(format, args...);
  log::ExitNow(1);
}

// The shutdown signals, as one set for blocking and for sigwait.
sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Must run before any thread exists: threads inherit the mask, so afterwards no thread but the
// watcher's sigwait ever takes these signals and their default action (termination) never runs.
void blockShutdownSignals() {
  sigset_t set = shutdownSignals();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    fatalf("block signals: error %d\n", err);
  }
}

// Takes SIGINT and SIGTERM on a thread of its own: the first cancels the process context, the
// later ones are absorbed, so a second Ctrl-C neither aborts nor restarts the shutdown. The
// destructor ends and joins the thread; until then every shutdown signal is swallowed.
class SignalWatcher {
 public:
  explicit SignalWatcher(morva::CancelFunc cancel)
      : thread_([this, cancel = std::move(cancel)] { run(cancel); }) {}
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  ~SignalWatcher() {
    stopping_.store(true);
    // A signal aimed at the watcher thread itself wakes its sigwait; should it be busy with an
    // outside signal, this one stays pending and the next sigwait returns at once.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  void run(const morva::CancelFunc& cancel) {
    const sigset_t set = shutdownSignals();
    bool cancelled = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (stopping_.load()) return;
      if (!cancelled) {
        cancelled = true;
        cancel();
      }
    }
  }

  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// "║" + text at `indent`, padded with spaces to the box's inner width of 38 columns + "║".
std::string boxLine(int indent, std::string_view text) {
  constexpr int kInner = 38;
  std::string inner(static_cast<size_t>(indent), ' ');
  inner += text;
  if (inner.size() < kInner) inner.append(kInner - inner.size(), ' ');
  return "\u2551" + inner + "\u2551\n";
}

void printBanner() {
  std::string rule;
  for (int i = 0; i < 38; ++i) rule += "\u2550";
  log::Write(log::Stream::kOut, "\n\u2554" + rule + "\u2557\n" + boxLine(5, kTitle) +
                                    boxLine(10, kEdition) + "\u255a" + rule + "\u255d\n");
}

// Many hosts start services with a soft open-file limit of 1024 under a far higher hard one; the
// API's connections, the database's and the bot's fetches all draw on it, so the process takes
// what it is allowed. The API caps its connections below whatever limit holds.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::Printf("[WARN] could not raise the open-file limit to %d: %s\n",
                static_cast<long long>(limit.rlim_max), std::strerror(errno));
  }
}

// A notification systemd did not get is worth a line, never the end of the service.
void warnIfFailed(const morva::Status& sent) {
  if (!sent) log::Printf("[WARN] %s\n", sent.error().message());
}

// Plain http to another machine lets anyone on the way read and change what travels: said at
// start, as the address is the operator's to fix.
void warnOfClearText(const config::Config& cfg) {
  if (!cfg.DuneAPIKey.empty() && morva::http::InClearToAnotherHost(cfg.DuneAPIURL)) {
    log::Println("[WARN] DUNE_API_URL is plain http to another machine: the API key and the "
                 "analyses travel readable and changeable; use https");
  }
  if (!cfg.WebhookURL.empty() && morva::http::InClearToAnotherHost(cfg.WebhookURL)) {
    log::Println("[WARN] WEBHOOK_URL is plain http to another machine: every message, balances "
                 "included, travels readable; use https");
  }
}

constexpr std::string_view kUsage =
    "Usage: morva-grid-trader [--rebuild-grid] [--help | --version]\n"
    "\n"
    "The ETH grid trading service: it trades on paper by default, keeps its history in\n"
    "PostgreSQL and serves its REST API and dashboard on port 3001 (API_PORT). It takes every\n"
    "setting from the environment, completed from a .env file in the working directory; the\n"
    "configuration guide lists them. It runs until SIGINT or SIGTERM.\n"
    "\n"
    "  --rebuild-grid  set the stored grid aside and build one from the settings (GRID_LEVELS,\n"
    "                  GRID_SPACING_PERCENT, AMOUNT_PER_GRID) when trading starts; the wallet,\n"
    "                  the counters and the history are kept\n"
    "  --help          print this text and exit\n"
    "  --version       print the version and exit\n";

// --help and --version answer and end the process before anything starts. The service takes its
// settings from the environment only, so any other argument is left alone.
void answerInfoFlags(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      log::Write(log::Stream::kOut, kUsage);
      std::exit(0);
    }
    if (arg == "--version") {
      log::Println("morva-grid-trader " MORVA_VERSION);
      std::exit(0);
    }
  }
}

// A flag rather than a setting: a rebuild is asked for once, and a setting left in .env would
// throw the grid away at every restart.
bool rebuildGridAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--rebuild-grid") return true;
  }
  return false;
}

config::Config loadConfig() {
  auto cfg = config::Load();
  if (!cfg) fatalf("config load error: %s\n", cfg.error().message());
  if (auto valid = cfg->Validate(); !valid) fatalf("%s\n", valid.error().message());
  cfg->Print();
  warnOfClearText(*cfg);
  return std::move(*cfg);
}

// Opens the pool and runs the test query. The DSN carries the password, so only host, port and
// database name are shown.
std::shared_ptr<db::Pool> connectDatabase(const config::Config& cfg) {
  log::Printf("\n[DB] Connecting to %s ...\n", cfg.DBTarget());
  auto pool = db::Connect(cfg.DSN());
  if (!pool) fatalf("[DB] Connection failed: %s\n", pool.error().message());
  if (auto ok = db::TestConnection(**pool); !ok) {
    fatalf("[DB] Test query failed: %s\n", ok.error().message());
  }
  return std::move(*pool);
}

// Serves the REST API on a thread of its own. A serving error other than the normal end after
// Shutdown (a taken port, for instance) ends the process at once.
class APIRunner {
 public:
  APIRunner(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::LoopPool> loops,
            const repository::Stores& stores, std::shared_ptr<metrics::Registry> registry,
            const config::Config& cfg, std::shared_ptr<const bot::LiveStatusBoard> liveStatus)
      : server_(api::NewServer(std::move(pool), std::move(loops), stores, static_cast<int>(cfg.APIPort),
                               options(*registry, cfg), metricsBeside(cfg, registry),
                               {.live = !cfg.PaperTradingEnabled,
                                .chain_id = static_cast<uint64_t>(cfg.ChainID),
                                .wallet = cfg.WalletAddress,
                                .status = statusOf(std::move(liveStatus))})) {
    // The start lines come from this thread, so they stand before everything started after the
    // API; printed by the serving thread, a busy machine could put them after "Shutdown complete".
    server_->Announce();
    if (config::IsEveryInterface(cfg.APIBindAddress) && cfg.APIToken.empty()) {
      log::Printf("[WARN] The API is open to all interfaces without a token: whoever reaches port "
                  "%d reads the wallet, the trades and the grid (set API_BIND_ADDRESS or "
                  "API_TOKEN)\n",
                  cfg.APIPort);
    }
    startMetrics(cfg, registry);
    thread_ = std::thread([this] { serve(); });
    // The server outlives every scrape: only its own /metrics route renders the registry.
    registry->WatchApiConnections([server = server_.get()] { return server->Connections(); });
  }
  APIRunner(const APIRunner&) = delete;
  APIRunner& operator=(const APIRunner&) = delete;

  ~APIRunner() {
    if (thread_.joinable()) thread_.join();
  }

  // Graceful stop with a deadline: requests in progress may finish, then the serving thread ends.
  void shutdown() {
    auto [deadline, release] = morva::Context::WithTimeout(morva::Context::Background(),
                                                           kAPIShutdownDeadline);
    if (metrics_) (void)metrics_->Shutdown(deadline);
    if (auto ok = server_->Shutdown(deadline); !ok) {
      log::Eprintf("[API] Shutdown error: %s\n", ok.error().message());
      // Requests are still running on the server; it must outlive them, so it is left to the
      // end of the process instead of being destroyed under them.
      thread_.detach();
      (void)server_.release();
    }
    release();
    log::Println("[API] Server closed");
  }

 private:
  static std::function<morva::json::Value()> statusOf(std::shared_ptr<const bot::LiveStatusBoard> board) {
    if (!board) return {};
    return [board = std::move(board)] { return board->JSON(); };
  }

  void serve() {
    auto result = server_->Serve();
    if (!result && !result.error().Is(api::kServerClosed)) {
      fatalf("[API] Server error: %s\n", result.error().message());
    }
  }

  // Where the API is, and who may read it: the same for /metrics on a listener of its own.
  static api::HttpServerOptions reach(const config::Config& cfg) {
    api::HttpServerOptions options;
    options.bind_address = cfg.APIBindAddress;
    options.access.token = cfg.APIToken;
    options.access.origins = api::SplitList(cfg.APIAllowedOrigins);
    options.access.hosts = api::SplitList(cfg.APIAllowedHosts);
    options.max_per_client = static_cast<int>(cfg.APIMaxConnectionsPerClient);
    options.loopback_room = static_cast<int>(cfg.APILoopbackConnections);
    return options;
  }

  // /metrics beside the routes, unless it has a port of its own.
  static api::MetricsText metricsBeside(const config::Config& cfg,
                                        const std::shared_ptr<metrics::Registry>& registry) {
    if (cfg.MetricsPort != 0) return {};
    return [registry] { return registry->Text(); };
  }

  void startMetrics(const config::Config& cfg, const std::shared_ptr<metrics::Registry>& registry) {
    if (cfg.MetricsPort == 0) return;
    api::HttpServerOptions options = reach(cfg);
    options.port = static_cast<uint16_t>(cfg.MetricsPort);
    if (!cfg.MetricsBindAddress.empty()) options.bind_address = cfg.MetricsBindAddress;
    metrics_ = std::make_unique<api::MetricsServer>(std::move(options),
                                                    [registry] { return registry->Text(); });
    if (auto started = metrics_->Start(); !started) {
      fatalf("[API] Metrics server error: %s\n", started.error().message());
    }
    log::Printf("[API] Metrics: port %d, path /metrics\n", cfg.MetricsPort);
  }

  // Every answer counted by route and status, and timed; the connections capped as configured.
  static api::HttpServerOptions options(metrics::Registry& registry, const config::Config& cfg) {
    api::HttpServerOptions options = reach(cfg);
    options.max_connections = static_cast<int>(cfg.APIMaxConnections);
    auto requests = std::make_shared<metrics::ApiMetrics>(registry, api::RouteLabels());
    options.observer = [requests](std::string_view route, unsigned status,
                                  std::chrono::nanoseconds took) {
      requests->Observe(route, status, took);
    };
    return options;
  }

  std::unique_ptr<api::Server> server_;
  std::unique_ptr<api::MetricsServer> metrics_;
  std::thread thread_;
};

// The analytics client with the configured method, lookback and cache age. The bot and the
// scheduler each have one, so a forced refresh of the scheduler's never empties the bot's cache.
std::unique_ptr<external::DuneClient> newDuneClient(const config::Config& cfg) {
  external::DuneOptions options;
  options.Method = cfg.SRMethod;
  options.LookbackDays = static_cast<int>(cfg.SRLookbackDays);
  options.RefreshHours = static_cast<int>(cfg.SRRefreshHours);
  return external::NewDuneClient(cfg.DuneAPIKey, options, cfg.DuneAPIURL);
}

// The pool's contracts and the fee bounds, as live trading and pool-priced paper trading both
// read them. A setting that cannot be used ends the process with one line, prefixed by `who`.
struct PoolContracts {
  chain::Address token, weth, router;
  int tokenDecimals = 6;
  chain::U256 maxFeePerGas;
  uint64_t gasLimit = 0;
};

PoolContracts poolContracts(const config::Config& cfg, const char* who) {
  auto refuse = [who](const morva::Error& why) {
    fatalf("[%s] Refusing to start: %s\n", who, why.message());
  };
  auto address = [&](const char* key, const std::string& text) {
    auto a = chain::Address::Parse(text);
    if (!a) refuse(morva::Error::Wrap(key, a.error()));
    return *a;
  };
  PoolContracts p;
  p.token = address("QUOTE_TOKEN_ADDRESS", cfg.QuoteTokenAddress);
  p.weth = address("WETH_ADDRESS", cfg.WETHAddress);
  p.router = address("UNISWAP_ROUTER_ADDRESS", cfg.UniswapRouterAddress);
  if (cfg.QuoteTokenDecimals < 0 || cfg.QuoteTokenDecimals > 77) {
    refuse(morva::Errorf("QUOTE_TOKEN_DECIMALS %d is not between 0 and 77", cfg.QuoteTokenDecimals));
  }
  p.tokenDecimals = static_cast<int>(cfg.QuoteTokenDecimals);
  auto cap = chain::DoubleToUnits(cfg.MaxFeePerGasGwei, 9, chain::Rounding::kDown);
  if (!cap) refuse(morva::Error::Wrap("MAX_FEE_PER_GAS_GWEI", cap.error()));
  p.maxFeePerGas = *cap;
  p.gasLimit = static_cast<uint64_t>(std::max<int64_t>(cfg.GasLimit, 21000));
  return p;
}

// Live trading's start: the key from its one source, the key's address against WALLET_ADDRESS
// and the node's chain against CHAIN_ID. Any mismatch ends the process with one line, before a
// transaction could be signed. None in paper mode, and in live mode without a node, where every
// crossed level is refused.
std::shared_ptr<const live::Chain> liveChain(const config::Config& cfg) {
  if (cfg.PaperTradingEnabled) return nullptr;
  if (cfg.EthereumAPIEndpoint.empty()) {
    log::Println("[LIVE] ETHEREUM_API_ENDPOINT is not set: no swap can be sent, so every crossed "
                 "level is refused (live trading not yet implemented (Phase 9))");
    return nullptr;
  }
  auto refuse = [](const morva::Error& why) {
    fatalf("[LIVE] Refusing to start: %s\n", why.message());
  };
  chain::KeySettings keys;
  keys.private_key = cfg.PrivateKey;
  keys.private_key_file = cfg.PrivateKeyFile;
  keys.keystore_file = cfg.KeystoreFile;
  keys.keystore_password_file = cfg.KeystorePasswordFile;
  if (const char* dir = std::getenv("CREDENTIALS_DIRECTORY")) keys.credentials_directory = dir;
  auto signer = chain::LoadSigner(keys);
  if (!signer) refuse(signer.error());
  if (auto same = chain::CheckWalletAddress(signer->address(), cfg.WalletAddress); !same) {
    refuse(same.error());
  }
  const PoolContracts pool = poolContracts(cfg, "LIVE");
  live::ExecutorSettings s;
  s.ChainID = static_cast<uint64_t>(cfg.ChainID);
  s.Wallet = signer->address();
  s.Token = pool.token;
  s.WETH = pool.weth;
  s.Router = pool.router;
  s.TokenDecimals = pool.tokenDecimals;
  s.SlippagePercent = cfg.MaxSlippagePercent;
  s.GasMultiplier = cfg.GasMultiplier;
  s.GasLimit = pool.gasLimit;
  s.MaxFeePerGas = pool.maxFeePerGas;
  s.Confirmations = static_cast<uint64_t>(cfg.ChainConfirmations);
  if (cfg.RouterAllowanceCap == "unlimited") {
    s.AllowanceCap = live::UnlimitedAllowance();
  } else {
    auto allowance = chain::ParseUnits(cfg.RouterAllowanceCap, s.TokenDecimals);
    if (!allowance) refuse(morva::Error::Wrap("ROUTER_ALLOWANCE_CAP", allowance.error()));
    s.AllowanceCap = *allowance;
  }
  s.ReplaceAfter = std::chrono::seconds(cfg.TxReplaceAfterSeconds);
  auto rpc = std::make_shared<const chain::RpcClient>(cfg.EthereumAPIEndpoint);
  auto live = std::make_shared<live::Chain>(
      live::Chain{s, rpc, std::make_shared<const chain::Signer>(std::move(*signer))});
  auto [ctx, cancel] = morva::Context::WithTimeout(morva::Context::Background(),
                                                   std::chrono::seconds(30));
  auto chainOk = live::CheckChain(ctx, *live);
  cancel();
  if (!chainOk) refuse(chainOk.error());
  log::Printf("[LIVE] Trading as %s on chain %d through %s\n", s.Wallet.ToChecksumHex(),
              cfg.ChainID, rpc->Redacted());
  if (s.AllowanceCap == 0) {
    log::Println("[LIVE] The router's allowance is the wallet owner's to approve "
                 "(ROUTER_ALLOWANCE_CAP is 0)");
  } else if (s.AllowanceCap == live::UnlimitedAllowance()) {
    log::Println("[LIVE] WARNING: ROUTER_ALLOWANCE_CAP is unlimited: the router may be approved "
                 "to spend every quote token the wallet ever holds");
  } else {
    log::Printf("[LIVE] The router is approved for up to %s of the quote token when a buy needs "
                "more (ROUTER_ALLOWANCE_CAP)\n", chain::FormatUnits(s.AllowanceCap, s.TokenDecimals));
  }
  return live;
}

// Pool-priced paper trading (PAPER_PRICE_FROM_POOL): the quoter over the node, once the node is
// CHAIN_ID's and its router quotes the pair. Any problem ends the process with one line rather
// than falling back to simulated figures, which a trial would take for the pool's. None unless
// the setting is on in paper mode (Validate has required the endpoint).
std::shared_ptr<const live::PoolQuoter> paperPool(const config::Config& cfg) {
  if (!cfg.PaperTradingEnabled || !cfg.PaperPriceFromPool) return nullptr;
  auto refuse = [](const morva::Error& why) {
    fatalf("[PAPER] Refusing to start: %s\n", why.message());
  };
  const PoolContracts pool = poolContracts(cfg, "PAPER");
  live::PoolQuoteSettings s;
  auto wallet = chain::Address::Parse(cfg.WalletAddress);
  if (!wallet) refuse(morva::Error::Wrap("WALLET_ADDRESS", wallet.error()));
  s.Wallet = *wallet;
  s.Token = pool.token;
  s.WETH = pool.weth;
  s.Router = pool.router;
  s.TokenDecimals = pool.tokenDecimals;
  s.SlippagePercent = cfg.MaxSlippagePercent;
  s.GasLimit = pool.gasLimit;
  s.MaxFeePerGas = pool.maxFeePerGas;
  auto rpc = std::make_shared<const chain::RpcClient>(cfg.EthereumAPIEndpoint);
  auto quoter = std::make_shared<const live::PoolQuoter>(s, rpc);
  auto [ctx, cancel] = morva::Context::WithTimeout(morva::Context::Background(),
                                                   std::chrono::seconds(30));
  live::Chain node;
  node.settings.ChainID = static_cast<uint64_t>(cfg.ChainID);
  node.rpc = rpc;
  auto ok = live::CheckChain(ctx, node);
  if (ok) ok = quoter->Check(ctx);
  cancel();
  if (!ok) refuse(ok.error());
  log::Printf("[PAPER] Paper trades priced by the pool through router %s on chain %d at %s\n",
              s.Router.ToChecksumHex(), cfg.ChainID, rpc->Redacted());
  return quoter;
}

// What the bot runs on: its settings, its own spot-price and analytics clients, the notifier and
// its figures. The stores are each term's own (Trading::Start).
bot::BotParts botParts(const config::Config& cfg, std::shared_ptr<notifications::Sender> notify,
                       metrics::Registry& registry) {
  bot::BotParts parts;
  parts.cfg = std::make_shared<const config::Config>(cfg);
  parts.coingecko = std::make_shared<external::CoinGeckoClient>(cfg.CoinGeckoAPIURL);
  if (!cfg.DuneAPIKey.empty()) parts.dune = newDuneClient(cfg);
  parts.notify = std::move(notify);
  parts.metrics = std::make_shared<metrics::BotMetrics>(registry);
  return parts;
}

// The S/R refresh scheduler, present with an analytics key, or without one when the grid is to
// follow the price (GRID_FOLLOW_PRICE). It has an analytics client of its own (the bot keeps
// another, with its own cache) and asks the bot service for grid snapshots and rebuilds.
std::unique_ptr<scheduler::SRScheduler> startScheduler(const config::Config& cfg,
                                                       const repository::Stores& stores,
                                                       bot::Service& botService,
                                                       metrics::Registry& registry,
                                                       const morva::Context& ctx) {
  std::unique_ptr<external::DuneClient> dune;
  if (!cfg.DuneAPIKey.empty()) {
    dune = newDuneClient(cfg);
  } else if (cfg.GridFollowPrice) {
    log::Println("[SCHEDULER] No Dune API key configured - the grid follows the price "
                 "(GRID_FOLLOW_PRICE)");
  } else {
    log::Println("[SCHEDULER] Skipped - no Dune API key configured");
    return nullptr;
  }

  scheduler::SRSchedulerConfig schedulerConfig;
  schedulerConfig.CronInterval = std::chrono::seconds(cfg.SRCheckIntervalSeconds);
  schedulerConfig.SRChangeThreshold = morva::rules::kSRChangeThresholdPercent;
  schedulerConfig.GetBotState = botService.Provider();
  schedulerConfig.OnGridRecalculate = [&botService, ctx](const external::SRResult& sr) {
    botService.InitializeGrid(ctx, sr);
  };
  schedulerConfig.OnGridRecentre = [&botService, ctx] { botService.Recentre(ctx); };
  schedulerConfig.Metrics = std::make_shared<metrics::SchedulerMetrics>(registry);
  auto srScheduler = scheduler::NewSRScheduler(std::move(dune), stores.sr, std::move(schedulerConfig));
  srScheduler->Start();
  return srScheduler;
}

// What runs only while this instance leads: the bot, started afresh from the stored state for
// every lead, and the S/R scheduler. Both run under a context that ends with the lead, so a lost
// lead cuts short whatever they are waiting on, and write through stores of the lead's own term,
// so whatever of them outlives the lead is refused by the fence.
class Trading {
 public:
  // `rebuildGrid`: the first bot of this process sets the stored grid aside (--rebuild-grid);
  // later leads take the grid as the instance before them left it.
  Trading(const config::Config& cfg, std::shared_ptr<db::Pool> pool,
          std::shared_ptr<db::LoopPool> loops, bot::BotParts parts, metrics::Registry& registry,
          const morva::Context& processCtx, bool rebuildGrid)
      : cfg_(cfg), pool_(std::move(pool)), loops_(std::move(loops)), parts_(std::move(parts)),
        registry_(registry), processCtx_(processCtx), rebuildGrid_(rebuildGrid) {}
  Trading(const Trading&) = delete;
  Trading& operator=(const Trading&) = delete;

  morva::Status Start(const repository::Term& term) {
    const repository::Stores stores = repository::NewStores(pool_, loops_, term);
    bot::BotParts parts = parts_;
    parts.priceRepo = stores.prices;
    parts.tradeRepo = stores.trades;
    parts.gridRepo = stores.grid;
    if (parts.liveChain) {
      // The swaps' rows are written under the term too.
      parts.chainTxs = std::make_shared<repository::ChainTxRepo>(pool_, term);
      parts.stops = std::make_shared<repository::TradingStopRepo>(pool_, term);
      parts.executor = std::make_shared<live::Executor>(*parts.liveChain, parts.chainTxs);
    }
    parts.rebuildGrid = std::exchange(rebuildGrid_, false);
    auto [ctx, cancel] = morva::Context::WithCancel(processCtx_);
    if (auto started = bot_->Start(ctx, std::move(parts)); !started) {
      cancel();
      return started;
    }
    endTerm_ = std::move(cancel);
    scheduler_ = startScheduler(cfg_, stores, *bot_, registry_, ctx);
    return morva::Ok();
  }

  // Returns once nothing of the lead trades or writes any more.
  void Stop() {
    if (!endTerm_) return;
    endTerm_();
    endTerm_ = nullptr;
    if (scheduler_) scheduler_->Stop();
    scheduler_.reset();
    bot_->Stop();
  }

 private:
  const config::Config& cfg_;
  const std::shared_ptr<db::Pool> pool_;
  const std::shared_ptr<db::LoopPool> loops_;
  const bot::BotParts parts_;
  metrics::Registry& registry_;
  const morva::Context processCtx_;
  bool rebuildGrid_;
  std::unique_ptr<bot::Service> bot_ = bot::NewService();
  std::unique_ptr<scheduler::SRScheduler> scheduler_;
  morva::CancelFunc endTerm_;
};

// The lock connection is the pool's connection string on a session of its own.
leader::Leadership::Options leadershipOptions(const db::Pool& pool) {
  leader::Leadership::Options options;
  options.database = pool.config();
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "unknown host");
  options.host = host;
  options.pid = ::getpid();
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  answerInfoFlags(argc, argv);
  // The environment and the .env file hand the process the database password and the keys from
  // its first instruction on: no core dump, nor another process of the same user, may read them.
  const morva::Status kept = morva::KeepMemoryPrivate();
  morva::KeepFreedMemory();
  const morva::Time processStart = morva::Time::Now();
  blockShutdownSignals();
  raiseOpenFileLimit();
  // libcurl's global set-up is not thread-safe: it runs before any thread exists.
  if (auto ok = morva::http::GlobalInit(); !ok) fatalf("http init: %s\n", ok.error().message());

  printBanner();
  if (!kept) log::Printf("[WARN] secrets may reach a core dump: %s\n", kept.error().message());
  const config::Config cfg = loadConfig();
  std::shared_ptr<db::Pool> pool = connectDatabase(cfg);
  // From here a normal end of the process closes the pool.

  // The API's event loops read through connections of their own; the bot and the scheduler
  // through the pool.
  const auto loops = api::NewLoopPool(*pool, {});
  // Only the instance that leads writes, each lead through stores of its own term (Trading). The
  // API's stores only read: under no term, a write through them would be refused.
  const repository::Stores stores = repository::NewStores(pool, loops, repository::Term());
  auto notify = notifications::NewSender(cfg.WebhookURL, cfg.BotName);

  // Read at each scrape from the parts that keep these figures anyway; never from the database.
  auto registry = std::make_shared<metrics::Registry>(processStart);
  registry->WatchNotifier([notify] { return notify->Stats(); });
  registry->WatchPool([pool] { return pool->GetStats(); });

  auto [ctx, cancel] = morva::Context::WithCancel(morva::Context::Background());
  SignalWatcher signals(cancel);

  // Live, the bot's limits and swaps in flight, for the API's health answer.
  auto liveStatus =
      cfg.PaperTradingEnabled ? nullptr : std::make_shared<bot::LiveStatusBoard>();
  APIRunner apiServer(pool, loops, stores, registry, cfg, liveStatus);
  registry->WatchLoopPool([loops] { return loops->GetStats(); });

  // The bot marks each price check on it; the systemd watchdog reads it.
  auto heartbeat = std::make_shared<morva::Heartbeat>();
  bot::BotParts parts = botParts(cfg, notify, *registry);
  parts.heartbeat = heartbeat;
  parts.liveChain = liveChain(cfg);
  parts.poolQuoter = paperPool(cfg);
  parts.liveStatus = liveStatus;
  Trading trading(cfg, pool, loops, std::move(parts), *registry, ctx, rebuildGridAsked(argc, argv));

  // One instance on a database trades; any other one started beside it stands by.
  leader::Leadership leadership(leadershipOptions(*pool));
  registry->WatchLeader([&leadership] {
    return metrics::LeaderStats{.leading = leadership.Leading(), .epoch = leadership.Epoch()};
  });
  auto first = leadership.TryLead(ctx);
  if (!first) {
    fatalf("[LEADER] Cannot try for the lead: %s (is db/schema.sql applied?)\n",
           first.error().message());
  }
  if (first->leading) {
    if (auto started = trading.Start(first->term); !started) {
      fatalf("[BOT] Start failed: %s\n", started.error().message());
    }
  }
  leadership.Watch(ctx, {.lead = [&trading](const repository::Term& term) {
                           return trading.Start(term);
                         },
                         .lose = [&trading](int64_t, const std::string&) { trading.Stop(); }});

  log::Println("\nAll services started successfully");
  // Under systemd (Type=notify) the unit counts as started from here, and its watchdog hears from
  // the trading loop for as long as the loop makes progress. Started any other way: nothing.
  const morva::systemd::Notifier systemd;
  warnIfFailed(systemd.Ready(
      first->leading ? morva::Sprintf("Trading: a price check every %ds, the API on port %d",
                                      cfg.PriceCheckIntervalSeconds, cfg.APIPort)
                     : morva::Sprintf("Standing by: the API on port %d", cfg.APIPort)));
  const morva::systemd::WatchdogPinger watchdog(systemd, heartbeat);
  ctx.Wait();

  log::Println("\nShutting down gracefully...");
  warnIfFailed(systemd.Stopping("Shutting down"));
  // The lead is kept until trading has stopped, so no other instance trades beside this one's
  // last check; then it is freed at once rather than when the session times out.
  leadership.StopWatching();
  trading.Stop();
  leadership.Stop();
  // A scrape that an API stuck in its shutdown still answers must not read a lead that is gone.
  registry->WatchLeader(nullptr);
  // The bot has sent its last message; what is still queued gets a bounded chance to go out.
  notify->Close(notifications::kDrainDeadline);
  apiServer.shutdown();
  db::Close();
  log::Println("Shutdown complete");
  return 0;
}
