/*
 * Exercises the configuration from the environment through to its uses: the typed readers, Load
 * with its .env file, Validate, Print and the database URL that DSN builds. The kFields table
 * drives the tests of defaults and of key-to-member mapping, and it also tells the ConfigTest
 * fixture which variables to save, clear and restore, so a setting without a row is neither
 * checked there nor isolated. Tests that set variables or call Load use that fixture; those on
 * DSNTest fill a Config directly and need no environment. Environment and working directory belong
 * to the whole process, so fixture tests cannot run concurrently in threads of one process.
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
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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
  const char* key;
  const char* sample;
  // Must hold the same variant alternative as the member. Variant equality compares the
  // alternative before the value, so int64_t{1} and 1.0 are unequal and a row of the wrong type
  // fails even when its number is right.
  Value from_sample;
  Value fallback;
  Member member;
};

using namespace std::string_literals;

// The literals are explicitly typed (int64_t{1}, "dk"s) to pick the alternative matching the
// member. Rows without a key repeat the same address as sample result and default, which lets both
// table-driven tests run over them without a special case.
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
    // The fixed addresses have no key: Load leaves them as they are whatever is set.
    {nullptr, nullptr, "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2"s,
     "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2"s, &Config::WETHAddress},
    {nullptr, nullptr, "0x7a250d5630B4cF539739dF2C5dAcb4c659F2488D"s,
     "0x7a250d5630B4cF539739dF2C5dAcb4c659F2488D"s, &Config::UniswapRouterAddress},
    {"SR_METHOD", "sm", "sm"s, "simple"s, &Config::SRMethod},
    {"SR_REFRESH_HOURS", "1004", int64_t{1004}, int64_t{48}, &Config::SRRefreshHours},
    {"SR_LOOKBACK_DAYS", "1005", int64_t{1005}, int64_t{14}, &Config::SRLookbackDays},
    {"MAX_DAILY_TRADES", "1006", int64_t{1006}, int64_t{50}, &Config::MaxDailyTrades},
    {"MAX_POSITION_SIZE_USD", "1.25", 1.25, 10000.0, &Config::MaxPositionSizeUSD},
    {"STOP_LOSS_PERCENT", "2.25", 2.25, 0.0, &Config::StopLossPercent},
    {"TAKE_PROFIT_PERCENT", "3.25", 3.25, 0.0, &Config::TakeProfitPercent},
    {"PAPER_TRADING_ENABLED", "no", false, true, &Config::PaperTradingEnabled},
    {"PAPER_INITIAL_ETH", "4.25", 4.25, 1.0, &Config::PaperInitialETH},
    {"PAPER_INITIAL_USDC", "5.25", 5.25, 1000.0, &Config::PaperInitialUSDC},
    {"PAPER_SLIPPAGE_PERCENT", "6.25", 6.25, 0.5, &Config::PaperSlippagePercent},
    {"PAPER_SIMULATE_GAS", "false", false, true, &Config::PaperSimulateGas},
    {"GRID_LEVELS", "1007", int64_t{1007}, int64_t{10}, &Config::GridLevels},
    {"GRID_SPACING_PERCENT", "7.25", 7.25, 2.0, &Config::GridSpacingPercent},
    {"GRID_BASE_PRICE", "8.25", 8.25, 0.0, &Config::GridBasePrice},
    {"AMOUNT_PER_GRID", "9.25", 9.25, 100.0, &Config::AmountPerGrid},
    {"SLIPPAGE_TOLERANCE", "10.25", 10.25, 1.5, &Config::SlippageTolerance},
    {"GAS_MULTIPLIER", "11.25", 11.25, 1.2, &Config::GasMultiplier},
    {"MIN_PROFIT_PERCENT", "12.25", 12.25, 0.5, &Config::MinProfitPercent},
    {"GAS_LIMIT", "1008", int64_t{1008}, int64_t{250000}, &Config::GasLimit},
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
};

// The variable the reader tests use; cleared with the others.
constexpr const char* kScratchKey = "MORVA_CONFIG_TEST";

// The visit recovers the concrete member pointer, so the Value built from it takes the member's
// own type: a bool stays a bool and does not turn into an integer. That makes the result directly
// comparable with from_sample and fallback.
Value Get(const Config& c, const Member& member) {
  return std::visit([&](auto pointer) { return Value(c.*pointer); }, member);
}

// Label for failure traces. A row without a key is told apart by its address; std::get throws if
// such a row holds anything but a string, so a new keyless row of another type needs a change
// here.
std::string Name(const Field& f) {
  return f.key ? f.key : "no key: " + std::get<std::string>(f.fallback);
}

// Runs each test with none of the configuration keys set and in an empty working directory, so
// neither the developer's environment nor a .env file in the checkout leaks in.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : Keys()) {
      // Copied into a string before unsetenv, which may invalidate the pointer from getenv.
      // Variables that were not set get no entry, so TearDown leaves them unset; one set to an
      // empty string does get an entry and comes back empty.
      if (const char* v = std::getenv(key)) saved_[key] = v;
      ::unsetenv(key);
    }
    old_cwd_ = std::filesystem::current_path();
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("morva-config-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Load picks up .env from the working directory, so from here on only a file written by the
    // test itself can be found.
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it. Otherwise the process would stand in a removed
    // directory and current_path in the next SetUp would fail.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
    // Clears whatever the test set before restoring. Without this, a variable that was unset at
    // the start would carry its test value into the next test, since saved_ has nothing to put
    // over it.
    for (const char* key : Keys()) ::unsetenv(key);
    for (const auto& [key, value] : saved_) ::setenv(key.c_str(), value.c_str(), 1);
  }
  void WriteDotenv(const std::string& text) {
    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // the file closed before Load reads it. A second call replaces the earlier content.
    std::ofstream(dir_ / ".env") << text;
  }
  static std::vector<const char*> Keys() {
    // Built from the table so that SetUp and TearDown cover the same names. The pointers refer to
    // string literals and stay valid for the whole run.
    std::vector<const char*> keys{kScratchKey};
    for (const Field& f : kFields) {
      if (f.key) keys.push_back(f.key);
    }
    return keys;
  }
  // Sets `key` to `value`, or unsets it for nullopt.
  static void SetOrUnset(const char* key, const std::optional<std::string>& value) {
    if (value) ::setenv(key, value->c_str(), 1);
    else ::unsetenv(key);
  }
  // Uses EXPECT because the ASSERT macros only work in functions returning void. When Load fails,
  // the test is marked failed but goes on with a default Config, so further mismatches may follow
  // from the first failure.
  static Config MustLoad() {
    auto cfg = Load();
    EXPECT_TRUE(cfg.has_value());
    return cfg.value_or(Config{});
  }

  std::filesystem::path dir_;

 private:
  // Original values of the keys that were set when the test began, empty ones included.
  std::map<std::string, std::string> saved_;
  std::filesystem::path old_cwd_;
};

// The whole text must be a decimal number that fits in 64 bits; otherwise the fallback 10 is
// returned. Leading zeros do not mean octal ("007" is 7), and "1e3" gives 10, neither 1 nor 1000.
// Out-of-range input is not clamped: 9223372036854775807 is accepted, one more falls back.
TEST_F(ConfigTest, IntegerReader) {
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    int64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 10},
      {"", 10},
      {"-3", -3},
      {"+7", 7},
      {"0", 0},
      {"007", 7},
      {"ten", 10},
      {" 10", 10},
      {"10 ", 10},
      {"10.0", 10},
      {"1e3", 10},
      {"0x10", 10},
      {"-", 10},
      {"+", 10},
      {"1_000", 10},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", 10},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", 10},
      {"99999999999999999999999", 10},
  };
  for (const auto& c : cases) {
    // An empty value shows as a blank trace, which is why the unset case gets a visible marker.
    SCOPED_TRACE(c.value.value_or("<unset>"));
    SetOrUnset(kScratchKey, c.value);
    EXPECT_EQ(envInt(kScratchKey, 10), c.want);
  }
}

// The fallback 2.5 differs from each number the texts could be misread as, so a partial parse
// shows: "1,5" or "1 " read as 1 would fail. Overflow and the words for infinity and NaN fall
// back, which keeps non-finite values out of the settings, while underflow gives zero.
TEST_F(ConfigTest, RealReader) {
  struct Case {
    std::optional<std::string> value;
    double want;
  };
  const Case cases[] = {
      {std::nullopt, 2.5},
      {"", 2.5},
      {"1", 1},
      {"-0.75", -0.75},
      {"+3.5", 3.5},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1.5E-2", 0.015},
      {"1e-400", 0},  // too small to represent: rounds to zero like any tiny value
      {"1e400", 2.5},
      {"-1e400", 2.5},
      {"inf", 2.5},
      {"NaN", 2.5},
      {"0x10", 2.5},
      {" 1", 2.5},
      {"1 ", 2.5},
      {"1,5", 2.5},
      {"1e", 2.5},
      {".", 2.5},
      {"abc", 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    SetOrUnset(kScratchKey, c.value);
    // Allows a few units in the last place, so that 1.5E-2 need not match the literal 0.015 bit
    // for bit.
    EXPECT_DOUBLE_EQ(envFloat(kScratchKey, 2.5), c.want);
  }
}

TEST_F(ConfigTest, BooleanAndStringReaders) {
  struct Case {
    std::optional<std::string> value;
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
    SetOrUnset(kScratchKey, c.value);
    // With true as the fallback, a false result proves that the text was judged on its own. "on"
    // and "y" therefore switch a setting off, and so does " true", because spaces are not trimmed.
    EXPECT_EQ(envBool(kScratchKey, true), c.want_if_fallback_true);
  }

  ::setenv(kScratchKey, "  padded value ", 1);
  // Strings come back untrimmed, so spaces in a password or name survive.
  EXPECT_EQ(envStr(kScratchKey, "fb"), "  padded value ");
  ::setenv(kScratchKey, "", 1);
  EXPECT_EQ(envStr(kScratchKey, "fb"), "fb");
}

TEST_F(ConfigTest, EmptyEnvironmentGivesEveryDefault) {
  ::setenv("WALLET_ADDRESS", "0xabc", 1);
  // The wallet set above is there for Validate, which refuses an empty one; Load itself succeeds
  // without it, as PaperModeSwitch shows.
  Config c = MustLoad();
  EXPECT_EQ(c.WalletAddress, "0xabc");
  for (const Field& f : kFields) {
    // Its row expects an empty default, which no longer holds once the variable is set. The
    // comparison works because Member is a variant of member pointers, which can be tested for
    // equality.
    if (f.member == Member(&Config::WalletAddress)) continue;
    SCOPED_TRACE(Name(f));
    EXPECT_EQ(Get(c, f.member), f.fallback);
  }

  // Starts after Load, so the exact comparison below covers only what Validate prints.
  testing::LogCapture capture;
  EXPECT_TRUE(c.Validate().has_value());
  EXPECT_EQ(capture.Out(),
            "[WARN] DUNE_API_KEY not set \u2014 will use current price for grid center "
            "(fallback mode)\n");
}

// Every key reaches its own field: a swapped or misspelt key shows up as a wrong value here.
TEST_F(ConfigTest, EachKeyFillsItsField) {
  // All keys are set before the single Load. With distinct samples, two swapped string keys such
  // as DB_NAME and DB_USER would show up as "du" where "dn" is expected.
  for (const Field& f : kFields) {
    if (f.key) ::setenv(f.key, f.sample, 1);
  }
  Config c = MustLoad();
  for (const Field& f : kFields) {
    SCOPED_TRACE(Name(f));
    // Validate is not called, so samples need only be readable, not sensible: "qa" is no real
    // token address, yet it must arrive unchanged.
    EXPECT_EQ(Get(c, f.member), f.from_sample);
  }
}

// Live trading needs an explicit word: a missing or empty variable stays in paper mode. The loop
// also relies on Load reading the environment afresh at each call.
TEST_F(ConfigTest, PaperModeSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool paper;
  };
  const Case cases[] = {{"no", false}, {"YES", true}, {"", true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    SetOrUnset("PAPER_TRADING_ENABLED", c.value);
    EXPECT_EQ(MustLoad().PaperTradingEnabled, c.paper);
  }
}

TEST_F(ConfigTest, DotenvCompletesButNeverOverridesTheEnvironment) {
  WriteDotenv(
      "DB_HOST=from-file\n"
      "BOT_NAME=FileBot\n"
      "GRID_LEVELS=12\n"
      "export WALLET_ADDRESS='0xfile'\n");
  ::setenv("DB_HOST", "", 1);          // present though empty: the file must not replace it
  ::setenv("GRID_LEVELS", "7", 1);
  Config c = MustLoad();
  // Two rules meet here. The empty variable counts as present, so "from-file" is not applied; the
  // string reader then treats empty as unset and yields the built-in default.
  EXPECT_EQ(c.DBHost, "localhost");
  EXPECT_EQ(c.BotName, "FileBot");
  // The environment's 7 wins over the file's 12.
  EXPECT_EQ(c.GridLevels, 7);
  // The "export " prefix and the single quotes are syntax of the file and do not become part of
  // the value.
  EXPECT_EQ(c.WalletAddress, "0xfile");
}

TEST_F(ConfigTest, UnusableDotenvIsIgnored) {
  // One malformed line spoils the whole file; nothing from it applies and Load still succeeds.
  WriteDotenv("BOT_NAME=FileBot\nTHIS IS NOT A SETTING\n");
  // The good line comes before the bad one, so a loader that applied settings while still parsing
  // would return FileBot here.
  EXPECT_EQ(MustLoad().BotName, "MorvaGridTrader");

  // A directory named .env cannot be read as a file.
  std::filesystem::remove(dir_ / ".env");
  // The regular file has to be removed first, since a directory cannot be created under a name
  // already taken by a file.
  std::filesystem::create_directory(dir_ / ".env");
  EXPECT_EQ(MustLoad().BotName, "MorvaGridTrader");
}

// Problems are collected, not reported one at a time: with wallet and private key both missing,
// the message lists both in a fixed order. A missing Dune key is only a warning and does not
// affect the result, and it is printed even when validation fails, as the last case shows.
TEST_F(ConfigTest, Validation) {
  struct Case {
    const char* name;
    std::string wallet;
    bool paper;
    std::string private_key;
    std::string dune_key;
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
    // A fresh Config carries the built-in defaults, which pass the remaining checks, so the
    // outcome depends on the four members set below.
    Config cfg;
    cfg.WalletAddress = c.wallet;
    cfg.PaperTradingEnabled = c.paper;
    cfg.PrivateKey = c.private_key;
    cfg.DuneAPIKey = c.dune_key;
    testing::LogCapture capture;
    auto status = cfg.Validate();
    if (c.error) {
      // ASSERT, because the next line reads error(), which is valid only when the status holds
      // one.
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), *c.error);
    } else {
      // The streamed part is evaluated only when the expectation fails, so error() is not touched
      // on a successful status.
      EXPECT_TRUE(status.has_value()) << status.error().message();
    }
    // Compares presence with the expected flag, so an unwanted warning fails just as a missing one
    // does.
    EXPECT_EQ(capture.Out().find("[WARN] DUNE_API_KEY not set") != std::string::npos, c.warns);
    EXPECT_EQ(capture.Err(), "");
  }
}

// Probes both ends of the range and their outer neighbours: 1 and 1000000 pass, 0 and 1000001 are
// refused. The wallet and Dune key are filled in so that the cap is the only possible complaint.
TEST_F(ConfigTest, ApiConnectionCapMustBeUsable) {
  const std::string refusal =
      "config validation failed:\n  API_MAX_CONNECTIONS must be between 1 and 1000000";
  for (int64_t cap : {int64_t{0}, int64_t{-1}, int64_t{1'000'001}, int64_t{1}, int64_t{1'000'000}}) {
    SCOPED_TRACE(cap);
    Config cfg;
    cfg.WalletAddress = "0xw";
    cfg.DuneAPIKey = "k";
    cfg.APIMaxConnections = cap;
    auto status = cfg.Validate();
    if (cap >= 1 && cap <= 1'000'000) {
      EXPECT_TRUE(status.has_value()) << status.error().message();
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), refusal);
    }
  }
}

// One port may serve all hosts, or there must be as many ports as hosts: three hosts with "5432"
// pass, two hosts with three ports do not. Spaces after commas are accepted, empty entries are
// not. The API port is checked at 1 and 65535 and just outside them.
TEST_F(ConfigTest, DatabaseHostsAndPortsAndTheAPIPortMustBeUsable) {
  struct Case {
    std::string host, port;
    int64_t api_port;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"localhost", "5432", 3001, std::nullopt},
      {"db1,db2,db3", "5432", 3001, std::nullopt},
      {"db1, db2", "5432, 5433", 1, std::nullopt},
      {"db1,db2", "5432,5433,5434", 65535,
       "DB_PORT lists 3 ports for 2 hosts: give one port for all of them or one for each"},
      {"db1,,db2", "5432", 3001, "DB_HOST must be a host or a comma-separated list of hosts"},
      {"db1", "0", 3001, "DB_PORT must be a port (1 to 65535) or a comma-separated list of them"},
      {"db1,db2", "5432,x", 3001,
       "DB_PORT must be a port (1 to 65535) or a comma-separated list of them"},
      {"db1", "65536", 3001,
       "DB_PORT must be a port (1 to 65535) or a comma-separated list of them"},
      {"db1", "5432", 0, "API_PORT must be between 1 and 65535"},
      {"db1", "5432", 65536, "API_PORT must be between 1 and 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.port + " / " + std::to_string(c.api_port));
    Config cfg;
    cfg.WalletAddress = "0xw";
    cfg.DuneAPIKey = "k";
    cfg.DBHost = c.host;
    cfg.DBPort = c.port;
    cfg.APIPort = c.api_port;
    auto status = cfg.Validate();
    if (!c.problem) {
      EXPECT_TRUE(status.has_value()) << status.error().message();
    } else {
      ASSERT_FALSE(status.has_value());
      // Matches the full message, so a second problem reported alongside the expected one fails
      // too. In the three-ports case this also shows that API port 65535 raises no complaint.
      EXPECT_EQ(status.error().message(), "config validation failed:\n  " + *c.problem);
    }
  }
}

TEST_F(ConfigTest, PrintPaperMode) {
  Config c;
  c.WalletAddress = "0x1234567890abcdef1234567890abcdef12345678";  // 42 characters
  c.DBPassword = "secret-db-password";
  c.DuneAPIKey = "secret-dune-key";
  c.PrivateKey = "secret-private-key";
  c.WebhookURL = "https://hooks.example/secret-webhook";
  testing::LogCapture capture;
  c.Print();
  // The box character takes three bytes in UTF-8, so the string constructor that repeats a single
  // char cannot build this line.
  const std::string heavy = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\u2550";
    return s;
  }();
  const std::string dashes(38, '-');
  // Pins the layout and the rounding: four decimals for ETH, two for USDC, one for the spacing,
  // none for the amount. The wallet appears as its first ten and last six characters, and the Dune
  // key only as "configured".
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
  // The exact comparison above would already catch a leak; this loop names the leaked secret in
  // the failure message.
  for (const char* secret : {"secret-db-password", "secret-dune-key", "secret-private-key",
                             "secret-webhook"}) {
    EXPECT_EQ(capture.Out().find(secret), std::string::npos) << secret;
  }
}

TEST_F(ConfigTest, PrintLiveModeAndShortAddresses) {
  Config c;
  c.PaperTradingEnabled = false;
  c.WalletAddress = "0x1234567890abcd";  // 16 characters: no wallet line
  c.QuoteTokenAddress = "0xShort";
  c.QuoteTokenSymbol = "DAI";
  // Exactly halfway between 1.2 and 1.3, and representable in binary, so it rounds to the even
  // digit: 1.2. The amount 99.5 below is also a tie and becomes 100.
  c.GridSpacingPercent = 1.25;
  c.AmountPerGrid = 99.5;
  testing::LogCapture capture;
  c.Print();
  auto lines = capture.OutLines();
  // Stops the test before the indexed reads below can run past the end of a short output.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[1], "  LIVE TRADING MODE");
  // The separator directly follows the mode line, so no paper balances are printed in live mode.
  EXPECT_EQ(lines[2], std::string(38, '-'));
  EXPECT_EQ(lines[3], "Chain ID: 1");
  EXPECT_EQ(lines[4], "Trading Pair: ETH/DAI");
  EXPECT_EQ(lines[5], "Quote Token: DAI (0xShort...)");
  EXPECT_EQ(capture.Out().find("Wallet:"), std::string::npos);
  EXPECT_NE(capture.Out().find("  Spacing: 1.2%\n"), std::string::npos);
  EXPECT_NE(capture.Out().find("  Amount/Grid: $100\n"), std::string::npos);
  EXPECT_NE(capture.Out().find("  Dune API: not set (fallback mode)\n"), std::string::npos);

  // Drops the first printout so that the search below sees only the second one.
  capture.Clear();
  c.WalletAddress = "0x1234567890abcde";  // 17 characters
  c.Print();
  // Ten leading and six trailing characters make 16, so 17 is the shortest address for which the
  // abbreviation hides something, here the single "9".
  EXPECT_NE(capture.Out().find("Wallet: 0x12345678...0abcde\n"), std::string::npos);
}

TEST(TruncAddrTest, FirstTenOrAll) {
  EXPECT_EQ(truncAddr("0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48"), "0xA0b86991");
  // Exactly ten characters, the boundary: nothing is cut, and shorter input is returned without
  // padding.
  EXPECT_EQ(truncAddr("0x12345678"), "0x12345678");
  EXPECT_EQ(truncAddr("0x1"), "0x1");
  EXPECT_EQ(truncAddr(""), "");
  EXPECT_EQ(boolLabel(true, "a", "b"), "a");
  EXPECT_EQ(boolLabel(false, "a", "b"), "b");
}

// What libpq reads back from a URL, so the test checks the meaning, not one spelling of it.
std::map<std::string, std::string> ParsedByLibpq(const std::string& url) {
  char* err = nullptr;
  // Only parses the string and opens no connection, so these tests need no server. A null result
  // means failure, with the reason in `err`.
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  std::map<std::string, std::string> out;
  if (opts == nullptr) {
    out["error"] = err ? err : "unknown";
    // The message is allocated by libpq and must be released with its own function, after the copy
    // into the map. A null pointer is accepted.
    PQfreemem(err);
    return out;
  }
  // The array has no length; an entry with a null keyword ends it. Options absent from the URL
  // have a null value and are left out of the map.
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  return out;
}

TEST(DSNTest, DefaultsMatchTheUsualURL) {
  Config c;
  EXPECT_EQ(c.DSN(),
            "postgres://:@localhost:5432/morva_grid_trader?sslmode=disable&"
            "target_session_attrs=read-write");
  // The target names host, port and database but no user or password, unlike the DSN.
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
  // The values contain characters that delimit parts of a URL, such as "@", ":", "/", "?" and "#",
  // plus "%", "+" and spaces. Unescaped, "p@ss" would end the password at the "@". "::1" has
  // colons of its own, and a host starting with a slash is a Unix socket directory.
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
  // A single port is repeated for each host, so "5432" with two hosts becomes "5432,5432". Spaces
  // around list entries are dropped, and DBTarget prints "::1" without brackets.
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
    EXPECT_EQ(got["host"], c.want_hosts);
    EXPECT_EQ(got["port"], c.want_ports);
    EXPECT_EQ(cfg.DBTarget(), c.target);
  }
}

}  // namespace
}  // namespace morva::config
