#include "internal/config/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/config/values.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/platform/url.h"

namespace morva::config {
namespace {

// Compares with the ASCII digits directly, so the answer does not depend on the locale, and a
// negative char is simply no digit (std::isdigit would need a cast first).
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An IPv4 or IPv6 address in its usual text form.
bool isIPAddress(const std::string& text) {
  unsigned char out[16];
  return ::inet_pton(AF_INET, text.c_str(), out) == 1 || ::inet_pton(AF_INET6, text.c_str(), out) == 1;
}

// The API's access settings, after the S/R ones: shown only when one of them is set, so that
// the block of a service with the defaults is as it always was. The token is never shown.
std::string apiAccessLines(const Config& c) {
  const Config d;
  if (c.APIBindAddress == d.APIBindAddress && c.APIToken.empty() &&
      c.APIAllowedOrigins == d.APIAllowedOrigins && c.APIAllowedHosts == d.APIAllowedHosts &&
      c.MetricsPort == d.MetricsPort) {
    return "";
  }
  std::string out = std::string(38, '-') + "\n";
  out += "API Access Configuration:\n";
  out += morva::Sprintf("  Bind: %s\n", IsEveryInterface(c.APIBindAddress) ? std::string("all interfaces")
                                                                      : c.APIBindAddress);
  out += morva::Sprintf("  Token: %s\n", boolLabel(!c.APIToken.empty(), "configured", "not set"));
  out += morva::Sprintf("  Allowed Origins: %s\n", c.APIAllowedOrigins);
  out += morva::Sprintf("  Allowed Hosts: %s\n",
                        c.APIAllowedHosts.empty() ? std::string("any") : c.APIAllowedHosts);
  if (c.MetricsPort == 0) {
    out += "  Metrics: on the API port\n";
  } else {
    const std::string& host = c.MetricsBindAddress.empty() ? c.APIBindAddress : c.MetricsBindAddress;
    out += morva::Sprintf("  Metrics: %s port %d\n",
                          IsEveryInterface(host) ? std::string("all interfaces") : host, c.MetricsPort);
  }
  return out;
}

// An IPv6 literal must stand in brackets in a URL, or its colons read as the port separator.
std::string urlHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return PercentEncode(host);
  // Already bracketed by the user; a second pair would break the address.
  if (host.starts_with('[') && host.ends_with(']')) return std::string(host);
  std::string out = "[";
  for (char c : host) {
    if (c == ':') {
      out += c;
    } else {
      // Encoded one character at a time so that the colons stay raw: "fe80::1%eth0" becomes
      // "[fe80::1%25eth0]".
      out += PercentEncode(std::string_view(&c, 1));
    }
  }
  return out + "]";
}

// The comma-separated entries of `list`, each trimmed; an empty list gives one empty entry.
std::vector<std::string_view> splitList(std::string_view list) {
  // The entries are views into the caller's text, which must outlive them. "a, b," gives "a", "b"
  // and an empty entry, which lets the checks notice a stray comma.
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = list.find(',');
    // Without a comma this substr takes the whole remainder, so the last entry is stored before
    // the loop returns.
    out.push_back(Trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

bool isPort(std::string_view text) {
  // Five digits at most keep the sum below 100000, so the int cannot overflow however long the
  // text is. Leading zeros count towards the five: "00080" is port 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return false;
  int port = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535;
}

// The port of each host: the one port given for all of them, or the i-th of a list as long.
// Assumes a DB_PORT that Validate accepted.
std::vector<std::string_view> portsPerHost(size_t hosts, std::string_view portList) {
  std::vector<std::string_view> ports = splitList(portList);
  if (ports.size() == 1) ports.assign(hosts, ports.front());
  return ports;
}

}  // namespace

namespace {

using Member =
    std::variant<std::string Config::*, int64_t Config::*, double Config::*, bool Config::*>;

// A key of the environment, the field it fills and the range of its number. Only a value whose
// use could crash the process, allocate without bound or be cut short on its way is bounded;
// what a zero or negative number means is left to the part that reads it.
struct Key {
  const char* name;
  Member member;
  double min = -kUnbounded;
  double max = kUnbounded;
  bool ports = false;  // a port or a comma-separated list of them
  // The words the text may be, separated by '|' (none: any text).
  const char* oneOf = nullptr;
  bool amount = false;  // a decimal amount (digits, optionally a point and more) or "unlimited"
};

// An amount of a token as a person writes it: "5000", "2500.5"; no sign, exponent or blanks.
bool isAmount(std::string_view text) {
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() || (point != std::string_view::npos && fraction.empty())) return false;
  return std::ranges::all_of(whole, isDigit) && std::ranges::all_of(fraction, isDigit);
}

// Whether `text` is one of the '|'-separated words of `words`.
bool isOneOf(std::string_view text, std::string_view words) {
  while (true) {
    const size_t bar = words.find('|');
    if (words.substr(0, bar) == text) return true;
    if (bar == std::string_view::npos) return false;
    words.remove_prefix(bar + 1);
  }
}

const Key kKeys[] = {
    {"DUNE_API_KEY", &Config::DuneAPIKey},
    {"WALLET_ADDRESS", &Config::WalletAddress},
    {"PRIVATE_KEY", &Config::PrivateKey},
    {"ETHEREUM_API_ENDPOINT", &Config::EthereumAPIEndpoint},
    {"WEBHOOK_URL", &Config::WebhookURL},
    {"BOT_NAME", &Config::BotName},
    {"DB_HOST", &Config::DBHost},
    {"DB_PORT", &Config::DBPort, -kUnbounded, kUnbounded, true},
    {"DB_NAME", &Config::DBName},
    {"DB_USER", &Config::DBUser},
    {"DB_PASSWORD", &Config::DBPassword},
    {"CHAIN_ID", &Config::ChainID},
    {"QUOTE_TOKEN_ADDRESS", &Config::QuoteTokenAddress},
    {"QUOTE_TOKEN_SYMBOL", &Config::QuoteTokenSymbol},
    {"QUOTE_TOKEN_DECIMALS", &Config::QuoteTokenDecimals},
    {"WETH_ADDRESS", &Config::WETHAddress},
    {"UNISWAP_ROUTER_ADDRESS", &Config::UniswapRouterAddress},
    {"SR_METHOD", &Config::SRMethod},
    // Both reach the analytics client as 32-bit counts.
    {"SR_REFRESH_HOURS", &Config::SRRefreshHours, -kUnbounded, kMaxSRRefreshHours},
    {"SR_LOOKBACK_DAYS", &Config::SRLookbackDays, -kUnbounded, kMaxSRLookbackDays},
    {"SR_CHECK_INTERVAL_SECONDS", &Config::SRCheckIntervalSeconds, 1, kMaxSRCheckIntervalSeconds},
    {"GRID_FOLLOW_PRICE", &Config::GridFollowPrice},
    {"MAX_DAILY_TRADES", &Config::MaxDailyTrades},
    {"MAX_POSITION_SIZE_USD", &Config::MaxPositionSizeUSD},
    {"STOP_LOSS_PERCENT", &Config::StopLossPercent},
    {"TAKE_PROFIT_PERCENT", &Config::TakeProfitPercent},
    {"MIN_ETH_FOR_GAS", &Config::MinETHForGas, 0, 1e9},
    {"MAX_FAILED_TRADES_IN_ROW", &Config::MaxFailedTradesInRow, 0, 1'000'000},
    {"PAPER_TRADING_ENABLED", &Config::PaperTradingEnabled},
    {"PAPER_INITIAL_ETH", &Config::PaperInitialETH},
    {"PAPER_INITIAL_USDC", &Config::PaperInitialUSDC},
    {"PAPER_SLIPPAGE_PERCENT", &Config::PaperSlippagePercent},
    {"PAPER_SIMULATE_GAS", &Config::PaperSimulateGas},
    {"PAPER_GAS_ETH", &Config::PaperGasETH, 0, kMaxPaperGasETH},
    {"PAPER_PRICE_FROM_POOL", &Config::PaperPriceFromPool},
    {"GRID_LEVELS", &Config::GridLevels, -kUnbounded, kMaxGridLevels},
    {"GRID_SPACING_PERCENT", &Config::GridSpacingPercent},
    {"GRID_BASE_PRICE", &Config::GridBasePrice},
    {"AMOUNT_PER_GRID", &Config::AmountPerGrid},
    {"GRID_REARM_MODE", &Config::GridRearmMode, -kUnbounded, kUnbounded, false, "neighbour|classic"},
    {"SLIPPAGE_TOLERANCE", &Config::SlippageTolerance},
    {"GAS_MULTIPLIER", &Config::GasMultiplier},
    {"MIN_PROFIT_PERCENT", &Config::MinProfitPercent},
    {"GAS_LIMIT", &Config::GasLimit},
    {"MAX_SLIPPAGE_PERCENT", &Config::MaxSlippagePercent, 0, 99},
    {"MAX_FEE_PER_GAS_GWEI", &Config::MaxFeePerGasGwei, 0, 1e9},
    {"CHAIN_CONFIRMATIONS", &Config::ChainConfirmations, 0, 10000},
    {"ROUTER_ALLOWANCE_CAP", &Config::RouterAllowanceCap, -kUnbounded, kUnbounded, false, nullptr,
     true},
    {"TX_REPLACE_AFTER_SECONDS", &Config::TxReplaceAfterSeconds, 0, 86400},
    {"PRIVATE_KEY_FILE", &Config::PrivateKeyFile},
    {"KEYSTORE_FILE", &Config::KeystoreFile},
    {"KEYSTORE_PASSWORD_FILE", &Config::KeystorePasswordFile},
    {"PRICE_CHECK_INTERVAL_SECONDS", &Config::PriceCheckIntervalSeconds, -kUnbounded,
     kMaxPriceCheckIntervalSeconds},
    {"STATUS_REPORT_INTERVAL_MINUTES", &Config::StatusReportIntervalMinutes, -kUnbounded,
     kMaxStatusReportIntervalMinutes},
    {"POST_TRADE_COOLDOWN_SECONDS", &Config::PostTradeCooldownSeconds, -kUnbounded,
     kMaxPostTradeCooldownSeconds},
    {"COINGECKO_API_URL", &Config::CoinGeckoAPIURL},
    {"DUNE_API_URL", &Config::DuneAPIURL},
    {"DB_SSLMODE", &Config::DBSSLMode},
    {"API_MAX_CONNECTIONS", &Config::APIMaxConnections, 1, kMaxAPIConnections},
    {"API_PORT", &Config::APIPort, 1, 65535},
    {"API_BIND_ADDRESS", &Config::APIBindAddress},
    {"API_TOKEN", &Config::APIToken},
    {"API_ALLOWED_ORIGINS", &Config::APIAllowedOrigins},
    {"API_ALLOWED_HOSTS", &Config::APIAllowedHosts},
    {"API_MAX_CONNECTIONS_PER_CLIENT", &Config::APIMaxConnectionsPerClient, 1, kMaxAPIConnections},
    {"API_LOOPBACK_CONNECTIONS", &Config::APILoopbackConnections, 0, kMaxAPIConnections},
    {"METRICS_PORT", &Config::MetricsPort, 0, 65535},
    {"METRICS_BIND_ADDRESS", &Config::MetricsBindAddress},
};

// The value of `key`, or none when it is unset or empty (both mean "use the default").
std::optional<std::string> given(const Lookup& settings, std::string_view key) {
  auto v = settings(key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::string show(const std::string& v) { return v; }
std::string show(int64_t v) { return std::to_string(v); }
std::string show(double v) { return json::FormatNumber(v); }
std::string show(bool v) { return v ? "true" : "false"; }

// Fills the field of `key` from `text`, or says why the text cannot fill it and leaves the
// field as it is (its default), but for a boolean: any word but true/1/yes is false.
std::optional<std::string> fill(Config& c, const Key& key, const std::string& text) {
  return std::visit(
      [&](auto member) -> std::optional<std::string> {
        using T = std::remove_cvref_t<decltype(c.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (key.ports) {
            if (auto why = PortListProblem(text)) return why;
          }
          if (key.amount && text != "unlimited" && !isAmount(text)) {
            return morva::Sprintf(
                "%s must be an amount of the quote token (such as 5000) or unlimited", key.name);
          }
          if (key.oneOf && !isOneOf(text, key.oneOf)) {
            std::string words = key.oneOf;
            std::replace(words.begin(), words.end(), '|', '/');
            return morva::Sprintf("%s must be one of %s", key.name, words);
          }
          c.*member = text;
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, bool>) {
          auto b = ParseBool(text);
          c.*member = b.value_or(false);
          if (!b) return morva::Sprintf("%s must be true or false", key.name);
          return std::nullopt;
        } else {
          std::optional<T> v;
          if constexpr (std::is_same_v<T, int64_t>) {
            v = ParseInteger(text);
            if (!v) return morva::Sprintf("%s must be an integer", key.name);
          } else {
            v = ParseReal(text);
            if (!v) return morva::Sprintf("%s must be a decimal number", key.name);
          }
          if (auto why = OutOfRange(key.name, key.min, key.max, static_cast<double>(*v))) {
            return why;
          }
          c.*member = *v;
          return std::nullopt;
        }
      },
      key.member);
}

// The value given in a warning line: outside text, so escaped and cut to a bound.
std::string asGiven(std::string_view text) { return "\"" + ForLog(text, 64) + "\""; }

}  // namespace

std::string envStr(const Lookup& settings, std::string_view key, std::string fallback) {
  auto v = given(settings, key);
  return v ? std::move(*v) : std::move(fallback);
}

int64_t envInt(const Lookup& settings, std::string_view key, int64_t fallback) {
  auto v = given(settings, key);
  return v ? ParseInteger(*v).value_or(fallback) : fallback;
}

double envFloat(const Lookup& settings, std::string_view key, double fallback) {
  auto v = given(settings, key);
  return v ? ParseReal(*v).value_or(fallback) : fallback;
}

bool envBool(const Lookup& settings, std::string_view key, bool fallback) {
  auto v = given(settings, key);
  return v ? ParseBool(*v).value_or(false) : fallback;
}

bool IsEveryInterface(std::string_view address) {
  return address.empty() || address == "0.0.0.0" || address == "::";
}

std::string truncAddr(std::string_view address) {
  return std::string(address.substr(0, 10));
}

// Both texts are passed by value, so both are built before the choice is made.
std::string boolLabel(bool condition, std::string ifTrue, std::string ifFalse) {
  return condition ? std::move(ifTrue) : std::move(ifFalse);
}

Loaded Read(const Lookup& settings) {
  Loaded out;
  for (const Key& key : kKeys) {
    auto text = given(settings, key.name);
    if (!text) continue;
    if (auto why = fill(out.config, key, *text)) {
      std::string used = std::visit([&](auto member) { return show(out.config.*member); },
                                    key.member);
      out.problems.push_back(Problem{key.name, std::move(*text), std::move(*why), std::move(used)});
    }
  }
  return out;
}

Result<Config> Load(const Lookup& settings, Mode mode) {
  Loaded loaded = Read(settings);
  for (const Problem& p : loaded.problems) {
    if (mode == Mode::kStrict) {
      return Fail(morva::Sprintf("%s=%s in the environment or .env: %s", p.key, p.given, p.why));
    }
    log::Printf("[WARN] %s, not %s - using %s\n", p.why, asGiven(p.given), p.used);
  }
  return std::move(loaded.config);
}

Result<Config> Load() { return Load(ProcessSettings(), Mode::kWarn); }

std::optional<std::string> PortListProblem(std::string_view ports) {
  // An empty text splits into one empty entry, which isPort refuses, so "" and "5432," are both
  // reported.
  if (std::ranges::all_of(splitList(ports), isPort)) return std::nullopt;
  return "DB_PORT must be a port (1 to 65535) or a comma-separated list of them";
}

Status Config::CheckDatabaseTarget() const {
  const auto hosts = splitList(DBHost);
  // An empty entry comes from an empty DB_HOST or a stray comma, as in "db1,,db2".
  if (std::ranges::any_of(hosts, [](std::string_view h) { return h.empty(); })) {
    return Fail("DB_HOST must be a host or a comma-separated list of hosts");
  }
  if (auto why = PortListProblem(DBPort)) return Fail(*why);
  // Three hosts go with one port or three; two ports would leave no rule for pairing them.
  // portsPerHost relies on this check.
  if (size_t ports = splitList(DBPort).size(); ports != 1 && ports != hosts.size()) {
    return Fail(morva::Sprintf(
        "DB_PORT lists %d ports for %d hosts: give one port for all of them or one for each", ports,
        hosts.size()));
  }
  return Ok();
}

Status Config::Validate() const {
  std::vector<std::string> problems;
  if (WalletAddress.empty()) problems.emplace_back("WALLET_ADDRESS is required");
  // Load keeps every number in its range; a record built otherwise is held to the same ranges.
  for (const Key& key : kKeys) {
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(this->*member)>;
          if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
            if (auto why = OutOfRange(key.name, key.min, key.max,
                                      static_cast<double>(this->*member))) {
              problems.push_back(std::move(*why));
            }
          }
        },
        key.member);
  }
  if (auto target = CheckDatabaseTarget(); !target) problems.push_back(target.error().message());
  if (!PaperTradingEnabled && PrivateKey.empty() && PrivateKeyFile.empty() &&
      KeystoreFile.empty()) {
    problems.emplace_back("PRIVATE_KEY is required for live trading");
  }
  for (const auto& [key, address] : {std::pair{"API_BIND_ADDRESS", &APIBindAddress},
                                     std::pair{"METRICS_BIND_ADDRESS", &MetricsBindAddress}}) {
    if (!address->empty() && !isIPAddress(*address)) {
      problems.push_back(morva::Sprintf("%s must be an IP address such as 127.0.0.1 or ::1", key));
    }
  }
  // Never quoted: the token is a secret.
  if (!APIToken.empty() &&
      (APIToken.size() < kMinAPITokenLength ||
       !std::ranges::all_of(APIToken, [](char ch) { return ch > ' ' && ch < 0x7f; }))) {
    problems.push_back(morva::Sprintf(
        "API_TOKEN must be at least %d characters, printable and without blanks", kMinAPITokenLength));
  }
  // Without a node the trades would fall back to simulated figures that look like the pool's.
  if (PaperTradingEnabled && PaperPriceFromPool && EthereumAPIEndpoint.empty()) {
    problems.emplace_back(
        "PAPER_PRICE_FROM_POOL needs ETHEREUM_API_ENDPOINT: the node whose pool prices the paper "
        "trades");
  }
  if (GridRearmMode != "neighbour" && GridRearmMode != "classic") {
    problems.emplace_back("GRID_REARM_MODE must be one of neighbour/classic");
  }
  if (MetricsPort != 0 && MetricsPort == APIPort) {
    problems.emplace_back("METRICS_PORT must differ from API_PORT (0 serves /metrics on the API's port)");
  }
  if (DuneAPIKey.empty()) {
    log::Println(
        "[WARN] DUNE_API_KEY not set \u2014 will use current price for grid center (fallback mode)");
  }
  if (problems.empty()) return Ok();
  std::string text = "config validation failed:";
  for (const auto& p : problems) text += "\n  " + p;
  return Fail(std::move(text));
}

