// The process's settings: read once from a lookup (the environment, completed from a `.env` file
// in the working directory), checked, printed at start-up, and read-only afterwards, so any
// thread may read a Config without synchronization once Validate has passed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/lookup.h"
#include "internal/platform/error.h"

namespace morva::config {

// The largest API_MAX_CONNECTIONS accepted.
inline constexpr int64_t kMaxAPIConnections = 1'000'000;
// A shorter API_TOKEN is refused: it could be guessed.
inline constexpr size_t kMinAPITokenLength = 16;

// More grid levels than this are refused: each is kept, stored and scanned on every price check.
inline constexpr int64_t kMaxGridLevels = 1000;

// The longest durations accepted. Each is far beyond any useful setting and far inside what a
// clock's nanoseconds hold once added to the current time; a larger value would overflow into a
// zero or negative period.
inline constexpr int64_t kMaxPriceCheckIntervalSeconds = 86400;
inline constexpr int64_t kMaxStatusReportIntervalMinutes = 365 * 24 * 60;
inline constexpr int64_t kMaxPostTradeCooldownSeconds = 365 * 86400;
inline constexpr int64_t kMaxSRRefreshHours = 365 * 24;
inline constexpr int64_t kMaxSRLookbackDays = 100'000;
inline constexpr int64_t kMaxSRCheckIntervalSeconds = 365 * 86400;

// The gas a paper trade is charged by default, in ETH, and the most it may be set to: far above
// any chain's, far inside what the balances hold without losing their precision.
inline constexpr double kDefaultPaperGasETH = 0.005;
inline constexpr double kMaxPaperGasETH = 1000;

// Member initializers are the built-in defaults; Load falls back to them for every key that is
// unset, empty, unusable or out of its range. Secrets (PrivateKey, DBPassword, DuneAPIKey) have none.
struct Config {
  std::string DuneAPIKey;
  std::string WalletAddress;
  std::string PrivateKey;
  std::string EthereumAPIEndpoint;
  std::string WebhookURL;
  std::string BotName = "MorvaGridTrader";
  // One host and port, or comma-separated lists of them (libpq's rule: as many ports as hosts, or
  // one port for all), so that the service finds the primary of a replicated cluster by itself.
  std::string DBHost = "localhost";
  std::string DBPort = "5432";
  std::string DBName = "morva_grid_trader";
  std::string DBUser;
  std::string DBPassword;
  int64_t ChainID = 1;
  std::string QuoteTokenAddress = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48";
  std::string QuoteTokenSymbol = "USDC";
  int64_t QuoteTokenDecimals = 6;
  // Mainnet's contracts by default; another chain (a test chain) names its own.
  std::string WETHAddress = "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2";
  std::string UniswapRouterAddress = "0x7a250d5630B4cF539739dF2C5dAcb4c659F2488D";
  std::string SRMethod = "simple";
  int64_t SRRefreshHours = 48;
  int64_t SRLookbackDays = 14;
  // Period of the S/R refresh and grid check.
  int64_t SRCheckIntervalSeconds = 3600;
  // Without an analytics key, the grid check still runs and rebuilds the grid around the current
  // price when the price has left it or one side is exhausted. Off: without a key the grid stays
  // where it was built.
  bool GridFollowPrice = false;
  int64_t MaxDailyTrades = 50;
  double MaxPositionSizeUSD = 10000;
  double StopLossPercent = 0;
  double TakeProfitPercent = 0;
  // Live: the ETH a trade must leave in the wallet for the fees of the ones after it.
  double MinETHForGas = 0.01;
  // Live: swaps in a row that failed on the chain (reverted or never mined) before trading
  // pauses until the operator restarts it; 0 never pauses.
  int64_t MaxFailedTradesInRow = 3;
  bool PaperTradingEnabled = true;
  double PaperInitialETH = 1;
  double PaperInitialUSDC = 1000;
  double PaperSlippagePercent = 0.5;
  bool PaperSimulateGas = true;
  // Gas charged for every paper trade, in ETH: the default is mainnet's order of magnitude; a
  // cheaper chain's figure lets paper trading and the backtest try it.
  double PaperGasETH = kDefaultPaperGasETH;
  // Paper trades priced by the pool on ETHEREUM_API_ENDPOINT: the router's quote for each order
  // and the node's gas price instead of the simulated slippage and gas, refused beyond
  // MAX_SLIPPAGE_PERCENT as a live swap would be. Paper mode only; live trades are the pool's.
  bool PaperPriceFromPool = false;
  int64_t GridLevels = 10;
  double GridSpacingPercent = 2;
  double GridBasePrice = 0;
  double AmountPerGrid = 100;
  // What a fill re-arms: "neighbour" (its filled neighbour, with that level's own side) or
  // "classic" (a buy arms the level above as a sell, a sell the level below as a buy).
  std::string GridRearmMode = "neighbour";
  double SlippageTolerance = 1.5;
  double GasMultiplier = 1.2;
  double MinProfitPercent = 0.5;
  int64_t GasLimit = 250000;
  // Live trading: how far a swap may fill from its level's price, in percent (the router's
  // amountInMax of a buy, amountOutMin of a sell); the most a transaction may pay per gas; how
  // many blocks deep a swap must be before it counts as done.
  double MaxSlippagePercent = 0.5;
  double MaxFeePerGasGwei = 200;
  int64_t ChainConfirmations = 2;
  // Live trading: the most the service itself lets the router spend of the quote token, in whole
  // units ("5000", "2500.5"): when a buy needs more than the router's allowance, the service
  // signs approve(router, this). "0" (the default) never approves: the wallet's owner does.
  // "unlimited" approves the most a uint256 holds, only when written so.
  std::string RouterAllowanceCap = "0";
  // Live: a transaction not mined this long after it was sent is sent again with the same
  // nonce and higher fees, up to MaxFeePerGasGwei; 0 never replaces one.
  int64_t TxReplaceAfterSeconds = 120;
  // The key's other sources: a file holding it (a systemd credential), or an encrypted keystore
  // with its password in a file. Only one of PRIVATE_KEY and these may be set.
  std::string PrivateKeyFile;
  std::string KeystoreFile;
  std::string KeystorePasswordFile;
  int64_t PriceCheckIntervalSeconds = 30;
  int64_t StatusReportIntervalMinutes = 60;
  int64_t PostTradeCooldownSeconds = 60;

