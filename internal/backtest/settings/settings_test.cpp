/*
 * Checks the way from written settings to a replay: ParseOverride takes one --set text,
 * LoadSettings layers overrides over a lookup, and ReplayOptionsFrom turns the result into options
 * or refuses it. The lookups come from literal maps, not from the process's settings. Errors are
 * compared as whole messages, so a change of wording in the code has to be made here too.
 */
#include "internal/backtest/settings/settings.h"

#include <gtest/gtest.h>

namespace morva::backtest {
namespace {

// ParseOverride refuses in a fixed order: the shape of the text, then an unknown key, then the
// kind of the value, then its range. The message in each refused row therefore also shows which
// step stopped it.
TEST(Settings, OverridesAreCheckedByTheKindOfTheirKey) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // A bound itself is allowed, so 1000 levels pass. A key with no lower bound answers "at most",
  // one with both bounds "between". 99999999999999999999 does not fit in 64 bits and fails as no
  // integer, before its range is looked at; 9223372036854775807 fits and fails on the range.
  const Case cases[] = {
      {"GRID_LEVELS=12", nullptr},
      {"GRID_SPACING_PERCENT=1.5", nullptr},
      {"PAPER_TRADING_ENABLED=true", nullptr},
      {"DB_NAME=demo", nullptr},
      {"GRID_LEVELS=12.5", "bad --set GRID_LEVELS=12.5: GRID_LEVELS must be an integer"},
      {"GRID_SPACING_PERCENT=abc", "bad --set GRID_SPACING_PERCENT=abc: GRID_SPACING_PERCENT must be a decimal number"},
      {"GRID_SPACING_PERCENT=inf", "bad --set GRID_SPACING_PERCENT=inf: GRID_SPACING_PERCENT must be a decimal number"},
      {"PAPER_TRADING_ENABLED=maybe", "bad --set PAPER_TRADING_ENABLED=maybe: PAPER_TRADING_ENABLED must be true or false"},
      {"GRID_LEVEL=12", "bad --set GRID_LEVEL=12: GRID_LEVEL is not a setting the backtest reads"},
      {"=12", "bad --set =12: want KEY=VALUE"},
      {"GRID_LEVELS", "bad --set GRID_LEVELS: want KEY=VALUE"},
      // Ranges: what would allocate without bound or overflow the replay's nanoseconds.
      {"GRID_LEVELS=1000", nullptr},
      {"GRID_LEVELS=2000000000",
       "bad --set GRID_LEVELS=2000000000: GRID_LEVELS must be at most 1000"},
      {"GRID_LEVELS=99999999999999999999",
       "bad --set GRID_LEVELS=99999999999999999999: GRID_LEVELS must be an integer"},
      {"POST_TRADE_COOLDOWN_SECONDS=9223372036854775807",
       "bad --set POST_TRADE_COOLDOWN_SECONDS=9223372036854775807: POST_TRADE_COOLDOWN_SECONDS "
       "must be between 0 and 31536000"},
      {"POST_TRADE_COOLDOWN_SECONDS=-1",
       "bad --set POST_TRADE_COOLDOWN_SECONDS=-1: POST_TRADE_COOLDOWN_SECONDS must be between 0 "
       "and 31536000"},
      {"PAPER_SLIPPAGE_PERCENT=150",
       "bad --set PAPER_SLIPPAGE_PERCENT=150: PAPER_SLIPPAGE_PERCENT must be between 0 and 100"},
      {"PAPER_INITIAL_USDC=1e300",
       "bad --set PAPER_INITIAL_USDC=1e300: PAPER_INITIAL_USDC must be between 0 and "
       "1000000000000"},
      {"PRICE_CHECK_INTERVAL_SECONDS=86401",
       "bad --set PRICE_CHECK_INTERVAL_SECONDS=86401: PRICE_CHECK_INTERVAL_SECONDS must be at "
       "most 86400"},
      {"DB_PORT=0", "bad --set DB_PORT=0: DB_PORT must be a port (1 to 65535) or a comma-separated list of them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseOverride(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      // An accepted value has no error to read, so this must leave the test before the next line
      // does; the remaining rows are then not run.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Settings, OverridesWinOverTheEnvironment) {
  // BOT_NAME is not in the backtest's own key table, so finding "Env" below shows that the
  // service's other keys still come through from the lower layer.
  const config::Lookup env = config::FromMap({{"GRID_LEVELS", "6"}, {"BOT_NAME", "Env"}});
  auto cfg = LoadSettings(env, {{"GRID_LEVELS", "8"}, {"AMOUNT_PER_GRID", "250"},
                                {"GRID_LEVELS", "9"}});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->GridLevels, 9);  // the later of two overrides
  EXPECT_EQ(cfg->AmountPerGrid, 250);
  EXPECT_EQ(cfg->BotName, "Env");
  auto plain = LoadSettings(env, {});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->GridLevels, 6);
}

TEST(Settings, TheGasOfAPaperTradeIsTheServicesDefaultUnlessSet) {
  auto fixed = LoadSettings(config::FromMap({}), {});
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_EQ(fixed->PaperGasETH, 0.005);
  const config::Lookup cheapEnv = config::FromMap({{"PAPER_GAS_ETH", "0.0001"}});
  auto cheap = LoadSettings(cheapEnv, {});
  ASSERT_TRUE(cheap) << cheap.error().message();
  EXPECT_EQ(cheap->PaperGasETH, 0.0001);
  // Zero lies inside the range and must stay zero: it hides the environment's 0.0001 and reaches
  // the engine's settings, rather than counting as unset and giving the default 0.005.
  auto none = LoadSettings(cheapEnv, {{"PAPER_GAS_ETH", "0"}});
  ASSERT_TRUE(none) << none.error().message();
  auto options = ReplayOptionsFrom(*none, SrMode::kNone, 1);
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->settings.GasETH, 0);
}