void Config::Print() const {
  std::string heavy;
  for (int i = 0; i < 40; ++i) heavy += "\u2550";
  const std::string dashes(38, '-');

  // One write for the whole block, so no other thread's line lands inside it.
  std::string out = "=== ETH Grid Trading Bot Configuration ===\n";
  if (PaperTradingEnabled) {
    out += heavy + "\n";
    out += "  PAPER TRADING MODE ENABLED\n";
    out += "  No real transactions will execute\n";
    out += heavy + "\n";
    out += morva::Sprintf("Paper Initial ETH: %.4f\n", PaperInitialETH);
    out += morva::Sprintf("Paper Initial %s: %.2f\n", QuoteTokenSymbol, PaperInitialUSDC);
    out += morva::Sprintf("Paper Slippage: 0-%.1f%%\n", PaperSlippagePercent);
    out += morva::Sprintf("Paper Gas Simulation: %s\n", PaperSimulateGas ? "true" : "false");
    // Only a gas of one's own is shown, so the block of a default set-up stays as it always was.
    if (PaperGasETH != kDefaultPaperGasETH) {
      out += morva::Sprintf("Paper Gas: %.6f ETH per trade\n", PaperGasETH);
    }
    // Shown only when on, so the block of a default set-up stays as it always was.
    if (PaperPriceFromPool) {
      out += morva::Sprintf(
          "Paper Pricing: the pool's quote and the node's gas price (limit: %.1f%% from the "
          "level)\n",
          MaxSlippagePercent);
    }
  } else {
    out += "  LIVE TRADING MODE\n";
  }
  out += dashes + "\n";
  out += morva::Sprintf("Chain ID: %d\n", ChainID);
  if (WalletAddress.size() > 16) {
    out += morva::Sprintf("Wallet: %s...%s\n", WalletAddress.substr(0, 10),
                        WalletAddress.substr(WalletAddress.size() - 6));
  }
  out += morva::Sprintf("Trading Pair: ETH/%s\n", QuoteTokenSymbol);
  out += morva::Sprintf("Quote Token: %s (%s...)\n", QuoteTokenSymbol, truncAddr(QuoteTokenAddress));
  out += dashes + "\n";
  out += "Grid Configuration:\n";
  out += morva::Sprintf("  Levels: %d\n", GridLevels);
  out += morva::Sprintf("  Spacing: %.1f%%\n", GridSpacingPercent);
  out += morva::Sprintf("  Amount/Grid: $%.0f\n", AmountPerGrid);
  // Only the rule that is not the default is shown, so a default set-up's block stays as it was.
  if (GridRearmMode == "classic") {
    out += "  Re-arm: classic (a buy arms a sell one level up, a sell a buy one level down)\n";
  }
  out += dashes + "\n";
  out += "Support/Resistance Configuration:\n";
  out += morva::Sprintf("  S/R Method: %s\n", SRMethod);
  out += morva::Sprintf("  S/R Refresh: every %d hours\n", SRRefreshHours);
  out += morva::Sprintf("  S/R Lookback: %d days\n", SRLookbackDays);
  out += morva::Sprintf("  Dune API: %s\n",
                      boolLabel(!DuneAPIKey.empty(), "configured", "not set (fallback mode)"));
  out += apiAccessLines(*this);
  out += std::string(38, '=') + "\n";
  log::Write(log::Stream::kOut, out);
}