  // Base addresses of the outside services, so tests and local runs can point them at fakes.
  std::string CoinGeckoAPIURL = "https://api.coingecko.com";
  std::string DuneAPIURL = "https://api.dune.com/api/v1";
  // libpq sslmode of the database connection.
  std::string DBSSLMode = "disable";
  // Open REST API connections at most. The server takes fewer when the process's open-file
  // limit would leave too little room for its own connections and fetches.
  int64_t APIMaxConnections = 512;
  // The REST API's port. 3001 is what the front end expects; another one lets a second instance
  // (a standby, or the new version of a blue/green deploy) share the machine.
  int64_t APIPort = 3001;
  // Where the REST API listens: an IP address ("127.0.0.1", "::1"); empty for every interface.
  std::string APIBindAddress;
  // When set, every route that serves data (/health and /metrics too) asks for
  // "Authorization: Bearer <token>"; the dashboard's files and preflights do not. A secret.
  std::string APIToken;
  // "*" or a comma-separated list of the origins whose pages may read the answers.
  std::string APIAllowedOrigins = "*";
  // Empty for any; else a comma-separated list of the host names the API answers to (a request
  // with another Host, such as a page that rebound its name to this address, gets 421).
  std::string APIAllowedHosts;
  // Connections one remote client address (an IPv6 /64) may hold, and the places kept for
  // loopback clients, each loopback address holding at most that many.
  int64_t APIMaxConnectionsPerClient = 32;
  int64_t APILoopbackConnections = 64;
  // /metrics on a listener of its own, on this port and address (empty: API_BIND_ADDRESS); 0
  // serves it on the API's port.
  int64_t MetricsPort = 0;
  std::string MetricsBindAddress;

  // Ok when the record is usable; otherwise one error listing every problem, one per line.
  // Prints a warning line to standard output when no analytics key is set.
  Status Validate() const;
  // Ok when DB_HOST and DB_PORT name servers libpq can take (part of Validate).
  Status CheckDatabaseTarget() const;
  // Writes the start-up configuration block to standard output. Never shows a secret.
  void Print() const;
  // The PostgreSQL connection URL, every host in it, asking for the server that takes writes
  // (target_session_attrs=read-write): after a failover of the database every new connection
  // finds the new primary. Holds the password: never log it.
  std::string DSN() const;
  // "host:port/name" for each host, comma-separated: where the service connects, without secrets.
  std::string DBTarget() const;
};

// A value Load could not use: the key, the text given, why, and the value used instead.
struct Problem {
  std::string key;
  std::string given;
  std::string why;  // "GRID_LEVELS must be an integer"
  std::string used;
};

// The record built from `settings`, and every value that could not be used as given.
struct Loaded {
  Config config;
  std::vector<Problem> problems;
};
Loaded Read(const Lookup& settings);

enum class Mode {
  // The service's: a value that cannot be used gives its default (a word other than true/1/yes
  // gives false) and one [WARN] line on standard output naming the key, the value and the value
  // used instead.
  kWarn,
  // The backtest's: a value that cannot be used is an error naming the key, the value and why,
  // since a replay that quietly ran other settings misleads.
  kStrict,
};
Result<Config> Load(const Lookup& settings, Mode mode);
// The service's settings (ProcessSettings), warning of each value that cannot be used.
Result<Config> Load();

// Readers of one setting. Unset or empty gives `fallback`; so does a value that does not parse
// (envStr returns any other value unchanged, envBool gives false for any word but true/1/yes).
std::string envStr(const Lookup& settings, std::string_view key, std::string fallback);
int64_t envInt(const Lookup& settings, std::string_view key, int64_t fallback);
double envFloat(const Lookup& settings, std::string_view key, double fallback);
bool envBool(const Lookup& settings, std::string_view key, bool fallback);

// Why `ports` is not one port (1 to 65535) or a comma-separated list of them; none when it is.
std::optional<std::string> PortListProblem(std::string_view ports);

// True for a bind address that listens on every interface: empty, "0.0.0.0" or "::".
bool IsEveryInterface(std::string_view address);

// The first 10 characters of an address, or all of it when shorter.
std::string truncAddr(std::string_view address);
std::string boolLabel(bool condition, std::string ifTrue, std::string ifFalse);

}  // namespace morva::config
