// What the whole-service tests share: the market simulator as a child process, the service's
// environment pointed at it and at the test database, a temporary working directory (so no .env
// is ever picked up), calls to the REST API on the test process's own port (ApiPort) and reads of
// the service's tables.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/testing/fake_http_server.h"
#include "internal/testing/postgres.h"
#include "tests/e2e/process.h"

namespace morva::e2e {

using Env = std::map<std::string, std::string>;

// Bounds on waits that normally end within a second or two; generous for sanitizer builds and
// a loaded machine, yet each test stays well under a minute.
inline constexpr std::chrono::seconds kStartTimeout{20};
inline constexpr std::chrono::seconds kTradeTimeout{25};
inline constexpr std::chrono::seconds kExitTimeout{20};

// A directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A test on the test database with a working directory of its own for the service.
class ServiceTest : public testing::PgTest {
 protected:
  TempDir workdir_;
};

// tools/market-sim on a free loopback port, ready to serve once Start has returned.
class MarketSim {
 public:
  static Result<std::unique_ptr<MarketSim>> Start(std::vector<std::string> args);

  // The three service settings that point the service at this simulator.
  const std::string& SpotURL() const { return spot_url_; }
  const std::string& AnalyticsURL() const { return analytics_url_; }
  const std::string& WebhookURL() const { return webhook_url_; }

  // The chat messages the simulator has received so far, as it printed them.
  std::vector<std::string> WebhookLines() const;
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
  std::string spot_url_;
  std::string analytics_url_;
  std::string webhook_url_;
};

// The settings every run shares: the test process's API port, the test database, the simulator
// as spot-price service and webhook, paper trading with no slippage (so amounts are exact), a price check every second, no
// cooldown and a status report at every tick. No analytics key: callers add one when they want
// the S/R services.
Env ServiceEnv(const testing::TestDatabase& db, const MarketSim& sim);

// The same settings for a database given by its parts, e.g. a cluster the test runs itself (host
// and port may be comma-separated lists); an empty password is left out.
struct DbSettings {
  std::string host, port, name, user, password;
};
Env ServiceEnv(const DbSettings& db, const MarketSim& sim);

// The service binary in `workdir` with exactly `env` (and an open-file limit of `open_files`
// when not 0).
Result<std::unique_ptr<Process>> StartService(const Env& env, const std::filesystem::path& workdir,
                                              uint64_t open_files = 0);
// The same with command-line arguments.
Result<std::unique_ptr<Process>> StartService(const Env& env, const std::filesystem::path& workdir,
                                              std::vector<std::string> args);

// SIGTERM, then the exit status; nullopt when the process outlives kExitTimeout.
std::optional<ExitStatus> Terminate(Process& process);

// Waits for a "[PAPER] Status:" line of standard output that contains `needle` (e.g. "Trades: 2")
// and returns it.
std::optional<std::string> WaitForStatus(Process& process, std::string_view needle,
                                         std::chrono::milliseconds timeout);

// One answer of the REST API.
struct ApiAnswer {
  int status = 0;
  std::string content_type;
  std::string allow_origin;
  std::string body;
  json::Value json;  // null unless the body is JSON
};

// GET http://127.0.0.1:<port> + path.
Result<ApiAnswer> ApiGet(std::string_view path, int port = ApiPort());

// Polls /health until it answers 200.
bool WaitForApi(std::chrono::milliseconds timeout, int port = ApiPort());

// The trading day that begins at 17:00 UTC, for the current time.
std::string TradingDayNow();

// Rows of a query as JSON objects keyed by column name (numbers as numbers, booleans as
// booleans, jsonb columns as JSON values, everything else as text, NULL as null). `columns`
// gives each selected column's kind: 'n' number, 'b' boolean, 'j' JSON, 't' text.
Result<std::vector<json::Value>> QueryRows(const std::string& sql, std::string_view columns);

// Same JSON value, whatever the member order (jsonb keeps its own order of object keys).
bool SameJSON(const json::Value& a, const json::Value& b);

// The spot price the service reads (its COINGECKO_API_URL), as the test sets it.
class PriceFeed {
 public:
  PriceFeed();
  void Set(double usd) { price_.store(usd); }
  std::string URL() const { return server_.URL(); }

 private:
  testing::FakeHttpServer server_;
  std::atomic<double> price_{2000};
};

// A local chain's node and contracts (a testing::ChainNode's), as a service's settings name them.
struct ChainSettings {
  std::string rpc_url;
  uint64_t chain_id = 0;
  std::string token, weth, router;
};
// The settings of a run on such a chain: its node and contracts, the test database, `feed` as
// the spot price, a check every second with no cooldown and a status report at every check, a
// grid of 4 levels 2 % apart with 100 USDC each, and the test process's API port. No wallet and
// paper mode: each run adds its own.
Env ChainServiceEnv(const ChainSettings& chain, const PriceFeed& feed);

// The lines of `lines` that contain `needle`.
std::vector<std::string> Matching(const std::vector<std::string>& lines, std::string_view needle);

// The position of the first line equal to `line` at or after `from`, or -1.
long IndexOf(const std::vector<std::string>& lines, const std::string& line, long from = 0);

}  // namespace morva::e2e
