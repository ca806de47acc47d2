/*
 * Turns environment variables into a Config, checks it, and renders it as a start-up block, a
 * PostgreSQL URL or a list of servers without secrets. Load first lets a .env file fill in unset
 * variables, then reads key by key through the env readers, which return the built-in default for
 * an unset or empty variable. It checks no ranges; Validate does, and it must pass before DSN or
 * DBTarget is called, because both index the host and port lists side by side. The checks and both
 * builders split those lists with splitList, so they agree on what the entries are.
 */
#include "internal/config/config.h"

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "internal/platform/dotenv.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/platform/url.h"

namespace morva::config {
namespace {

// The value of `key`, or nullptr when it is unset or empty (both mean "use the default").
const char* lookup(const char* key) {
  const char* v = std::getenv(key);
  return (v == nullptr || *v == '\0') ? nullptr : v;
}

// Compares with the ASCII digits directly, so the answer does not depend on the locale, and a
// negative char is simply no digit (std::isdigit would need a cast first).
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True when `s` is exactly an optional sign, decimal digits with an optional fraction, and an
// optional exponent: the only spellings accepted for a real. Rejecting inf, nan, hex and
// surrounding space keeps an odd value from silently becoming a strange setting.
bool isDecimalReal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and "+" are
  // refused below.
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    // An exponent mark needs at least one digit after it: "1e5" and "1e-5" pass, "1e" and "1e+" do
    // not.
    if (expDigits == 0) return false;
  }
  // Anything left over refuses the whole text: "1.5x" stops at index 3 of 4.
  return i == s.size();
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

// The value is copied out at once, so the result does not depend on later changes to the
// environment. Surrounding spaces are kept.
std::string envStr(const char* key, std::string fallback) {
  const char* v = lookup(key);
  return v ? std::string(v) : std::move(fallback);
}

// Takes an optional sign and decimal digits, nothing else: "12 ", "1e3" and "0x10" all give the
// fallback, as does a number outside the int64_t range.
int64_t envInt(const char* key, int64_t fallback) {
  const char* v = lookup(key);
  if (!v) return fallback;
  std::string_view s(v);
  bool negative = false;
  // front() needs a non-empty text, which lookup guarantees by returning nullptr for an empty
  // value.
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fallback;
  // Accumulate towards the negative side: its range is one larger, so INT64_MIN parses too.
  int64_t acc = 0;
  constexpr int64_t kMin = INT64_MIN;
  for (char c : s) {
    if (!isDigit(c)) return fallback;
    int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With acc at
    // -922337203685477580, a digit 8 passes and gives exactly INT64_MIN; for a digit 9 the bound
    // is -922337203685477579, so the fallback is returned.
    if (acc < (kMin + digit) / 10) return fallback;
    acc = acc * 10 - digit;
  }
  if (negative) return acc;
  // 9223372036854775808 without a minus sign has no int64_t value, and negating kMin would
  // overflow.
  if (acc == kMin) return fallback;
  return -acc;
}

double envFloat(const char* key, double fallback) {
  const char* v = lookup(key);
  // The spelling is checked first because strtod by itself also accepts inf, nan, hex and leading
  // spaces.
  if (!v || !isDecimalReal(v)) return fallback;
  // The process never changes its locale, so strtod reads "." as the decimal point.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  // Fires if strtod stops short of the end, as it would on "1.5" under a locale with a decimal
  // comma, where it reads 1 and halts at the point.
  if (end == v || *end != '\0') return fallback;
  // Overflow is out of range; a value too small to represent rounds towards zero and is kept.
  if (errno == ERANGE && std::isinf(d)) return fallback;
  return d;
}

// The fallback covers only an unset or empty variable. Case is ignored, so "YES" is true, but "on"
// is false even where the default is true.
bool envBool(const char* key, bool fallback) {
  const char* v = lookup(key);
  if (!v) return fallback;
  std::string s = ToLower(v);
  return s == "true" || s == "1" || s == "yes";
}

std::string truncAddr(std::string_view address) {
  return std::string(address.substr(0, 10));
}

// Both texts are passed by value, so both are built before the choice is made.
std::string boolLabel(bool condition, std::string ifTrue, std::string ifFalse) {
  return condition ? std::move(ifTrue) : std::move(ifFalse);
}

Result<Config> Load() {
  // A missing, unreadable or malformed .env contributes nothing; it is not an error.
  if (auto entries = dotenv::ReadFile(".env")) dotenv::ApplyWithoutOverride(*entries);

  // d stays untouched as the source of defaults while c is filled. A member without a line below,
  // such as WETHAddress, keeps its initializer in c, so a new setting needs its own line here to
  // become configurable.
  Config d;
  Config c;
  c.DuneAPIKey = envStr("DUNE_API_KEY", d.DuneAPIKey);
  c.WalletAddress = envStr("WALLET_ADDRESS", d.WalletAddress);
  c.PrivateKey = envStr("PRIVATE_KEY", d.PrivateKey);
  c.EthereumAPIEndpoint = envStr("ETHEREUM_API_ENDPOINT", d.EthereumAPIEndpoint);
  c.WebhookURL = envStr("WEBHOOK_URL", d.WebhookURL);
  c.BotName = envStr("BOT_NAME", d.BotName);
  c.DBHost = envStr("DB_HOST", d.DBHost);
  c.DBPort = envStr("DB_PORT", d.DBPort);
  c.DBName = envStr("DB_NAME", d.DBName);
  c.DBUser = envStr("DB_USER", d.DBUser);
  c.DBPassword = envStr("DB_PASSWORD", d.DBPassword);
  c.ChainID = envInt("CHAIN_ID", d.ChainID);
  c.QuoteTokenAddress = envStr("QUOTE_TOKEN_ADDRESS", d.QuoteTokenAddress);
  c.QuoteTokenSymbol = envStr("QUOTE_TOKEN_SYMBOL", d.QuoteTokenSymbol);
  c.QuoteTokenDecimals = envInt("QUOTE_TOKEN_DECIMALS", d.QuoteTokenDecimals);
  c.SRMethod = envStr("SR_METHOD", d.SRMethod);
  c.SRRefreshHours = envInt("SR_REFRESH_HOURS", d.SRRefreshHours);
  c.SRLookbackDays = envInt("SR_LOOKBACK_DAYS", d.SRLookbackDays);
  c.MaxDailyTrades = envInt("MAX_DAILY_TRADES", d.MaxDailyTrades);
  c.MaxPositionSizeUSD = envFloat("MAX_POSITION_SIZE_USD", d.MaxPositionSizeUSD);
  c.StopLossPercent = envFloat("STOP_LOSS_PERCENT", d.StopLossPercent);
  c.TakeProfitPercent = envFloat("TAKE_PROFIT_PERCENT", d.TakeProfitPercent);
  c.PaperTradingEnabled = envBool("PAPER_TRADING_ENABLED", d.PaperTradingEnabled);
  c.PaperInitialETH = envFloat("PAPER_INITIAL_ETH", d.PaperInitialETH);
  c.PaperInitialUSDC = envFloat("PAPER_INITIAL_USDC", d.PaperInitialUSDC);
  c.PaperSlippagePercent = envFloat("PAPER_SLIPPAGE_PERCENT", d.PaperSlippagePercent);
  c.PaperSimulateGas = envBool("PAPER_SIMULATE_GAS", d.PaperSimulateGas);
  c.GridLevels = envInt("GRID_LEVELS", d.GridLevels);
  c.GridSpacingPercent = envFloat("GRID_SPACING_PERCENT", d.GridSpacingPercent);
  c.GridBasePrice = envFloat("GRID_BASE_PRICE", d.GridBasePrice);
  c.AmountPerGrid = envFloat("AMOUNT_PER_GRID", d.AmountPerGrid);
  c.SlippageTolerance = envFloat("SLIPPAGE_TOLERANCE", d.SlippageTolerance);
  c.GasMultiplier = envFloat("GAS_MULTIPLIER", d.GasMultiplier);
  c.MinProfitPercent = envFloat("MIN_PROFIT_PERCENT", d.MinProfitPercent);
  c.GasLimit = envInt("GAS_LIMIT", d.GasLimit);
  c.PriceCheckIntervalSeconds = envInt("PRICE_CHECK_INTERVAL_SECONDS", d.PriceCheckIntervalSeconds);
  c.StatusReportIntervalMinutes =
      envInt("STATUS_REPORT_INTERVAL_MINUTES", d.StatusReportIntervalMinutes);
  c.PostTradeCooldownSeconds = envInt("POST_TRADE_COOLDOWN_SECONDS", d.PostTradeCooldownSeconds);
  c.CoinGeckoAPIURL = envStr("COINGECKO_API_URL", d.CoinGeckoAPIURL);
  c.DuneAPIURL = envStr("DUNE_API_URL", d.DuneAPIURL);
  c.DBSSLMode = envStr("DB_SSLMODE", d.DBSSLMode);
  c.APIMaxConnections = envInt("API_MAX_CONNECTIONS", d.APIMaxConnections);
  c.APIPort = envInt("API_PORT", d.APIPort);
  // Values are parsed but not judged: API_PORT=70000 comes back as it is and is refused by
  // Validate.
  return c;
}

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

// Collects problems instead of returning at the first, so one run shows the user everything to
// correct.
Status Config::Validate() const {
  std::vector<std::string> problems;
  if (WalletAddress.empty()) problems.emplace_back("WALLET_ADDRESS is required");
  if (GridLevels > kMaxGridLevels) {
    problems.emplace_back(morva::Sprintf("GRID_LEVELS must be at most %d", kMaxGridLevels));
  }
  if (APIMaxConnections < 1 || APIMaxConnections > kMaxAPIConnections) {
    problems.emplace_back(
        morva::Sprintf("API_MAX_CONNECTIONS must be between 1 and %d", kMaxAPIConnections));
  }
  if (APIPort < 1 || APIPort > 65535) problems.emplace_back("API_PORT must be between 1 and 65535");
  // Adds one line at most, since CheckDatabaseTarget stops at its first finding.
  if (auto target = CheckDatabaseTarget(); !target) problems.push_back(target.error().message());
  if (!PaperTradingEnabled && PrivateKey.empty()) {
    problems.emplace_back("PRIVATE_KEY is required for live trading");
  }
  // A missing key is only warned about and never joins the problems; the warning is printed even
  // when validation then fails.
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
  // This character takes several bytes in UTF-8, so it is repeated by appending; the fill
  // constructor used for the dashes repeats a single char.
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
  } else {
    out += "  LIVE TRADING MODE\n";
  }
  out += dashes + "\n";
  out += morva::Sprintf("Chain ID: %d\n", ChainID);
  // The first 10 and last 6 characters are shown only when something lies between them: a
  // 42-character address hides 26. With 16 or fewer the line is left out.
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
  out += dashes + "\n";
  out += "Support/Resistance Configuration:\n";
  out += morva::Sprintf("  S/R Method: %s\n", SRMethod);
  out += morva::Sprintf("  S/R Refresh: every %d hours\n", SRRefreshHours);
  out += morva::Sprintf("  S/R Lookback: %d days\n", SRLookbackDays);
  // Tells only whether the key is set, never its value.
  out += morva::Sprintf("  Dune API: %s\n",
                      boolLabel(!DuneAPIKey.empty(), "configured", "not set (fallback mode)"));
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
