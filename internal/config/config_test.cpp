/*
 * Turns setting text into a Config and checks each stage of that path: parsing one value, falling
 * back to a default, collecting problems, validating, printing, and building the database URL.
 * Settings come mainly from in-memory maps through FromMap, so a case sees just the keys it names;
 * one test writes real .env files and moves the process's working directory for a moment. The
 * table kFields is shared by the test of the defaults and the test of the key-to-member mapping,
 * so a setting added there is covered by both. Where printed text matters, a LogCapture must exist
 * before the call under test and is cleared between two calls. Expected messages are compared
 * whole in the loading and validation tests, so one extra problem or line fails the case.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/config/values.h"
#include "internal/testing/log_capture.h"

namespace morva::config {
namespace {

using Value = std::variant<std::string, int64_t, double, bool>;
using Member =
    std::variant<std::string Config::*, int64_t Config::*, double Config::*, bool Config::*>;

// One row per setting: its key (none for the fixed addresses), a sample value for the environment
// with what Load must make of it, the built-in default, and the member both land in. Samples differ
// from the defaults and, where the type allows, from each other.
struct Field {
  // May be null; Name and the loop that fills the settings both test for that before using it.
  const char* key;
  const char* sample;
  // Must hold the same alternative as the member's type: two variants are equal only when
  // alternative and value both match, so an int64_t 1 never equals a double 1.0.
  Value from_sample;
  // Repeats the member initializer in Config by hand, so changing a default in the header alone
  // makes the defaults test fail.
  Value fallback;
  // A pointer to member rather than a value, so one row can be applied to whichever Config a test
  // has just read.
  Member member;
};

using namespace std::string_literals;

// The literals pick the variant's alternative: the s suffix gives a std::string, int64_t{} an
// integer, and a double needs its decimal point (10000.0, since 10000 is an integer). Each sample
// must also be accepted by Read without a problem, because MustRead reports any. That is why
// GRID_LEVELS is 997, under its limit of 1000, while other integers run past 1000, and why
// GRID_REARM_MODE uses a real mode name.
const Field kFields[] = {
    {"DUNE_API_KEY", "dk", "dk"s, ""s, &Config::DuneAPIKey},
    {"WALLET_ADDRESS", "wa", "wa"s, ""s, &Config::WalletAddress},
    {"PRIVATE_KEY", "pk", "pk"s, ""s, &Config::PrivateKey},
    {"ETHEREUM_API_ENDPOINT", "ee", "ee"s, ""s, &Config::EthereumAPIEndpoint},
    {"WEBHOOK_URL", "wh", "wh"s, ""s, &Config::WebhookURL},
    {"BOT_NAME", "bn", "bn"s, "MorvaGridTrader"s, &Config::BotName},
    {"DB_HOST", "dh", "dh"s, "localhost"s, &Config::DBHost},
    {"DB_PORT", "1001,1002", "1001,1002"s, "5432"s, &Config::DBPort},
    {"DB_NAME", "dn", "dn"s, "morva_grid_trader"s, &Config::DBName},
    {"DB_USER", "du", "du"s, ""s, &Config::DBUser},
    {"DB_PASSWORD", "dp", "dp"s, ""s, &Config::DBPassword},
    {"CHAIN_ID", "1002", int64_t{1002}, int64_t{1}, &Config::ChainID},
    {"QUOTE_TOKEN_ADDRESS", "qa", "qa"s, "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48"s,
     &Config::QuoteTokenAddress},
    {"QUOTE_TOKEN_SYMBOL", "qs", "qs"s, "USDC"s, &Config::QuoteTokenSymbol},
    {"QUOTE_TOKEN_DECIMALS", "1003", int64_t{1003}, int64_t{6}, &Config::QuoteTokenDecimals},
    // Mainnet's contracts by default; another chain (a local one) names its own.
    {"WETH_ADDRESS", "wa2", "wa2"s, "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2"s,
     &Config::WETHAddress},
    {"UNISWAP_ROUTER_ADDRESS", "ra", "ra"s, "0x7a250d5630B4cF539739dF2C5dAcb4c659F2488D"s,
     &Config::UniswapRouterAddress},
    {"SR_METHOD", "sm", "sm"s, "simple"s, &Config::SRMethod},
    {"GRID_REARM_MODE", "classic", "classic"s, "neighbour"s, &Config::GridRearmMode},
    {"SR_REFRESH_HOURS", "1004", int64_t{1004}, int64_t{48}, &Config::SRRefreshHours},
    {"SR_LOOKBACK_DAYS", "1005", int64_t{1005}, int64_t{14}, &Config::SRLookbackDays},
    {"SR_CHECK_INTERVAL_SECONDS", "1014", int64_t{1014}, int64_t{3600},
     &Config::SRCheckIntervalSeconds},
    {"GRID_FOLLOW_PRICE", "yes", true, false, &Config::GridFollowPrice},
    {"MAX_DAILY_TRADES", "1006", int64_t{1006}, int64_t{50}, &Config::MaxDailyTrades},
    {"MAX_POSITION_SIZE_USD", "1.25", 1.25, 10000.0, &Config::MaxPositionSizeUSD},
    {"STOP_LOSS_PERCENT", "2.25", 2.25, 0.0, &Config::StopLossPercent},
    {"TAKE_PROFIT_PERCENT", "3.25", 3.25, 0.0, &Config::TakeProfitPercent},
    {"PAPER_TRADING_ENABLED", "no", false, true, &Config::PaperTradingEnabled},
    {"PAPER_INITIAL_ETH", "4.25", 4.25, 1.0, &Config::PaperInitialETH},
    {"PAPER_INITIAL_USDC", "5.25", 5.25, 1000.0, &Config::PaperInitialUSDC},
    {"PAPER_SLIPPAGE_PERCENT", "6.25", 6.25, 0.5, &Config::PaperSlippagePercent},
    {"PAPER_SIMULATE_GAS", "false", false, true, &Config::PaperSimulateGas},
    {"PAPER_GAS_ETH", "0.0002", 0.0002, 0.005, &Config::PaperGasETH},
    {"PAPER_PRICE_FROM_POOL", "true", true, false, &Config::PaperPriceFromPool},
    {"GRID_LEVELS", "997", int64_t{997}, int64_t{10}, &Config::GridLevels},
    {"GRID_SPACING_PERCENT", "7.25", 7.25, 2.0, &Config::GridSpacingPercent},
    {"GRID_BASE_PRICE", "8.25", 8.25, 0.0, &Config::GridBasePrice},
    {"AMOUNT_PER_GRID", "9.25", 9.25, 100.0, &Config::AmountPerGrid},
    {"SLIPPAGE_TOLERANCE", "10.25", 10.25, 1.5, &Config::SlippageTolerance},
    {"GAS_MULTIPLIER", "11.25", 11.25, 1.2, &Config::GasMultiplier},
    {"MIN_PROFIT_PERCENT", "12.25", 12.25, 0.5, &Config::MinProfitPercent},
    {"GAS_LIMIT", "1008", int64_t{1008}, int64_t{250000}, &Config::GasLimit},
    {"MAX_SLIPPAGE_PERCENT", "13.25", 13.25, 0.5, &Config::MaxSlippagePercent},
    {"MAX_FEE_PER_GAS_GWEI", "14.25", 14.25, 200.0, &Config::MaxFeePerGasGwei},
    {"CHAIN_CONFIRMATIONS", "7", int64_t{7}, int64_t{2}, &Config::ChainConfirmations},
    {"ROUTER_ALLOWANCE_CAP", "2500.5", "2500.5"s, "0"s, &Config::RouterAllowanceCap},
    {"TX_REPLACE_AFTER_SECONDS", "45", int64_t{45}, int64_t{120}, &Config::TxReplaceAfterSeconds},
    {"PRIVATE_KEY_FILE", "pkf", "pkf"s, ""s, &Config::PrivateKeyFile},
    {"KEYSTORE_FILE", "ks", "ks"s, ""s, &Config::KeystoreFile},
    {"KEYSTORE_PASSWORD_FILE", "ksp", "ksp"s, ""s, &Config::KeystorePasswordFile},
    // Not checked by Load: the bot decides what a non-positive interval means.
    {"PRICE_CHECK_INTERVAL_SECONDS", "-1", int64_t{-1}, int64_t{30},
     &Config::PriceCheckIntervalSeconds},
    {"STATUS_REPORT_INTERVAL_MINUTES", "1010", int64_t{1010}, int64_t{60},
     &Config::StatusReportIntervalMinutes},
    {"POST_TRADE_COOLDOWN_SECONDS", "1011", int64_t{1011}, int64_t{60},
     &Config::PostTradeCooldownSeconds},
    {"COINGECKO_API_URL", "http://127.0.0.1:1", "http://127.0.0.1:1"s,
     "https://api.coingecko.com"s, &Config::CoinGeckoAPIURL},
    {"DUNE_API_URL", "http://127.0.0.1:2", "http://127.0.0.1:2"s,
     "https://api.dune.com/api/v1"s, &Config::DuneAPIURL},
    {"DB_SSLMODE", "require", "require"s, "disable"s, &Config::DBSSLMode},
    {"API_MAX_CONNECTIONS", "1012", int64_t{1012}, int64_t{512}, &Config::APIMaxConnections},
    {"API_PORT", "1013", int64_t{1013}, int64_t{3001}, &Config::APIPort},
    {"API_BIND_ADDRESS", "127.0.0.1", "127.0.0.1"s, ""s, &Config::APIBindAddress},
    {"API_TOKEN", "at", "at"s, ""s, &Config::APIToken},
    {"API_ALLOWED_ORIGINS", "https://o", "https://o"s, "*"s, &Config::APIAllowedOrigins},
    {"API_ALLOWED_HOSTS", "localhost", "localhost"s, ""s, &Config::APIAllowedHosts},
    {"API_MAX_CONNECTIONS_PER_CLIENT", "1014", int64_t{1014}, int64_t{32},
     &Config::APIMaxConnectionsPerClient},
    {"API_LOOPBACK_CONNECTIONS", "1015", int64_t{1015}, int64_t{64}, &Config::APILoopbackConnections},
    {"METRICS_PORT", "1016", int64_t{1016}, int64_t{0}, &Config::MetricsPort},
    {"METRICS_BIND_ADDRESS", "::1", "::1"s, ""s, &Config::MetricsBindAddress},
};

// Reads one member as a Value. The generic lambda is instantiated once for each pointer type in
// Member, so the alternative of the result follows from the member's declared type and can be
// compared with a row directly.
Value Get(const Config& c, const Member& member) {
  return std::visit([&](auto pointer) { return Value(c.*pointer); }, member);
}

// Labels a row in failure traces. A row without a key is named by its default, which must then be
// a string: std::get throws for another alternative.
std::string Name(const Field& f) {
  return f.key ? f.key : "no key: " + std::get<std::string>(f.fallback);
}

using Settings = std::map<std::string, std::string, std::less<>>;

// Reads settings that are expected to be usable. The check does not end the test: a rejected value
// is reported and the Config is still returned, holding whatever Read put in its place.
Config MustRead(Settings settings) {
  Loaded loaded = Read(FromMap(std::move(settings)));
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(loaded.problems.empty()) << loaded.problems.front().why;
  return loaded.config;
}

// The whole text has to be a decimal integer: one optional sign, then digits. Blanks, a fraction,
// an exponent, a hex prefix or a digit separator make it unusable instead of being cut off at the
// first odd character, so "10.0" is not read as 10.
TEST(ValuesTest, Integers) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // The long rows sit on both ends of int64_t: 2^63 - 1 and -2^63 are kept, and one step beyond
  // either gives no value instead of wrapping or clamping.
  const Case cases[] = {
      {"-3", -3},
      {"+7", 7},
      {"0", 0},
      {"007", 7},
      {"ten", std::nullopt},
      {" 10", std::nullopt},
      {"10 ", std::nullopt},
      {"10.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1_000", std::nullopt},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals, so a refused text cannot pass for a parsed 0: an empty optional differs
    // from one that holds 0.
    EXPECT_EQ(ParseInteger(c.text), c.want);
  }
}

// Accepts decimal and exponent forms, with digits missing on one side of the point but not on
// both. Infinity and NaN are refused as text, which matters for later range checks: each ordered
// comparison with NaN is false, so a limit test can miss it.
TEST(ValuesTest, Reals) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  // The two ends of the exponent range differ: 1e400 is beyond the largest double (about 1.8e308)
  // and gives no value, while 1e-400 becomes 0.
  const Case cases[] = {
      {"1", 1},
      {"-0.75", -0.75},
      {"+3.5", 3.5},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1.5E-2", 0.015},
      {"1e-400", 0},  // too small to represent: rounds to zero like any tiny value
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"inf", std::nullopt},
      {"NaN", std::nullopt},
      {"0x10", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,5", std::nullopt},
      {"1.5%", std::nullopt},
      {"1e", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Exact equality is meant, also for 0.015: the parser must produce the same nearest double as
    // the compiler does for the literal.
    EXPECT_EQ(ParseReal(c.text), c.want);
  }
}

TEST(ReadersTest, UnsetOrEmptyGivesTheFallbackAndABadWordIsFalse) {
  const Lookup settings = FromMap({{"EMPTY", ""},
                                   {"INT", "-3"},
                                   {"BAD_INT", "10.0"},
                                   {"REAL", "1e3"},
                                   {"BAD_REAL", "1,5"},
                                   {"PADDED", "  padded value "}});
  EXPECT_EQ(envInt(settings, "UNSET", 10), 10);
  EXPECT_EQ(envInt(settings, "EMPTY", 10), 10);
  // The fallback is 10, so -3 can only come from the setting. It also shows that the reader
  // applies no range; limits are checked elsewhere.
  EXPECT_EQ(envInt(settings, "INT", 10), -3);
  EXPECT_EQ(envInt(settings, "BAD_INT", 10), 10);
  EXPECT_EQ(envFloat(settings, "EMPTY", 2.5), 2.5);
  EXPECT_EQ(envFloat(settings, "REAL", 2.5), 1000);
  EXPECT_EQ(envFloat(settings, "BAD_REAL", 2.5), 2.5);
  // Strings are not trimmed, so blanks around a name or a password stay part of it.
  EXPECT_EQ(envStr(settings, "PADDED", "fb"), "  padded value ");
  EXPECT_EQ(envStr(settings, "EMPTY", "fb"), "fb");

  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    bool want_if_fallback_true;
  };
  // Anything but true/1/yes (any case) is false, not the fallback; only unset or empty falls back.
  const Case cases[] = {
      {std::nullopt, true}, {"", true},       {"true", true},   {"TRUE", true},
      {"Yes", true},        {"1", true},      {"false", false}, {"no", false},
      {"0", false},         {"on", false},    {"y", false},     {" true", false},
      {"true ", false},     {"2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    Settings one;
    // An unset value leaves the key out of the map, which is a different input from a key present
    // with empty text, even though both end in the fallback.
    if (c.value) one["FLAG"] = *c.value;
    // With true as the fallback, a false result can only come from the word itself.
    EXPECT_EQ(envBool(FromMap(one), "FLAG", true), c.want_if_fallback_true);
  }
}

// A wallet address is the one setting without which a default Config does not validate; everything
// else here must equal its built-in default.
TEST(LoadTest, OnlyAWalletGivesEveryDefault) {
  Config c = MustRead({{"WALLET_ADDRESS", "0xabc"}});
  EXPECT_EQ(c.WalletAddress, "0xabc");
  for (const Field& f : kFields) {
    // Skips the row that was set on purpose. Comparing the Member variants compares the pointers
    // to member, so this does not depend on the row's key or position.
    if (f.member == Member(&Config::WalletAddress)) continue;
    SCOPED_TRACE(Name(f));
    EXPECT_EQ(Get(c, f.member), f.fallback);
  }

  // Starts after the read, so the text compared below is what Validate alone wrote.
  testing::LogCapture capture;
  EXPECT_TRUE(c.Validate().has_value());
  // A missing analytics key is a warning and not an error: validation succeeds and this is its
  // complete output.
  EXPECT_EQ(capture.Out(),
            "[WARN] DUNE_API_KEY not set \u2014 will use current price for grid center "
            "(fallback mode)\n");
}

// Every key reaches its own field: a swapped or misspelt key shows up as a wrong value here.
TEST(LoadTest, EachKeyFillsItsField) {
  Settings settings;
  for (const Field& f : kFields) {
    if (f.key) settings[f.key] = f.sample;
  }
  // Sets all keys at once, so a value that lands in another row's member is overwritten or shows
  // there. Validate is left out because some samples are readable but not valid: the token "at" is
  // shorter than the 16 characters required, and DB_PORT lists two ports for one host.
  Config c = MustRead(settings);
  for (const Field& f : kFields) {
    SCOPED_TRACE(Name(f));
    EXPECT_EQ(Get(c, f.member), f.from_sample);
  }
}

// Leaving paper mode takes an explicit word. Unset and empty both keep the default of true, so a
// blank line in a settings file does not start live trading.
TEST(LoadTest, PaperModeSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool paper;
  };
  // "no" passes through MustRead without a problem, unlike "on" in the table of unusable values:
  // both give false, but only a recognised word does so silently.
  const Case cases[] = {{"no", false}, {"YES", true}, {"", true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    Settings settings;
    if (c.value) settings["PAPER_TRADING_ENABLED"] = *c.value;
    EXPECT_EQ(MustRead(settings).PaperTradingEnabled, c.paper);
  }
}

// Every value the service cannot use as given: it warns with the key, the value and the default
// it uses instead, and goes on; the backtest's strict reading refuses with the key named.
TEST(LoadTest, UnusableValuesWarnInTheServiceAndAreRefusedWhenStrict) {
  // `why` is the reason shared by both modes, and `used` is the replacement as the warning prints
  // it, so a double of 10000 appears as "10000" and a flag as "false".
  struct Case {
    const char* key;
    const char* value;
    const char* why;
    const char* used;
  };
  // Rows come in two kinds: text that does not parse and numbers outside their range, each with
  // its own reason. 99999999999999999999 does not fit int64_t and so "must be an integer", while
  // 36028797018963968 parses and fails the limit. 4294967344 is 2^32 + 48, which cut to 32 bits
  // would look like a harmless 48. The 2^55 rows wrap to 0 because 10^9 contains the factor 2^9,
  // making the product a multiple of 2^64. PAPER_TRADING_ENABLED=on gives false although its
  // default is true.
  const Case cases[] = {
      {"DB_PORT", "5432x", "DB_PORT must be a port (1 to 65535) or a comma-separated list of them",
       "5432"},
      {"DB_PORT", "0", "DB_PORT must be a port (1 to 65535) or a comma-separated list of them",
       "5432"},
      {"CHAIN_ID", "one", "CHAIN_ID must be an integer", "1"},
      {"QUOTE_TOKEN_DECIMALS", "6.0", "QUOTE_TOKEN_DECIMALS must be an integer", "6"},
      {"SR_REFRESH_HOURS", "48h", "SR_REFRESH_HOURS must be an integer", "48"},
      {"SR_REFRESH_HOURS", "4294967344", "SR_REFRESH_HOURS must be at most 8760", "48"},
      {"SR_LOOKBACK_DAYS", "2 weeks", "SR_LOOKBACK_DAYS must be an integer", "14"},
      {"SR_LOOKBACK_DAYS", "100001", "SR_LOOKBACK_DAYS must be at most 100000", "14"},
      {"SR_CHECK_INTERVAL_SECONDS", "0", "SR_CHECK_INTERVAL_SECONDS must be between 1 and 31536000",
       "3600"},
      {"SR_CHECK_INTERVAL_SECONDS", "1h", "SR_CHECK_INTERVAL_SECONDS must be an integer", "3600"},
      {"GRID_FOLLOW_PRICE", "on", "GRID_FOLLOW_PRICE must be true or false", "false"},
      {"MAX_DAILY_TRADES", "fifty", "MAX_DAILY_TRADES must be an integer", "50"},
      {"MAX_POSITION_SIZE_USD", "$10000", "MAX_POSITION_SIZE_USD must be a decimal number",
       "10000"},
      {"STOP_LOSS_PERCENT", "5%", "STOP_LOSS_PERCENT must be a decimal number", "0"},
      {"TAKE_PROFIT_PERCENT", "1e999", "TAKE_PROFIT_PERCENT must be a decimal number", "0"},
      {"PAPER_TRADING_ENABLED", "on", "PAPER_TRADING_ENABLED must be true or false", "false"},
      {"PAPER_INITIAL_ETH", "1 ETH", "PAPER_INITIAL_ETH must be a decimal number", "1"},
      {"PAPER_INITIAL_USDC", "1,000", "PAPER_INITIAL_USDC must be a decimal number", "1000"},
      {"PAPER_SLIPPAGE_PERCENT", "nan", "PAPER_SLIPPAGE_PERCENT must be a decimal number", "0.5"},
      {"PAPER_SIMULATE_GAS", "y", "PAPER_SIMULATE_GAS must be true or false", "false"},
      {"PAPER_GAS_ETH", "0.005ETH", "PAPER_GAS_ETH must be a decimal number", "0.005"},
      {"PAPER_GAS_ETH", "-0.001", "PAPER_GAS_ETH must be between 0 and 1000", "0.005"},
      {"GRID_LEVELS", "12x", "GRID_LEVELS must be an integer", "10"},
      {"GRID_LEVELS", "1001", "GRID_LEVELS must be at most 1000", "10"},
      {"GRID_SPACING_PERCENT", "1.5%", "GRID_SPACING_PERCENT must be a decimal number", "2"},
      {"GRID_BASE_PRICE", "0x10", "GRID_BASE_PRICE must be a decimal number", "0"},
      {"AMOUNT_PER_GRID", "50USD", "AMOUNT_PER_GRID must be a decimal number", "100"},
      {"GRID_REARM_MODE", "Classic", "GRID_REARM_MODE must be one of neighbour/classic",
       "neighbour"},
      {"SLIPPAGE_TOLERANCE", "inf", "SLIPPAGE_TOLERANCE must be a decimal number", "1.5"},
      {"GAS_MULTIPLIER", "x1.2", "GAS_MULTIPLIER must be a decimal number", "1.2"},
      {"MIN_PROFIT_PERCENT", " 0.5", "MIN_PROFIT_PERCENT must be a decimal number", "0.5"},
      {"GAS_LIMIT", "250k", "GAS_LIMIT must be an integer", "250000"},
      {"PRICE_CHECK_INTERVAL_SECONDS", "30s", "PRICE_CHECK_INTERVAL_SECONDS must be an integer",
       "30"},
      // 2^55 seconds: as nanoseconds it wraps to 0, a period the run timer divides by.
      {"PRICE_CHECK_INTERVAL_SECONDS", "36028797018963968",
       "PRICE_CHECK_INTERVAL_SECONDS must be at most 86400", "30"},
      {"STATUS_REPORT_INTERVAL_MINUTES", "1h", "STATUS_REPORT_INTERVAL_MINUTES must be an integer",
       "60"},
      {"STATUS_REPORT_INTERVAL_MINUTES", "9223372036854775807",
       "STATUS_REPORT_INTERVAL_MINUTES must be at most 525600", "60"},
      {"POST_TRADE_COOLDOWN_SECONDS", "99999999999999999999",
       "POST_TRADE_COOLDOWN_SECONDS must be an integer", "60"},
      {"POST_TRADE_COOLDOWN_SECONDS", "36028797018963968",
       "POST_TRADE_COOLDOWN_SECONDS must be at most 31536000", "60"},
      {"API_MAX_CONNECTIONS", "0", "API_MAX_CONNECTIONS must be between 1 and 1000000", "512"},
      {"API_MAX_CONNECTIONS", "lots", "API_MAX_CONNECTIONS must be an integer", "512"},
      {"API_PORT", "65536", "API_PORT must be between 1 and 65535", "3001"},
      {"API_PORT", "-1", "API_PORT must be between 1 and 65535", "3001"},
      {"MAX_SLIPPAGE_PERCENT", "100", "MAX_SLIPPAGE_PERCENT must be between 0 and 99", "0.5"},
      {"MAX_FEE_PER_GAS_GWEI", "200gwei", "MAX_FEE_PER_GAS_GWEI must be a decimal number", "200"},
      {"CHAIN_CONFIRMATIONS", "-1", "CHAIN_CONFIRMATIONS must be between 0 and 10000", "2"},
      {"ROUTER_ALLOWANCE_CAP", "-5",
       "ROUTER_ALLOWANCE_CAP must be an amount of the quote token (such as 5000) or unlimited",
       "0"},
      {"ROUTER_ALLOWANCE_CAP", "1e6",
       "ROUTER_ALLOWANCE_CAP must be an amount of the quote token (such as 5000) or unlimited",
       "0"},
      {"ROUTER_ALLOWANCE_CAP", "max",
       "ROUTER_ALLOWANCE_CAP must be an amount of the quote token (such as 5000) or unlimited",
       "0"},
      {"API_MAX_CONNECTIONS_PER_CLIENT", "0",
       "API_MAX_CONNECTIONS_PER_CLIENT must be between 1 and 1000000", "32"},
      {"API_LOOPBACK_CONNECTIONS", "many", "API_LOOPBACK_CONNECTIONS must be an integer", "64"},
      {"METRICS_PORT", "65536", "METRICS_PORT must be between 0 and 65535", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // PRIVATE_KEY is needed by one row: PAPER_TRADING_ENABLED=on is read as false, which means
    // live trading, and Validate then requires a key. Without it the check of the warned Config
    // would fail for a reason unrelated to the row.
    const Lookup settings = FromMap({{"WALLET_ADDRESS", "0xw"},
                                     {"PRIVATE_KEY", "pk"},
                                     {"DUNE_API_KEY", "k"},
                                     {c.key, c.value}});
    testing::LogCapture capture;
    auto warned = Load(settings, Mode::kWarn);
    // Ends the test on failure, because the result is dereferenced a few lines down.
    ASSERT_TRUE(warned);
    // Compared before Validate runs, so the text holds Load's output alone: one line, and no
    // second complaint about the same value.
    EXPECT_EQ(capture.Out(), "[WARN] " + std::string(c.why) + ", not \"" + c.value +
                                 "\" - using " + c.used + "\n");
    // A fallback must itself be acceptable, or a service that had just warned and carried on would
    // then stop at validation.
    EXPECT_TRUE(warned->Validate()) << "the value used must pass validation";

    // Drops the warning from the first pass; otherwise the last check, that strict reading prints
    // nothing, would see it.
    capture.Clear();
    auto strict = Load(settings, Mode::kStrict);
    ASSERT_FALSE(strict);
    // The strict message names the key and the given text as well as the reason, since the caller
    // gets nothing else to show.
    EXPECT_EQ(strict.error().message(),
              std::string(c.key) + "=" + c.value + " in the environment or .env: " + c.why);
    // In strict mode the returned error is the only report, so a caller that prints it does not
    // show the problem twice.
    EXPECT_EQ(capture.Out(), "");
  }
}

TEST(LoadTest, TheLargestValuesInRangeAreKept) {
  // The limits are inclusive: 86400 seconds, 365 * 24 * 60 = 525600 minutes and 365 * 86400 =
  // 31536000 seconds are the constants in the header, and MustRead would report any of them that
  // was refused. GRID_LEVELS has only an upper limit here, so a negative count is read as given.
  Config c = MustRead({{"PRICE_CHECK_INTERVAL_SECONDS", "86400"},
                       {"STATUS_REPORT_INTERVAL_MINUTES", "525600"},
                       {"POST_TRADE_COOLDOWN_SECONDS", "31536000"},
                       {"GRID_LEVELS", "-3"},
                       {"API_PORT", "65535"}});
  EXPECT_EQ(c.PriceCheckIntervalSeconds, 86400);
  EXPECT_EQ(c.StatusReportIntervalMinutes, 525600);
  EXPECT_EQ(c.PostTradeCooldownSeconds, 31536000);
  EXPECT_EQ(c.GridLevels, -3);  // too few levels is the engine's to refuse, with its own line
  EXPECT_EQ(c.APIPort, 65535);
}

TEST(LoadTest, AWarningShowsOutsideTextSafelyAndBounded) {
  // 201 bytes in all, the number expected in the warning. The leading 1 makes the text start like
  // a valid integer, so the whole of it has to be judged.
  const std::string long_value = "1" + std::string(200, 'x');
  testing::LogCapture capture;
  ASSERT_TRUE(Load(FromMap({{"GRID_LEVELS", "1\n[INFO] forged"}, {"CHAIN_ID", long_value}}),
                   Mode::kWarn));
  // Two bad values, two lines. If the newline inside GRID_LEVELS were printed raw, "[INFO] forged"
  // would stand on a third line and read like a log entry of its own.
  EXPECT_EQ(capture.OutLines().size(), 2u);
  // The doubled backslash in this literal means the output holds a backslash followed by the
  // letter n, not a line break.
  EXPECT_NE(capture.Out().find("not \"1\\n[INFO] forged\""), std::string::npos);
  // A long value is cut and followed by its full length. The test leaves open where the cut falls,
  // so that length may change without touching it.
  EXPECT_NE(capture.Out().find("... (201 bytes)\" - using 1\n"), std::string::npos);
}

// The environment comes first; .env only completes it, and a key present though empty is not
// replaced by the file's value.
TEST(LookupTest, DotenvCompletesButNeverOverridesTheEnvironment) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("morva-config-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = (dir / ".env").string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next line reads it. Opening it this way later in the test also replaces the
  // earlier content.
  std::ofstream(file) << "DB_HOST=from-file\n"
                         "BOT_NAME=FileBot\n"
                         "GRID_LEVELS=12\n"
                         "GRID_LEVELS=13\n"
                         "export WALLET_ADDRESS='0xfile'\n";
  // The first lookup given to Layered has priority: GRID_LEVELS comes out as 7 although the file
  // defines it too.
  Loaded loaded =
      Read(Layered(FromMap({{"DB_HOST", ""}, {"GRID_LEVELS", "7"}}), DotenvFile(file)));
  EXPECT_TRUE(loaded.problems.empty());
  const Config& c = loaded.config;
  // Two rules meet here. The empty DB_HOST in the first layer hides "from-file", and Read then
  // treats the empty text as unset, which leaves the built-in localhost.
  EXPECT_EQ(c.DBHost, "localhost");
  EXPECT_EQ(c.BotName, "FileBot");
  EXPECT_EQ(c.GridLevels, 7);
  // The `export` prefix and the single quotes belong to the file's syntax and are not part of the
  // key or the value.
  EXPECT_EQ(c.WalletAddress, "0xfile");
  EXPECT_EQ(DotenvFile(file)("GRID_LEVELS"), "12");  // the first definition stands

  // The process's own: the environment over the working directory's .env.
  const auto old_cwd = std::filesystem::current_path();
  // PATH stands for a name the environment already has, the other for one it lacks, so one file
  // shows both outcomes.
  std::ofstream(file) << "PATH=from-file\nMORVA_CONFIG_TEST_ONLY=from-file\n";
  // The working directory belongs to the whole process, so it is changed just around the
  // ProcessSettings call and put back before any check.
  std::filesystem::current_path(dir);
  const Lookup process = ProcessSettings();
  std::filesystem::current_path(old_cwd);
  // Needs PATH to be set where the test runs, since a std::string cannot be built from the null
  // pointer getenv would return. The lookup is called after the directory was restored, so it has
  // to keep finding the file's values from there.
  EXPECT_EQ(process("PATH"), std::string(std::getenv("PATH")));
  EXPECT_EQ(process("MORVA_CONFIG_TEST_ONLY"), "from-file");
  EXPECT_EQ(std::getenv("MORVA_CONFIG_TEST_ONLY"), nullptr) << "nothing is written back";

  // One malformed line spoils the whole file; a directory named .env cannot be read as a file.
  std::ofstream(file) << "BOT_NAME=FileBot\nTHIS IS NOT A SETTING\n";
  EXPECT_EQ(DotenvFile(file)("BOT_NAME"), std::nullopt);
  // The file has to go first: a directory cannot be created under a name a regular file holds.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(DotenvFile(file)("BOT_NAME"), std::nullopt);
  // A missing file is an ordinary case: the lookup simply has no values and reports no error.
  EXPECT_EQ(DotenvFile((dir / "missing").string())("BOT_NAME"), std::nullopt);
  // The checks above do not end the test when they fail, so this removal is still reached.
  std::filesystem::remove_all(dir);
}

// Covers the credentials each mode requires. The wallet is needed in both modes and the private
// key only for live trading; problems are gathered into one message instead of stopping at the
// first. The warning about the analytics key is independent of the outcome: the last case fails
// validation and still warns.
TEST(ConfigTest, Validation) {
  struct Case {
    const char* name;
    std::string wallet;
    bool paper;
    std::string private_key;
    std::string dune_key;
    // No value means that validation must succeed.
    std::optional<std::string> error;
    bool warns;
  };
  const Case cases[] = {
      {"paper with wallet", "0xw", true, "", "", std::nullopt, true},
      {"paper with wallet and key", "0xw", true, "", "k", std::nullopt, false},
      {"paper without wallet", "", true, "", "k",
       "config validation failed:\n  WALLET_ADDRESS is required", false},
      {"live without private key", "0xw", false, "", "k",
       "config validation failed:\n  PRIVATE_KEY is required for live trading", false},
      {"live with private key", "0xw", false, "pk", "k", std::nullopt, false},
      {"live missing both", "", false, "", "",
       "config validation failed:\n  WALLET_ADDRESS is required\n"
       "  PRIVATE_KEY is required for live trading",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fills the record directly instead of through Read, because Validate must judge any Config,
    // whatever built it.
    Config cfg;
    cfg.WalletAddress = c.wallet;
    cfg.PaperTradingEnabled = c.paper;
    cfg.PrivateKey = c.private_key;
    cfg.DuneAPIKey = c.dune_key;
    testing::LogCapture capture;
    auto status = cfg.Validate();
    if (c.error) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), *c.error);
    } else {
      EXPECT_TRUE(status.has_value()) << status.error().message();
    }
    // Searches for part of the line only; its exact wording is fixed in the test of the defaults.
    EXPECT_EQ(capture.Out().find("[WARN] DUNE_API_KEY not set") != std::string::npos, c.warns);
    EXPECT_EQ(capture.Err(), "");
  }
}

// Each setting the service cannot work with is refused by name, on a wallet that is otherwise
// valid; the values at the edges of each range pass.
TEST(ConfigTest, UnusableSettingsAreRefused) {
  struct Case {
    std::string name;
    // Changes a Config that is otherwise valid, so the expected problem can only stem from this
    // change.
    std::function<void(Config&)> set;
    std::optional<std::string> problem;
  };
  const std::string cap_rule = "API_MAX_CONNECTIONS must be between 1 and 1000000";
  const std::string port_rule =
      "DB_PORT must be a port (1 to 65535) or a comma-separated list of them";
  const std::string api_port_rule = "API_PORT must be between 1 and 65535";
  // One message covers length and content, so the cases have to separate them: 0123456789abcdef
  // has exactly the 16 characters needed, the next token has 15, and the one with a blank has 17
  // and fails for the blank alone.
  const std::string token_rule =
      "API_TOKEN must be at least 16 characters, printable and without blanks";
  // A vector and not an array, because the loops below append the port, host and connection cases.
  // The case with metrics on 3001 clashes with the default API_PORT, which it leaves unchanged.
  std::vector<Case> cases = {
      {"defaults", [](Config&) {}, std::nullopt},
      {"loopback", [](Config& c) { c.APIBindAddress = "127.0.0.1"; }, std::nullopt},
      {"IPv6", [](Config& c) { c.APIBindAddress = "::1"; }, std::nullopt},
      {"a name", [](Config& c) { c.APIBindAddress = "localhost"; },
       "API_BIND_ADDRESS must be an IP address such as 127.0.0.1 or ::1"},
      {"metrics on a name", [](Config& c) { c.MetricsBindAddress = "0.0.0.0:9"; },
       "METRICS_BIND_ADDRESS must be an IP address such as 127.0.0.1 or ::1"},
      {"a good token", [](Config& c) { c.APIToken = "0123456789abcdef"; }, std::nullopt},
      {"a short token", [](Config& c) { c.APIToken = "0123456789abcde"; }, token_rule},
      {"a blank in it", [](Config& c) { c.APIToken = "0123456789 abcdef"; }, token_rule},
      {"metrics apart", [](Config& c) { c.MetricsPort = 9464; }, std::nullopt},
      {"metrics on the API's port", [](Config& c) { c.MetricsPort = 3001; },
       "METRICS_PORT must differ from API_PORT (0 serves /metrics on the API's port)"},
      {"pool pricing without a node", [](Config& c) { c.PaperPriceFromPool = true; },
       "PAPER_PRICE_FROM_POOL needs ETHEREUM_API_ENDPOINT: the node whose pool prices the paper "
       "trades"},
      {"pool pricing with a node",
       [](Config& c) {
         c.PaperPriceFromPool = true;
         c.EthereumAPIEndpoint = "http://127.0.0.1:8545";
       },
       std::nullopt},
      // Live trades are the pool's anyway: the setting is not read there.
      {"pool pricing live",
       [](Config& c) {
         c.PaperPriceFromPool = true;
         c.PaperTradingEnabled = false;
         c.PrivateKey = "pk";
       },
       std::nullopt},
  };
  // Values on both sides of each limit: 0, -1 and 1000001 are refused, 1 and 1000000 pass. The
  // lambda copies `cap`, as it runs after this loop has ended.
  for (int64_t cap : {int64_t{0}, int64_t{-1}, int64_t{1'000'001}, int64_t{1}, int64_t{1'000'000}}) {
    cases.push_back({"API_MAX_CONNECTIONS " + std::to_string(cap),
                     [cap](Config& c) { c.APIMaxConnections = cap; },
                     cap >= 1 && cap <= 1'000'000 ? std::nullopt : std::optional(cap_rule)});
  }
  struct Hosts {
    std::string host, port;
    int64_t api_port;
    std::optional<std::string> problem;
  };
  // Blanks around the commas are accepted and an empty entry is not. One port serves any number of
  // hosts; otherwise the counts must match, so 3 ports for 2 hosts is an error. That row also
  // carries API port 65535: since the message is compared whole, it shows the highest port is
  // accepted.
  const Hosts hosts[] = {
      {"localhost", "5432", 3001, std::nullopt},
      {"db1,db2,db3", "5432", 3001, std::nullopt},
      {"db1, db2", "5432, 5433", 1, std::nullopt},
      {"db1,db2", "5432,5433,5434", 65535,
       "DB_PORT lists 3 ports for 2 hosts: give one port for all of them or one for each"},
      {"db1,,db2", "5432", 3001, "DB_HOST must be a host or a comma-separated list of hosts"},
      {"db1", "0", 3001, port_rule},
      {"db1,db2", "5432,x", 3001, port_rule},
      {"db1", "65536", 3001, port_rule},
      {"db1", "5432", 0, api_port_rule},
      {"db1", "5432", 65536, api_port_rule},
  };
  for (const Hosts& h : hosts) {
    // Captures the row by value for the same reason as above: the function outlives the loop
    // variable's turn.
    cases.push_back({h.host + " / " + h.port + " / " + std::to_string(h.api_port),
                     [h](Config& c) {
                       c.DBHost = h.host;
                       c.DBPort = h.port;
                       c.APIPort = h.api_port;
                     },
                     h.problem});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.WalletAddress = "0xw";
    // With the analytics key present, validation has nothing to warn about in any case.
    cfg.DuneAPIKey = "k";
    c.set(cfg);
    auto status = cfg.Validate();
    if (!c.problem) {
      EXPECT_TRUE(status.has_value()) << status.error().message();
    } else {
      ASSERT_FALSE(status.has_value());
      // The message must hold this one problem and no other, so a setting that set off a second
      // rule would fail here.
      EXPECT_EQ(status.error().message(), "config validation failed:\n  " + *c.problem);
    }
  }
}

TEST(ConfigTest, PrintShowsTheApiAccessOnlyWhenSetAndNeverTheToken) {
  Config c;
  c.WalletAddress = "0x1234567890abcdef1234567890abcdef12345678";
  testing::LogCapture capture;
  c.Print();
  // The access block is left out altogether while its settings have their defaults.
  EXPECT_EQ(capture.Out().find("API Access"), std::string::npos);

  c.APIBindAddress = "127.0.0.1";
  c.APIToken = "secret-api-token-0123";
  c.APIAllowedHosts = "localhost,bot.example";
  c.MetricsPort = 9464;
  capture.Clear();
  c.Print();
  EXPECT_NE(capture.Out().find("  Dune API: not set (fallback mode)\n" + std::string(38, '-') +
                               "\n"
                               "API Access Configuration:\n"
                               "  Bind: 127.0.0.1\n"
                               "  Token: configured\n"
                               "  Allowed Origins: *\n"
                               "  Allowed Hosts: localhost,bot.example\n"
                               "  Metrics: 127.0.0.1 port 9464\n" +
                               std::string(38, '=') + "\n"),
            std::string::npos)
      << capture.Out();
  // Looks for the beginning of the token only, so a shortened token in the output would be found
  // too.
  EXPECT_EQ(capture.Out().find("secret-api-token"), std::string::npos);
}

TEST(ConfigTest, PrintPaperMode) {
  Config c;
  // Longer than 16 characters, so it is shown as its first 10, three dots and its last 6:
  // 0x12345678...345678.
  c.WalletAddress = "0x1234567890abcdef1234567890abcdef12345678";  // 42 characters
  c.DBPassword = "secret-db-password";
  c.DuneAPIKey = "secret-dune-key";
  c.PrivateKey = "secret-private-key";
  c.WebhookURL = "https://hooks.example/secret-webhook";
  testing::LogCapture capture;
  c.Print();
  // U+2550 takes three bytes in UTF-8, so the rule of 40 cannot be made with the (count, char)
  // constructor used for the plain dashes.
  const std::string heavy = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\u2550";
    return s;
  }();
  const std::string dashes(38, '-');
  // Compares the entire output, so an added, missing or moved line in the default paper block has
  // to be reflected here.
  EXPECT_EQ(capture.Out(),
            "=== ETH Grid Trading Bot Configuration ===\n" + heavy +
                "\n"
                "  PAPER TRADING MODE ENABLED\n"
                "  No real transactions will execute\n" +
                heavy +
                "\n"
                "Paper Initial ETH: 1.0000\n"
                "Paper Initial USDC: 1000.00\n"
                "Paper Slippage: 0-0.5%\n"
                "Paper Gas Simulation: true\n" +
                dashes +
                "\n"
                "Chain ID: 1\n"
                "Wallet: 0x12345678...345678\n"
                "Trading Pair: ETH/USDC\n"
                "Quote Token: USDC (0xA0b86991...)\n" +
                dashes +
                "\n"
                "Grid Configuration:\n"
                "  Levels: 10\n"
                "  Spacing: 2.0%\n"
                "  Amount/Grid: $100\n" +
                dashes +
                "\n"
                "Support/Resistance Configuration:\n"
                "  S/R Method: simple\n"
                "  S/R Refresh: every 48 hours\n"
                "  S/R Lookback: 14 days\n"
                "  Dune API: configured\n" +
                std::string(38, '=') + "\n");
  // The comparison above would already catch a leak; this loop names the secret that appeared.
  for (const char* secret : {"secret-db-password", "secret-dune-key", "secret-private-key",
                             "secret-webhook"}) {
    EXPECT_EQ(capture.Out().find(secret), std::string::npos) << secret;
  }
}

TEST(ConfigTest, PrintLiveModeAndShortAddresses) {
  Config c;
  c.PaperTradingEnabled = false;
  // At 10 + 6 = 16 characters the shortened form would hide nothing, so the line is dropped.
  c.WalletAddress = "0x1234567890abcd";  // 16 characters: no wallet line
  // Shorter than the 10 characters truncAddr keeps, so it appears whole, and the dots follow all
  // the same.
  c.QuoteTokenAddress = "0xShort";
  c.QuoteTokenSymbol = "DAI";
  // Exactly halfway between 1.2 and 1.3, and exact in binary, so one decimal rounds to the even
  // digit: 1.2, not 1.3. The amount of 99.5 below is such a tie too and becomes 100.
  c.GridSpacingPercent = 1.25;
  c.AmountPerGrid = 99.5;
  testing::LogCapture capture;
  c.Print();
  auto lines = capture.OutLines();
  // Guards the fixed indexes below: with fewer lines, reading lines[5] would run past the end.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[1], "  LIVE TRADING MODE");
  EXPECT_EQ(lines[2], std::string(38, '-'));
  EXPECT_EQ(lines[3], "Chain ID: 1");
  EXPECT_EQ(lines[4], "Trading Pair: ETH/DAI");
  EXPECT_EQ(lines[5], "Quote Token: DAI (0xShort...)");
  EXPECT_EQ(capture.Out().find("Wallet:"), std::string::npos);
  EXPECT_NE(capture.Out().find("  Spacing: 1.2%\n"), std::string::npos);
  EXPECT_NE(capture.Out().find("  Amount/Grid: $100\n"), std::string::npos);
  EXPECT_NE(capture.Out().find("  Dune API: not set (fallback mode)\n"), std::string::npos);

  capture.Clear();
  // One character above the limit is enough for the line to appear, with the last six characters,
  // 0abcde, after the dots.
  c.WalletAddress = "0x1234567890abcde";  // 17 characters
  c.Print();
  EXPECT_NE(capture.Out().find("Wallet: 0x12345678...0abcde\n"), std::string::npos);
}

// A gas of one's own is shown under the simulation line; the default adds no line.
TEST(ConfigTest, PrintShowsAPaperGasOfOnesOwn) {
  Config c;
  c.PaperGasETH = 0.0002;
  testing::LogCapture capture;
  // Print works on a record that Validate would refuse: no wallet is set here.
  c.Print();
  // The amount has six decimals; with four, as for the initial ETH, smaller gas figures would
  // round to zero. Searching for both lines in one piece also fixes their order.
  EXPECT_NE(capture.Out().find("Paper Gas Simulation: true\nPaper Gas: 0.000200 ETH per trade\n"),
            std::string::npos)
      << capture.Out();
  c.PaperTradingEnabled = false;
  capture.Clear();
  c.Print();
  // The shorter text also matches "Paper Gas Simulation", so this shows that live mode drops both
  // lines, whatever PaperGasETH holds.
  EXPECT_EQ(capture.Out().find("Paper Gas"), std::string::npos);
}

// Pool pricing is named in the paper block when on; off adds no line.
TEST(ConfigTest, PrintNamesPoolPricingOnlyWhenOn) {
  Config c;
  c.PaperPriceFromPool = true;
  // The limit printed is this one, the live slippage limit, and not PaperSlippagePercent, whose
  // simulated slippage pool pricing replaces.
  c.MaxSlippagePercent = 0.8;
  testing::LogCapture capture;
  c.Print();
  EXPECT_NE(capture.Out().find("Paper Gas Simulation: true\nPaper Pricing: the pool's quote and "
                               "the node's gas price (limit: 0.8% from the level)\n"),
            std::string::npos)
      << capture.Out();
  c.PaperPriceFromPool = false;
  capture.Clear();
  c.Print();
  EXPECT_EQ(capture.Out().find("Paper Pricing"), std::string::npos);
}

// The classic re-arm rule is named under the grid's lines; the default adds no line.
TEST(ConfigTest, PrintNamesTheClassicReArmRule) {
  Config c;
  c.GridRearmMode = "classic";
  testing::LogCapture capture;
  c.Print();
  // The line must come directly after the amount, so it stays within the grid's block.
  EXPECT_NE(capture.Out().find("  Amount/Grid: $100\n  Re-arm: classic (a buy arms a sell one "
                               "level up, a sell a buy one level down)\n"),
            std::string::npos)
      << capture.Out();
  c.GridRearmMode = "neighbour";
  capture.Clear();
  c.Print();
  EXPECT_EQ(capture.Out().find("Re-arm"), std::string::npos);
}

TEST(TruncAddrTest, FirstTenOrAll) {
  EXPECT_EQ(truncAddr("0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48"), "0xA0b86991");
  // Exactly 10 characters: the boundary where nothing is cut off.
  EXPECT_EQ(truncAddr("0x12345678"), "0x12345678");
  EXPECT_EQ(truncAddr("0x1"), "0x1");
  EXPECT_EQ(truncAddr(""), "");
  EXPECT_EQ(boolLabel(true, "a", "b"), "a");
  EXPECT_EQ(boolLabel(false, "a", "b"), "b");
}

// What libpq reads back from a URL, so the test checks the meaning, not one spelling of it.
std::map<std::string, std::string> ParsedByLibpq(const std::string& url) {
  // Stays null if libpq gives no message, for example when it runs out of memory; the fallback
  // text below covers that.
  char* err = nullptr;
  // Only parses the URL. It opens no connection and fills in no defaults, so what comes back was
  // written in the URL itself.
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  std::map<std::string, std::string> out;
  if (opts == nullptr) {
    // Stored under a key that is no connection option, so callers can tell a failed parse from a
    // parsed URL. The text is copied before libpq's buffer is released.
    out["error"] = err ? err : "unknown";
    PQfreemem(err);
    return out;
  }
  // The array has no length; an entry with a null keyword ends it.
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // Options absent from the URL have a null value and are left out, so reading one with
    // operator[] gives an empty string. That is how the case with no user and no password matches.
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  // Frees the values too, which is why they were copied into the map first.
  PQconninfoFree(opts);
  return out;
}

TEST(DSNTest, DefaultsMatchTheUsualURL) {
  Config c;
  // An empty user and password still leave their separators, ":@". Here the exact spelling is
  // fixed, while the tests below compare what libpq understands.
  EXPECT_EQ(c.DSN(),
            "postgres://:@localhost:5432/morva_grid_trader?sslmode=disable&"
            "target_session_attrs=read-write");
  // The target for display has neither user nor password, in contrast to the URL.
  EXPECT_EQ(c.DBTarget(), "localhost:5432/morva_grid_trader");
  c.DBUser = "trader";
  c.DBPassword = "pw";
  c.DBHost = "db.internal";
  c.DBPort = "6543";
  c.DBName = "grid";
  c.DBSSLMode = "verify-full";
  EXPECT_EQ(c.DSN(),
            "postgres://trader:pw@db.internal:6543/grid?sslmode=verify-full&"
            "target_session_attrs=read-write");
}

TEST(DSNTest, SpecialCharactersReachTheServerIntact) {
  struct Case {
    std::string user, password, host, name;
  };
  // Each row holds characters with a meaning in a URL: an unescaped @ or / would end the password
  // early, ? would start the parameters, and % would start an escape. The plus and the blank must
  // stay apart, as libpq does not read a plus as a blank. The IPv6 address contains colons that
  // could be taken for the port separator, and the socket directory has slashes that could be
  // taken for the start of the database name.
  const Case cases[] = {
      {"trader", "p@ss:w/rd?x#y%z&a=b", "127.0.0.1", "morva_grid_trader"},
      {"us@er:name", "plain", "localhost", "db/with?odd#chars"},
      {"space user", "sp ace+plus", "db.internal", "naïve db"},
      {"", "", "::1", "morva"},
      {"u", "p", "/var/run/postgresql", "morva"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.host + " / " + c.name);
    Config cfg;
    cfg.DBUser = c.user;
    cfg.DBPassword = c.password;
    cfg.DBHost = c.host;
    cfg.DBPort = "5433";
    cfg.DBName = c.name;
    auto got = ParsedByLibpq(cfg.DSN());
    // Comes before the lookups below, so a URL libpq refuses ends the test with its message
    // instead of a row of empty values.
    ASSERT_EQ(got.count("error"), 0u) << got["error"];
    EXPECT_EQ(got["user"], c.user);
    EXPECT_EQ(got["password"], c.password);
    EXPECT_EQ(got["host"], c.host);
    EXPECT_EQ(got["port"], "5433");
    EXPECT_EQ(got["dbname"], c.name);
    EXPECT_EQ(got["sslmode"], "disable");
    EXPECT_EQ(got["target_session_attrs"], "read-write");
  }
}

// A replicated cluster: libpq is given every host with its port, in order, and tries them in turn
// for the one that takes writes.
TEST(DSNTest, EveryHostReachesLibpqWithItsPort) {
  struct Case {
    std::string hosts, ports, want_hosts, want_ports, target;
  };
  // A single port is repeated for each host, so 5432 for two hosts reaches libpq as 5432,5432.
  // Blanks around a host are removed, and a list may mix names, addresses and socket directories.
  // DBTarget repeats the database name after every host and writes ::1 without brackets.
  const Case cases[] = {
      {"db1,db2", "5432", "db1,db2", "5432,5432", "db1:5432/morva,db2:5432/morva"},
      {"db1, ::1 ,/run/pg", "6001,6002,6003", "db1,::1,/run/pg", "6001,6002,6003",
       "db1:6001/morva,::1:6002/morva,/run/pg:6003/morva"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosts);
    Config cfg;
    cfg.DBUser = "u";
    cfg.DBPassword = "p";
    cfg.DBHost = c.hosts;
    cfg.DBPort = c.ports;
    cfg.DBName = "morva";
    auto got = ParsedByLibpq(cfg.DSN());
    ASSERT_EQ(got.count("error"), 0u) << got["error"];
    // Order matters as well as content: libpq pairs the first port with the first host, so a
    // reordered list would connect to the wrong port.
    EXPECT_EQ(got["host"], c.want_hosts);
    EXPECT_EQ(got["port"], c.want_ports);
    EXPECT_EQ(cfg.DBTarget(), c.target);
  }
}

}  // namespace
}  // namespace morva::config
