/*
 * Checks the path from a KEY=VALUE override to replay options: parsing by kind, loading through
 * the environment, and refusal of settings that cannot be replayed. Error texts are compared in
 * full, so rewording a message in the settings code breaks these tests. The loading test changes
 * the process environment, which other tests in the same process share, and so unsets its variable
 * at the end.
 */
#include "cmd/backtest/settings.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace morva::backtest {
namespace {

TEST(Settings, OverridesAreCheckedByTheKindOfTheirKey) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // A key's kind decides the check: 12.5 fails for the integer GRID_LEVELS, while 1.5 passes for
  // the real GRID_SPACING_PERCENT. "=12" has its separator at position 0, so it is refused for its
  // shape before any key lookup.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseOverride(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Settings, OverridesWinOverTheEnvironmentWhichIsLeftAsItWas) {
  ::setenv("GRID_LEVELS", "6", 1);
  ::unsetenv("AMOUNT_PER_GRID");
  // One key was set before and the other was not, so both ways of restoring are exercised: writing
  // 6 back and removing the variable.
  auto cfg = LoadSettings({{"GRID_LEVELS", "8"}, {"AMOUNT_PER_GRID", "250"}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->GridLevels, 8);
  EXPECT_EQ(cfg->AmountPerGrid, 250);
  EXPECT_STREQ(std::getenv("GRID_LEVELS"), "6");
  EXPECT_EQ(std::getenv("AMOUNT_PER_GRID"), nullptr);
  auto plain = LoadSettings({});
  EXPECT_EQ(plain->GridLevels, 6);
  ::unsetenv("GRID_LEVELS");
}

TEST(Settings, ReplayOptionsRefuseWhatCannotBeReplayed) {
  config::Config cfg;
  auto ok = ReplayOptionsFrom(cfg, SrMode::kNone, 1);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->settings.LevelCount, 10);
  EXPECT_EQ(ok->cooldownSeconds, 60);
  // The seed is XORed with a nonzero constant, so it can never come out unchanged.
  EXPECT_NE(ok->slippageSeed, 1u);

  struct Case {
    const char* name;
    void (*change)(config::Config&);
    SrMode sr;
    const char* message;
  };
  // One level and zero spacing pass the range table, which has no lower bound for them, and are
  // refused only when a trial replay is created. The look-back case needs kSimple, since kNone
  // skips that check.
  const Case cases[] = {
      {"live", [](config::Config& c) { c.PaperTradingEnabled = false; }, SrMode::kNone,
       "the backtest trades on paper only: PAPER_TRADING_ENABLED must be true"},
      {"one level", [](config::Config& c) { c.GridLevels = 1; }, SrMode::kNone,
       "calculate grid: level count must be at least 2"},
      {"no spacing", [](config::Config& c) { c.GridSpacingPercent = 0; }, SrMode::kNone,
       "calculate grid: spacing percent must be positive"},
      {"no look-back", [](config::Config& c) { c.SRLookbackDays = 0; }, SrMode::kSimple,
       "SR_LOOKBACK_DAYS must be between 1 and 100000, not 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config changed;
    c.change(changed);
    auto got = ReplayOptionsFrom(changed, c.sr, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace morva::backtest
