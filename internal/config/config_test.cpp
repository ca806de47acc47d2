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
#include <vector>

#include "internal/testing/log_capture.h"

namespace morva::config {
namespace {

const char* const kKeys[] = {
    "DUNE_API_KEY", "WALLET_ADDRESS", "PRIVATE_KEY", "ETHEREUM_API_ENDPOINT", "WEBHOOK_URL",
    "BOT_NAME", "DB_HOST", "DB_PORT", "DB_NAME", "DB_USER", "DB_PASSWORD", "CHAIN_ID",
    "QUOTE_TOKEN_ADDRESS", "QUOTE_TOKEN_SYMBOL", "QUOTE_TOKEN_DECIMALS", "SR_METHOD",
    "SR_REFRESH_HOURS", "SR_LOOKBACK_DAYS", "MAX_DAILY_TRADES", "MAX_POSITION_SIZE_USD",
    "STOP_LOSS_PERCENT", "TAKE_PROFIT_PERCENT", "PAPER_TRADING_ENABLED", "PAPER_INITIAL_ETH",
    "PAPER_INITIAL_USDC", "PAPER_SLIPPAGE_PERCENT", "PAPER_SIMULATE_GAS", "GRID_LEVELS",
    "GRID_SPACING_PERCENT", "GRID_BASE_PRICE", "AMOUNT_PER_GRID", "SLIPPAGE_TOLERANCE",
    "GAS_MULTIPLIER", "MIN_PROFIT_PERCENT", "GAS_LIMIT", "PRICE_CHECK_INTERVAL_SECONDS",
    "STATUS_REPORT_INTERVAL_MINUTES", "POST_TRADE_COOLDOWN_SECONDS", "COINGECKO_API_URL",
    "DUNE_API_URL", "DB_SSLMODE", "MORVA_CONFIG_TEST"};

// Runs each test with none of the configuration keys set and in an empty working directory, so
// neither the developer's environment nor a .env file in the checkout leaks in.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : kKeys) {
      if (const char* v = std::getenv(key)) saved_[key] = v;
      ::unsetenv(key);
    }
    old_cwd_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("morva-config-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
    for (const char* key : kKeys) ::unsetenv(key);
    for (const auto& [key, value] : saved_) ::setenv(key.c_str(), value.c_str(), 1);
  }
  void WriteDotenv(const std::string& text) {
    std::ofstream(dir_ / ".env") << text;
  }
  static Config MustLoad() {
    auto cfg = Load();
    EXPECT_TRUE(cfg.has_value());
    return cfg.value_or(Config{});
  }

  std::filesystem::path dir_;

 private:
  std::map<std::string, std::string> saved_;
  std::filesystem::path old_cwd_;
};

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
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) ::setenv("MORVA_CONFIG_TEST", c.value->c_str(), 1);
    else ::unsetenv("MORVA_CONFIG_TEST");
    EXPECT_EQ(envInt("MORVA_CONFIG_TEST", 10), c.want);
  }
}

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
    if (c.value) ::setenv("MORVA_CONFIG_TEST", c.value->c_str(), 1);
    else ::unsetenv("MORVA_CONFIG_TEST");
    EXPECT_DOUBLE_EQ(envFloat("MORVA_CONFIG_TEST", 2.5), c.want);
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
    if (c.value) ::setenv("MORVA_CONFIG_TEST", c.value->c_str(), 1);
    else ::unsetenv("MORVA_CONFIG_TEST");
    EXPECT_EQ(envBool("MORVA_CONFIG_TEST", true), c.want_if_fallback_true);
  }

  ::setenv("MORVA_CONFIG_TEST", "  padded value ", 1);
  EXPECT_EQ(envStr("MORVA_CONFIG_TEST", "fb"), "  padded value ");
  ::setenv("MORVA_CONFIG_TEST", "", 1);
  EXPECT_EQ(envStr("MORVA_CONFIG_TEST", "fb"), "fb");
}