// The environment's values are held to the backtest's ranges and to the service's reading of
// every key, which the service would only warn of.
TEST(Settings, TheEnvironmentsValuesAreCheckedLikeOverrides) {
  struct Case {
    const char* key;
    const char* value;
    const char* message;
  };
  // Keys in the backtest's table fail in the loop of LoadSettings. API_PORT,
  // STATUS_REPORT_INTERVAL_MINUTES and PAPER_SIMULATE_GAS are not in it and fail in the strict
  // config::Load that follows; the expected wording is the same for both.
  const Case cases[] = {
      {"GRID_LEVELS", "2000000000",
       "GRID_LEVELS=2000000000 in the environment or .env: GRID_LEVELS must be at most 1000"},
      {"GRID_LEVELS", "ten",
       "GRID_LEVELS=ten in the environment or .env: GRID_LEVELS must be an integer"},
      {"POST_TRADE_COOLDOWN_SECONDS", "1e9",
       "POST_TRADE_COOLDOWN_SECONDS=1e9 in the environment or .env: POST_TRADE_COOLDOWN_SECONDS "
       "must be an integer"},
      {"POST_TRADE_COOLDOWN_SECONDS", "-1",
       "POST_TRADE_COOLDOWN_SECONDS=-1 in the environment or .env: POST_TRADE_COOLDOWN_SECONDS "
       "must be between 0 and 31536000"},
      {"PAPER_GAS_ETH", "-0.1",
       "PAPER_GAS_ETH=-0.1 in the environment or .env: PAPER_GAS_ETH must be between 0 and 1000"},
      // Keys the replay does not read are still read as the service reads them.
      {"API_PORT", "3001x",
       "API_PORT=3001x in the environment or .env: API_PORT must be an integer"},
      {"STATUS_REPORT_INTERVAL_MINUTES", "36028797018963968",
       "STATUS_REPORT_INTERVAL_MINUTES=36028797018963968 in the environment or .env: "
       "STATUS_REPORT_INTERVAL_MINUTES must be at most 525600"},
      {"PAPER_SIMULATE_GAS", "on",
       "PAPER_SIMULATE_GAS=on in the environment or .env: PAPER_SIMULATE_GAS must be true or "
       "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const config::Lookup env = config::FromMap({{c.key, c.value}});
    auto cfg = LoadSettings(env, {});
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.message);
  }
  // An override stands in for the bad value.
  EXPECT_TRUE(LoadSettings(config::FromMap({{"GRID_LEVELS", "ten"}}), {{"GRID_LEVELS", "10"}}));
}

TEST(Settings, ReplayOptionsRefuseWhatCannotBeReplayed) {
  // The defaults have to be replayable as they stand, since each case below spoils one field of
  // them and expects that change to be what is refused.
  BacktestConfig cfg;
  auto ok = ReplayOptionsFrom(cfg, SrMode::kNone, 1);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->settings.LevelCount, 10);
  EXPECT_EQ(ok->settings.GasETH, engine::kPaperGasETH);
  EXPECT_EQ(ok->cooldownSeconds, 60);
  // SlippageSeed must change the seed, or slippage would draw the same stream as the simulated
  // walk.
  EXPECT_NE(ok->slippageSeed, 1u);

  struct Case {
    const char* name;
    void (*change)(BacktestConfig&);
    SrMode sr;
    const char* message;
  };
  // One level and zero spacing pass the range check, which leaves their lower bound open, so the
  // message comes from the trial Replay::Create. 2000000000 levels must stop at the range check,
  // before a grid of that size is tried. The look-back row needs kSimple, because with kNone a
  // look-back of 0 is not checked.
  const Case cases[] = {
      {"live", [](BacktestConfig& c) { c.PaperTradingEnabled = false; }, SrMode::kNone,
       "the backtest trades on paper only: PAPER_TRADING_ENABLED must be true"},
      {"one level", [](BacktestConfig& c) { c.GridLevels = 1; }, SrMode::kNone,
       "calculate grid: level count must be at least 2"},
      {"no spacing", [](BacktestConfig& c) { c.GridSpacingPercent = 0; }, SrMode::kNone,
       "calculate grid: spacing percent must be positive"},
      {"no look-back", [](BacktestConfig& c) { c.SRLookbackDays = 0; }, SrMode::kSimple,
       "SR_LOOKBACK_DAYS must be between 1 and 100000, not 0"},
      {"levels", [](BacktestConfig& c) { c.GridLevels = 2'000'000'000; }, SrMode::kNone,
       "GRID_LEVELS must be at most 1000, not 2000000000"},
      {"cooldown", [](BacktestConfig& c) { c.PostTradeCooldownSeconds = INT64_MAX; },
       SrMode::kNone,
       "POST_TRADE_COOLDOWN_SECONDS must be between 0 and 31536000, not 9223372036854775807"},
      {"negative balance", [](BacktestConfig& c) { c.PaperInitialETH = -1; }, SrMode::kNone,
       "PAPER_INITIAL_ETH must be between 0 and 1000000000000, not -1"},
      {"gas", [](BacktestConfig& c) { c.PaperGasETH = 1e6; }, SrMode::kNone,
       "PAPER_GAS_ETH must be between 0 and 1000, not 1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from fresh defaults; otherwise the paper trading switched off by the first
    // row would still be off in "one level" and answer in its place.
    BacktestConfig changed;
    c.change(changed);
    auto got = ReplayOptionsFrom(changed, c.sr, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace morva::backtest
