/*
 * Runs the market simulator and the service as child processes for the end-to-end tests and reads
 * back what they did. A test starts the simulator first, since the service's environment is built
 * from the addresses in its start line; it may then change single settings before starting the
 * service. Starting returns without waiting for readiness, so the test next waits for an output
 * line or for the API. Outcomes are then checked through the captured output, the HTTP API and
 * rows of the test database.
 */
#include "tests/e2e/harness.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/context.h"
#include "internal/platform/http_client.h"
#include "internal/testing/wait.h"

namespace morva::e2e {

using namespace std::chrono_literals;

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "morva-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name only after it succeeds. On
  // failure path_ stays empty, which the destructor takes as nothing to remove.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code does not throw when a file cannot be removed, as a destructor
  // must not.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

namespace {

// "NAME=value" out of the simulator's start line.
std::string setting(const std::string& line, std::string_view name) {
  // The blank before the name keeps a longer name that merely ends in this one from matching;
  // padding the line lets a name at its very start match too.
  const std::string key = " " + std::string(name) + "=";
  size_t at = (" " + line).find(key);
  if (at == std::string::npos) return "";
  // For "A=1 B=2" and B the key is found at 4 in the padded line, and 4 + 3 - 1 = 6 is where the 2
  // stands in the unpadded one.
  at += key.size() - 1;  // the leading blank was added
  size_t end = line.find(' ', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Sanitizer settings of the test run reach the children too.
void passSanitizerOptions(Env& env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A variable that is not set is left out rather than passed on as empty.
    if (const char* value = std::getenv(name)) env[name] = value;
  }
}

}  // namespace

Result<std::unique_ptr<MarketSim>> MarketSim::Start(std::vector<std::string> args) {
  args.insert(args.begin(), {"--port", "0"});
  Env env;
  passSanitizerOptions(env);
  MORVA_TRY(auto process,
            Process::Start({.path = MARKET_SIM_BINARY, .args = args, .env = env, .workdir = ""}));
  auto ready = process->WaitForLine(Output::kStdout, "market-sim ready:", kStartTimeout);
  if (!ready) {
    return Fail(Errorf("market-sim did not start: %s%s", process->Text(Output::kStdout),
                       process->Text(Output::kStderr)));
  }
  std::unique_ptr<MarketSim> sim(new MarketSim());
  sim->spot_url_ = setting(*ready, "COINGECKO_API_URL");
  sim->analytics_url_ = setting(*ready, "DUNE_API_URL");
  sim->webhook_url_ = setting(*ready, "WEBHOOK_URL");
  sim->process_ = std::move(process);
  // setting() gives an empty string for a missing name, so a changed start line fails here and not
  // later as a service without a price source.
  if (sim->spot_url_.empty() || sim->analytics_url_.empty() || sim->webhook_url_.empty()) {
    return Fail(Errorf("unexpected start line: %s", *ready));
  }
  return sim;
}

std::vector<std::string> MarketSim::WebhookLines() const {
  return Matching(process_->Lines(Output::kStdout), "[WEBHOOK]");
}

Env ServiceEnv(const testing::TestDatabase& db, const MarketSim& sim) {
  return ServiceEnv(
      DbSettings{db.Host(), std::to_string(db.Port()), db.Name(), db.User(), db.Password()}, sim);
}

Env ServiceEnv(const DbSettings& db, const MarketSim& sim) {
  // The tests' expected figures rest on these values: four levels at 2 % around 2000 are 1922.34,
  // 1960.78, 2040 and 2080.80, and with no slippage a trade is booked at exactly the scripted
  // price. Two instances side by side each need an API_PORT of their own in place of this one.
  Env env{
      {"WALLET_ADDRESS", "0x1234567890abcdef1234567890abcdef12345678"},
      {"API_PORT", std::to_string(ApiPort())},
      {"DB_HOST", db.host},
      {"DB_PORT", db.port},
      {"DB_NAME", db.name},
      {"DB_USER", db.user},
      {"COINGECKO_API_URL", sim.SpotURL()},
      {"WEBHOOK_URL", sim.WebhookURL()},
      {"PRICE_CHECK_INTERVAL_SECONDS", "1"},
      {"POST_TRADE_COOLDOWN_SECONDS", "0"},
      {"STATUS_REPORT_INTERVAL_MINUTES", "0"},
      {"PAPER_SLIPPAGE_PERCENT", "0"},
      {"GRID_LEVELS", "4"},
      {"GRID_SPACING_PERCENT", "2"},
      {"AMOUNT_PER_GRID", "100"},
  };
  if (!db.password.empty()) env["DB_PASSWORD"] = db.password;
  passSanitizerOptions(env);
  return env;
}

Env ChainServiceEnv(const ChainSettings& chain, const PriceFeed& feed) {
  const auto& db = testing::TestDatabase::Get();
  // Prices come from a feed the test sets itself instead of a simulator script. WALLET_ADDRESS,
  // WEBHOOK_URL and the paper slippage are not set here, unlike in ServiceEnv.
  Env env{
      {"ETHEREUM_API_ENDPOINT", chain.rpc_url},
      {"CHAIN_ID", std::to_string(chain.chain_id)},
      {"QUOTE_TOKEN_ADDRESS", chain.token},
      {"WETH_ADDRESS", chain.weth},
      {"UNISWAP_ROUTER_ADDRESS", chain.router},
      {"DB_HOST", db.Host()},
      {"DB_PORT", std::to_string(db.Port())},
      {"DB_NAME", db.Name()},
      {"DB_USER", db.User()},
      {"COINGECKO_API_URL", feed.URL()},
      {"PRICE_CHECK_INTERVAL_SECONDS", "1"},
      {"POST_TRADE_COOLDOWN_SECONDS", "0"},
      {"STATUS_REPORT_INTERVAL_MINUTES", "0"},
      {"GRID_LEVELS", "4"},
      {"GRID_SPACING_PERCENT", "2"},
      {"AMOUNT_PER_GRID", "100"},
      {"API_PORT", std::to_string(ApiPort())},
  };
  if (!db.Password().empty()) env["DB_PASSWORD"] = db.Password();
  passSanitizerOptions(env);
  return env;
}

Result<std::unique_ptr<Process>> StartService(const Env& env, const std::filesystem::path& workdir,
                                              uint64_t open_files) {
  return Process::Start({.path = MORVA_SERVER_BINARY,
                         .args = {},
                         .env = env,
                         .workdir = workdir.string(),
                         .open_files = open_files});
}

Result<std::unique_ptr<Process>> StartService(const Env& env, const std::filesystem::path& workdir,
                                              std::vector<std::string> args) {
  return Process::Start({.path = MORVA_SERVER_BINARY,
                         .args = std::move(args),
                         .env = env,
                         .workdir = workdir.string()});
}

std::optional<ExitStatus> Terminate(Process& process) {
  process.Signal(SIGTERM);
  return process.Wait(kExitTimeout);
}

std::optional<std::string> WaitForStatus(Process& process, std::string_view needle,
                                         std::chrono::milliseconds timeout) {
  return process.WaitForLine(
      Output::kStdout,
      [&](std::string_view l) { return Contains(l, "[PAPER] Status:") && Contains(l, needle); },
      timeout);
}

Result<ApiAnswer> ApiGet(std::string_view path, int port) {
  // One client serves all calls, with a limit of five seconds on each request.
  static const http::Client client(http::ClientOptions{.timeout = 5s});
  MORVA_TRY(auto request, http::NewRequest("GET", fmt::format("http://127.0.0.1:{}{}", port, path)));
  MORVA_TRY(auto response, client.Do(Context::Background(), request));
  ApiAnswer answer;
  answer.status = response.status;
  answer.content_type = response.headers.Get("Content-Type").value_or("");
  answer.allow_origin = response.headers.Get("Access-Control-Allow-Origin").value_or("");
  answer.body = response.body;
  // Only this exact content type is parsed; with a charset added, json would stay unset. A body
  // that claims to be JSON but does not parse fails the whole call, whatever its status.
  if (answer.content_type == "application/json") {
    MORVA_TRY(answer.json, json::Parse(answer.body));
  }
  return answer;
}

bool WaitForApi(std::chrono::milliseconds timeout, int port) {
  return testing::WaitUntil(
      [port] {
        // A refused connection while the service is still starting counts as not ready yet, not as
        // an error.
        auto answer = ApiGet("/health", port);
        return answer && answer->status == 200;
      },
      timeout, 50ms);
}

std::string TradingDayNow() {
  // The trading day starts at 17:00 UTC and bears the date it starts on: 16:59 on 15 January
  // shifts to 23:59 on the 14th, 17:00 to 00:00 on the 15th.
  std::time_t shifted = std::time(nullptr) - 17 * 3600;
  std::tm tm{};
  ::gmtime_r(&shifted, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Each letter of `columns` tells how to read the column at its place: n as a double, b as a bool,
// j as parsed JSON, and any other letter as text. The count is checked per row, so a query without
// rows passes with any letters.
Result<std::vector<json::Value>> QueryRows(const std::string& sql, std::string_view columns) {
  auto pool = testing::TestDatabase::Get().Pool();
  if (!pool) return Fail("no test database");
  MORVA_TRY(auto rows, pool->Query(Context::Background(), sql));
  std::vector<json::Value> out;
  while (rows.Next()) {
    const db::Row& row = rows.row();
    if (row.Columns() != static_cast<int>(columns.size())) {
      return Fail(Errorf("query has %d columns, %d kinds given", row.Columns(), columns.size()));
    }
    json::Value object = json::Value::object();
    for (int i = 0; i < row.Columns(); ++i) {
      const std::string name(row.ColumnName(i));
      // NULL is handled before the kind is looked at, so it becomes a JSON null in a column of any
      // kind.
      if (row.IsNull(i)) {
        object[name] = nullptr;
        continue;
      }
      switch (columns[static_cast<size_t>(i)]) {
        case 'n': {
          MORVA_TRY(double v, row.Float(i));
          object[name] = v;
          break;
        }
        case 'b': {
          MORVA_TRY(bool v, row.Bool(i));
          object[name] = v;
          break;
        }
        case 'j': {
          MORVA_TRY(std::string text, row.Text(i));
          MORVA_TRY(object[name], json::Parse(text));
          break;
        }
        default: {
          MORVA_TRY(std::string text, row.Text(i));
          object[name] = text;
        }
      }
    }
    out.push_back(std::move(object));
  }
  return out;
}

bool SameJSON(const json::Value& a, const json::Value& b) {
  // Parsing both again into nlohmann::json, which sorts object keys, makes key order irrelevant;
  // the order of array elements still counts.
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

std::vector<std::string> Matching(const std::vector<std::string>& lines, std::string_view needle) {
  std::vector<std::string> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
               [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  return out;
}

// Compares whole lines, where Matching looks for a part. The index counts from the start of
// `lines`, not from `from`, so a search for the next line goes on at the result + 1; a `from`
// equal to the size is allowed and finds nothing.
long IndexOf(const std::vector<std::string>& lines, const std::string& line, long from) {
  if (from < 0 || static_cast<size_t>(from) > lines.size()) return -1;
  auto it = std::find(lines.begin() + from, lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

PriceFeed::PriceFeed() {
  server_.HandleFunc("/api/v3/simple/price", [this](const testing::RecordedRequest&) {
    // The price is read at each request, so a new one shows in the next answer; 1955.5 gives
    // {"ethereum":{"usd":1955.5}}. The doubled braces are fmt's escape for single ones.
    return testing::FakeResponse::Json(
        200, fmt::format(R"({{"ethereum":{{"usd":{}}}}})", price_.load()));
  });
}

}  // namespace morva::e2e