TEST_F(ConfigTest, EmptyEnvironmentGivesEveryDefault) {
  ::setenv("WALLET_ADDRESS", "0xabc", 1);
  Config c = MustLoad();
  EXPECT_EQ(c.DuneAPIKey, "");
  EXPECT_EQ(c.WalletAddress, "0xabc");
  EXPECT_EQ(c.PrivateKey, "");
  EXPECT_EQ(c.EthereumAPIEndpoint, "");
  EXPECT_EQ(c.WebhookURL, "");
  EXPECT_EQ(c.BotName, "MorvaGridTrader");
  EXPECT_EQ(c.DBHost, "localhost");
  EXPECT_EQ(c.DBPort, 5432);
  EXPECT_EQ(c.DBName, "morva_grid_trader");
  EXPECT_EQ(c.DBUser, "");
  EXPECT_EQ(c.DBPassword, "");
  EXPECT_EQ(c.ChainID, 1);
  EXPECT_EQ(c.QuoteTokenAddress, "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48");
  EXPECT_EQ(c.QuoteTokenSymbol, "USDC");
  EXPECT_EQ(c.QuoteTokenDecimals, 6);
  EXPECT_EQ(c.WETHAddress, "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2");
  EXPECT_EQ(c.UniswapRouterAddress, "0x7a250d5630B4cF539739dF2C5dAcb4c659F2488D");
  EXPECT_EQ(c.SRMethod, "simple");
  EXPECT_EQ(c.SRRefreshHours, 48);
  EXPECT_EQ(c.SRLookbackDays, 14);
  EXPECT_EQ(c.MaxDailyTrades, 50);
  EXPECT_EQ(c.MaxPositionSizeUSD, 10000);
  EXPECT_EQ(c.StopLossPercent, 0);
  EXPECT_EQ(c.TakeProfitPercent, 0);
  EXPECT_TRUE(c.PaperTradingEnabled);
  EXPECT_EQ(c.PaperInitialETH, 1);
  EXPECT_EQ(c.PaperInitialUSDC, 1000);
  EXPECT_EQ(c.PaperSlippagePercent, 0.5);
  EXPECT_TRUE(c.PaperSimulateGas);
  EXPECT_EQ(c.GridLevels, 10);
  EXPECT_EQ(c.GridSpacingPercent, 2);
  EXPECT_EQ(c.GridBasePrice, 0);
  EXPECT_EQ(c.AmountPerGrid, 100);
  EXPECT_EQ(c.SlippageTolerance, 1.5);
  EXPECT_EQ(c.GasMultiplier, 1.2);
  EXPECT_EQ(c.MinProfitPercent, 0.5);
  EXPECT_EQ(c.GasLimit, 250000);
  EXPECT_EQ(c.PriceCheckIntervalSeconds, 30);
  EXPECT_EQ(c.StatusReportIntervalMinutes, 60);
  EXPECT_EQ(c.PostTradeCooldownSeconds, 60);
  EXPECT_EQ(c.CoinGeckoAPIURL, "https://api.coingecko.com");
  EXPECT_EQ(c.DuneAPIURL, "https://api.dune.com/api/v1");
  EXPECT_EQ(c.DBSSLMode, "disable");

  testing::LogCapture capture;
  EXPECT_TRUE(c.Validate().has_value());
  EXPECT_EQ(capture.Out(),
            "[WARN] DUNE_API_KEY not set \u2014 will use current price for grid center "
            "(fallback mode)\n");
}