namespace {

// Each host with its port, as `entry` writes them, comma-separated.
template <typename Entry>
std::string eachHost(const Config& c, const Entry& entry) {
  // Needs a host and port pair that CheckDatabaseTarget accepted, so that ports[i] exists for
  // every host. Hosts "db1,db2" with port "5432" give two entries, both on 5432.
  const auto hosts = splitList(c.DBHost);
  const auto ports = portsPerHost(hosts.size(), c.DBPort);
  std::string out;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) out += ',';
    out += entry(hosts[i], ports[i]);
  }
  return out;
}

}  // namespace

std::string Config::DSN() const {
  // User, password, hosts and database name are percent-encoded: raw, an "@", ":", "/", "," or
  // "?" in them would move the host, port or database the URL names.
  const std::string authority = eachHost(*this, [](std::string_view host, std::string_view port) {
    // The port goes in unencoded because validation leaves only digits in it. Encoding each host
    // separately keeps the commas between hosts raw: "db1, ::1" with port 5432 becomes
    // "db1:5432,[::1]:5432".
    return urlHost(host) + ":" + std::string(port);
  });
  return morva::Sprintf("postgres://%s:%s@%s/%s?sslmode=%s&target_session_attrs=read-write",
                        PercentEncode(DBUser), PercentEncode(DBPassword), authority,
                        PercentEncode(DBName), PercentEncode(DBSSLMode));
}

std::string Config::DBTarget() const {
  return eachHost(*this, [this](std::string_view host, std::string_view port) {
    // Meant for reading, not connecting, so nothing is encoded or bracketed: host "::1" shows as
    // "::1:5432/" and the database name.
    return morva::Sprintf("%s:%s/%s", host, port, DBName);
  });
}

}  // namespace morva::config