// Every key reaches its own field: a swapped or misspelt key shows up as a wrong value here.
TEST_F(ConfigTest, EachKeyFillsItsField) {
  const std::map<std::string, std::string> env = {
      {"DUNE_API_KEY", "dk"}, {"WALLET_ADDRESS", "wa"}, {"PRIVATE_KEY", "pk"},
      {"ETHEREUM_API_ENDPOINT", "ee"}, {"WEBHOOK_URL", "wh"}, {"BOT_NAME", "bn"},
      {"DB_HOST", "dh"}, {"DB_PORT", "1001"}, {"DB_NAME", "dn"}, {"DB_USER", "du"},
      {"DB_PASSWORD", "dp"}, {"CHAIN_ID", "1002"}, {"QUOTE_TOKEN_ADDRESS", "qa"},
      {"QUOTE_TOKEN_SYMBOL", "qs"}, {"QUOTE_TOKEN_DECIMALS", "1003"}, {"SR_METHOD", "sm"},
      {"SR_REFRESH_HOURS", "1004"}, {"SR_LOOKBACK_DAYS", "1005"}, {"MAX_DAILY_TRADES", "1006"},
      {"MAX_POSITION_SIZE_USD", "1.25"}, {"STOP_LOSS_PERCENT", "2.25"},
      {"TAKE_PROFIT_PERCENT", "3.25"}, {"PAPER_TRADING_ENABLED", "no"},
      {"PAPER_INITIAL_ETH", "4.25"}, {"PAPER_INITIAL_USDC", "5.25"},
      {"PAPER_SLIPPAGE_PERCENT", "6.25"}, {"PAPER_SIMULATE_GAS", "false"},
      {"GRID_LEVELS", "1007"}, {"GRID_SPACING_PERCENT", "7.25"}, {"GRID_BASE_PRICE", "8.25"},
      {"AMOUNT_PER_GRID", "9.25"}, {"SLIPPAGE_TOLERANCE", "10.25"}, {"GAS_MULTIPLIER", "11.25"},
      {"MIN_PROFIT_PERCENT", "12.25"}, {"GAS_LIMIT", "1008"},
      {"PRICE_CHECK_INTERVAL_SECONDS", "-1"}, {"STATUS_REPORT_INTERVAL_MINUTES", "1010"},
      {"POST_TRADE_COOLDOWN_SECONDS", "1011"}, {"COINGECKO_API_URL", "http://127.0.0.1:1"},
      {"DUNE_API_URL", "http://127.0.0.1:2"}, {"DB_SSLMODE", "require"}};
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  Config c = MustLoad();
  EXPECT_EQ(c.DuneAPIKey, "dk");
  EXPECT_EQ(c.WalletAddress, "wa");
  EXPECT_EQ(c.PrivateKey, "pk");
  EXPECT_EQ(c.EthereumAPIEndpoint, "ee");
  EXPECT_EQ(c.WebhookURL, "wh");
  EXPECT_EQ(c.BotName, "bn");
  EXPECT_EQ(c.DBHost, "dh");
  EXPECT_EQ(c.DBPort, 1001);
  EXPECT_EQ(c.DBName, "dn");
  EXPECT_EQ(c.DBUser, "du");
  EXPECT_EQ(c.DBPassword, "dp");
  EXPECT_EQ(c.ChainID, 1002);
  EXPECT_EQ(c.QuoteTokenAddress, "qa");
  EXPECT_EQ(c.QuoteTokenSymbol, "qs");
  EXPECT_EQ(c.QuoteTokenDecimals, 1003);
  EXPECT_EQ(c.SRMethod, "sm");
  EXPECT_EQ(c.SRRefreshHours, 1004);
  EXPECT_EQ(c.SRLookbackDays, 1005);
  EXPECT_EQ(c.MaxDailyTrades, 1006);
  EXPECT_EQ(c.MaxPositionSizeUSD, 1.25);
  EXPECT_EQ(c.StopLossPercent, 2.25);
  EXPECT_EQ(c.TakeProfitPercent, 3.25);
  EXPECT_FALSE(c.PaperTradingEnabled);
  EXPECT_EQ(c.PaperInitialETH, 4.25);
  EXPECT_EQ(c.PaperInitialUSDC, 5.25);
  EXPECT_EQ(c.PaperSlippagePercent, 6.25);
  EXPECT_FALSE(c.PaperSimulateGas);
  EXPECT_EQ(c.GridLevels, 1007);
  EXPECT_EQ(c.GridSpacingPercent, 7.25);
  EXPECT_EQ(c.GridBasePrice, 8.25);
  EXPECT_EQ(c.AmountPerGrid, 9.25);
  EXPECT_EQ(c.SlippageTolerance, 10.25);
  EXPECT_EQ(c.GasMultiplier, 11.25);
  EXPECT_EQ(c.MinProfitPercent, 12.25);
  EXPECT_EQ(c.GasLimit, 1008);
  // Not checked here: the bot decides what a non-positive interval means.
  EXPECT_EQ(c.PriceCheckIntervalSeconds, -1);
  EXPECT_EQ(c.StatusReportIntervalMinutes, 1010);
  EXPECT_EQ(c.PostTradeCooldownSeconds, 1011);
  EXPECT_EQ(c.CoinGeckoAPIURL, "http://127.0.0.1:1");
  EXPECT_EQ(c.DuneAPIURL, "http://127.0.0.1:2");
  EXPECT_EQ(c.DBSSLMode, "require");
  // The fixed addresses have no key.
  EXPECT_EQ(c.WETHAddress, "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2");
  EXPECT_EQ(c.UniswapRouterAddress, "0x7a250d5630B4cF539739dF2C5dAcb4c659F2488D");
}

TEST_F(ConfigTest, PaperModeSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool paper;
  };
  const Case cases[] = {{"no", false}, {"YES", true}, {"", true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) ::setenv("PAPER_TRADING_ENABLED", c.value->c_str(), 1);
    else ::unsetenv("PAPER_TRADING_ENABLED");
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
  EXPECT_EQ(c.DBHost, "localhost");
  EXPECT_EQ(c.BotName, "FileBot");
  EXPECT_EQ(c.GridLevels, 7);
  EXPECT_EQ(c.WalletAddress, "0xfile");
}

TEST_F(ConfigTest, UnusableDotenvIsIgnored) {
  // One malformed line spoils the whole file; nothing from it applies and Load still succeeds.
  WriteDotenv("BOT_NAME=FileBot\nTHIS IS NOT A SETTING\n");
  EXPECT_EQ(MustLoad().BotName, "MorvaGridTrader");

  // A directory named .env cannot be read as a file.
  std::filesystem::remove(dir_ / ".env");
  std::filesystem::create_directory(dir_ / ".env");
  EXPECT_EQ(MustLoad().BotName, "MorvaGridTrader");
}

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
    EXPECT_EQ(capture.Out().find("[WARN] DUNE_API_KEY not set") != std::string::npos, c.warns);
    EXPECT_EQ(capture.Err(), "");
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
  const std::string heavy = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\u2550";
    return s;
  }();
  const std::string dashes(38, '-');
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
  c.GridSpacingPercent = 1.25;
  c.AmountPerGrid = 99.5;
  testing::LogCapture capture;
  c.Print();
  auto lines = capture.OutLines();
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
  c.WalletAddress = "0x1234567890abcde";  // 17 characters
  c.Print();
  EXPECT_NE(capture.Out().find("Wallet: 0x12345678...0abcde\n"), std::string::npos);
}

TEST(TruncAddrTest, FirstTenOrAll) {
  EXPECT_EQ(truncAddr("0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48"), "0xA0b86991");
  EXPECT_EQ(truncAddr("0x12345678"), "0x12345678");
  EXPECT_EQ(truncAddr("0x1"), "0x1");
  EXPECT_EQ(truncAddr(""), "");
  EXPECT_EQ(boolLabel(true, "a", "b"), "a");
  EXPECT_EQ(boolLabel(false, "a", "b"), "b");
}

// What libpq reads back from a URL, so the test checks the meaning, not one spelling of it.
std::map<std::string, std::string> ParsedByLibpq(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  std::map<std::string, std::string> out;
  if (opts == nullptr) {
    out["error"] = err ? err : "unknown";
    PQfreemem(err);
    return out;
  }
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  return out;
}

TEST(DSNTest, DefaultsMatchTheUsualURL) {
  Config c;
  EXPECT_EQ(c.DSN(), "postgres://:@localhost:5432/morva_grid_trader?sslmode=disable");
  c.DBUser = "trader";
  c.DBPassword = "pw";
  c.DBHost = "db.internal";
  c.DBPort = 6543;
  c.DBName = "grid";
  c.DBSSLMode = "verify-full";
  EXPECT_EQ(c.DSN(), "postgres://trader:pw@db.internal:6543/grid?sslmode=verify-full");
}

TEST(DSNTest, SpecialCharactersReachTheServerIntact) {
  struct Case {
    std::string user, password, host, name;
  };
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
    cfg.DBPort = 5433;
    cfg.DBName = c.name;
    auto got = ParsedByLibpq(cfg.DSN());
    ASSERT_EQ(got.count("error"), 0u) << got["error"];
    EXPECT_EQ(got["user"], c.user);
    EXPECT_EQ(got["password"], c.password);
    EXPECT_EQ(got["host"], c.host);
    EXPECT_EQ(got["port"], "5433");
    EXPECT_EQ(got["dbname"], c.name);
    EXPECT_EQ(got["sslmode"], "disable");
  }
}

}  // namespace
}  // namespace morva::config
