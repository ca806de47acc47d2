#include "internal/backtest/research/walk_forward.h"

#include <gtest/gtest.h>

#include "internal/series/test_support.h"

namespace morva::backtest {
namespace {

constexpr int64_t kMinute = 60 * series::kSec;
constexpr int64_t kHour = 60 * kMinute;

TEST(WalkForward, DurationsReadAndWrite) {
  struct Case {
    const char* text;
    int64_t nanos;  // 0: refused
    const char* written;
  };
  const Case cases[] = {
      {"14d", 14 * kDayNanos, "14d"},
      {"36h", 36 * kHour, "1d12h"},
      {"90m", 90 * kMinute, "1h30m"},
      {"45s", 45 * series::kSec, "45s"},
      {"1d12h", 36 * kHour, "1d12h"},
      {"36500d", 36500 * kDayNanos, "36500d"},
      {"", 0, ""},
      {"14", 0, ""},
      {"d", 0, ""},
      {"14x", 0, ""},
      {"1.5d", 0, ""},
      {"-1d", 0, ""},
      {"36501d", 0, ""},
      {"99999999999999999999s", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    if (c.nanos == 0) {
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, c.nanos);
    EXPECT_EQ(DurationText(*d), c.written);
  }
  EXPECT_EQ(ParseDuration("14x").error().message(),
            "14x is not a duration (a whole number and d, h, m or s: 14d, 36h, 90m, 1d12h)");
  EXPECT_EQ(ParseDuration("36501d").error().message(), "36501d is longer than 36500d");
}

TEST(WalkForward, SpecsTakeTrainTestAndAnOptionalStep) {
  auto plan = ParseWalkForward("14d:7d");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->trainNanos, 14 * kDayNanos);
  EXPECT_EQ(plan->testNanos, 7 * kDayNanos);
  EXPECT_EQ(plan->stepNanos, 7 * kDayNanos);
  auto stepped = ParseWalkForward("36h:90m:3h");
  ASSERT_TRUE(stepped) << stepped.error().message();
  EXPECT_EQ(stepped->stepNanos, 3 * kHour);

  const std::pair<const char*, const char*> bad[] = {
      {"14d", "bad --walk-forward 14d: want TRAIN:TEST[:STEP], such as 14d:7d"},
      {"1d:1d:1d:1d", "bad --walk-forward 1d:1d:1d:1d: want TRAIN:TEST[:STEP], such as 14d:7d"},
      {"14d:7x", "bad --walk-forward 14d:7x: 7x is not a duration (a whole number and d, h, m or "
                 "s: 14d, 36h, 90m, 1d12h)"},
      {"14d:0s", "bad --walk-forward 14d:0s: 0s must be at least 1s"},
      {"14d:7d:3d", "bad --walk-forward 14d:7d:3d: STEP must not be shorter than TEST: overlapping "
                    "test windows cannot carry one wallet"},
  };
  for (const auto& [text, message] : bad) {
    auto s = ParseWalkForward(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().message(), message);
  }
}

std::vector<series::Tick> hourly(const std::vector<int>& hours) {
  std::vector<series::Tick> out;
  for (int h : hours) out.push_back(series::Tick{series::kT0 + h * kHour, 2000});
  return out;
}

TEST(WalkForward, SplitsTheSeriesIntoTrainingAndTestWindows) {
  struct Window {
    size_t trainBegin, trainEnd, testEnd;
  };
  struct Case {
    const char* name;
    std::vector<int> hours;  // of the ticks
    WalkForwardPlan plan;
    std::vector<Window> windows;
  };
  const std::vector<int> tenHours = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Case cases[] = {
      // The last test window holds what is left of the series: hour 9 alone.
      {"rolling", tenHours, {3 * kHour, 2 * kHour, 2 * kHour},
       {{0, 3, 5}, {2, 5, 7}, {4, 7, 9}, {6, 9, 10}}},
      // A step longer than the test window leaves hours out of every test window.
      {"gaps", tenHours, {3 * kHour, 2 * kHour, 3 * kHour}, {{0, 3, 5}, {3, 6, 8}, {6, 9, 10}}},
      {"one window", tenHours, {8 * kHour, 5 * kHour, 5 * kHour}, {{0, 8, 10}}},
      // Hours 3 to 19 are missing: the windows with nothing to train or test on are left out.
      {"a hole", {0, 1, 2, 20, 21, 22, 23}, {2 * kHour, 2 * kHour, 2 * kHour},
       {{0, 2, 3}, {3, 5, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<series::Tick> ticks = hourly(c.hours);
    auto windows = SplitWindows(ticks, c.plan);
    ASSERT_TRUE(windows) << windows.error().message();
    ASSERT_EQ(windows->size(), c.windows.size());
    for (size_t i = 0; i < c.windows.size(); ++i) {
      const WindowBounds& w = (*windows)[i];
      EXPECT_EQ(w.trainBegin, c.windows[i].trainBegin) << i;
      EXPECT_EQ(w.trainEnd, c.windows[i].trainEnd) << i;
      EXPECT_EQ(w.testBegin, w.trainEnd) << i;
      EXPECT_EQ(w.testEnd, c.windows[i].testEnd) << i;
      EXPECT_EQ(w.trainTo, w.trainFrom + c.plan.trainNanos);
      EXPECT_EQ(w.testFrom, w.trainTo);
      EXPECT_EQ(w.testTo, w.testFrom + c.plan.testNanos);
    }
  }
  std::vector<series::Tick> ticks = hourly(tenHours);
  for (int64_t train : {9 * kHour, 10 * kHour}) {
    auto none = SplitWindows(ticks, {train, kHour, kHour});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "the training window (" + DurationText(train) +
                                          ") is not shorter than the series (9h)");
  }
}

TEST(WalkForward, ObjectivesOfARun) {
  Summary s;
  s.startValue = 1000;
  s.finalValue = 1100;
  s.maxDrawdownPercent = 5;
  s.figures.sampleSharpe = 1.5;
  EXPECT_EQ(ObjectiveOf(Objective::kFinalValue, s), 1100);
  EXPECT_EQ(ObjectiveOf(Objective::kSharpe, s), 1.5);
  EXPECT_DOUBLE_EQ(*ObjectiveOf(Objective::kReturnOverDrawdown, s), 10.0 / 5);
  Summary flat = s;
  flat.maxDrawdownPercent = 0;
  flat.figures.sampleSharpe.reset();
  EXPECT_EQ(ObjectiveOf(Objective::kSharpe, flat), std::nullopt);
  EXPECT_EQ(ObjectiveOf(Objective::kReturnOverDrawdown, flat), std::nullopt);
  for (Objective o : {Objective::kFinalValue, Objective::kSharpe, Objective::kReturnOverDrawdown}) {
    EXPECT_EQ(ParseObjective(ObjectiveName(o)), o);
  }
  EXPECT_EQ(ParseObjective("profit").error().message(),
            "bad --objective profit: want final-value, sharpe or return-over-drawdown");
}

// Four levels around the first price (2 % apart: buys at 2000/1.02 and 2000/1.02², sells at 2040
// and 2080.8), 100 USDC each, without slippage or gas; and the same with levels 10 % apart, which
// the prices below never reach.
ReplayOptions levels(double spacing) {
  ReplayOptions o;
  o.settings.LevelCount = 4;
  o.settings.SpacingPercent = spacing;
  o.settings.AmountPerGrid = 100;
  o.settings.SlippageMaxPercent = 0;
  o.settings.GasETH = 0;
  return o;
}

TEST(WalkForward, ChoosesOnEachTrainingWindowAndCarriesTheWalletAcrossTestWindows) {
  // Windows of 4 minutes, prices a minute apart: train on 0-3 and test on 4-7, then train on 4-7
  // and test on 8-11.
  const std::vector<series::Tick> ticks = series::MinuteTicks(
      {2000, 1955, 2045, 2045, /**/ 2000, 2045, 2045, 2070, /**/ 2070, 2050, 2100, 2080});
  const double bought = 100 / (2000 / 1.02);  // ETH of the 2 % grid's first buy level
  const double sold = 100 / 2040.0;           // and of its first sell level
  WalkForwardInput in;
  in.ticks = ticks;
  in.candidates = {levels(2), levels(10)};
  in.plan = {4 * kMinute, 4 * kMinute, 4 * kMinute};

  for (int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    in.jobs = jobs;
    std::vector<engine::Fill> trades;
    auto r = RunWalkForward(in, [&](const engine::Fill& f) { trades.push_back(f); });
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->windows.size(), 2u);
    const WalkForwardWindow& w1 = r->windows[0];
    const WalkForwardWindow& w2 = r->windows[1];

    // Window 1: the 2 % grid buys at 1955 and sells at 2045 (3045 + 90 x bought); the 10 % grid
    // holds (3045). It is then tested on 4-7: it sells at 2045 and the price ends at 2070.
    EXPECT_EQ(w1.chosen, 0u);
    EXPECT_EQ(w1.trainObjectives.size(), 2u);
    EXPECT_DOUBLE_EQ(*w1.trainObjectives[0], 3045 + 90 * bought);
    EXPECT_DOUBLE_EQ(*w1.trainObjectives[1], 3045);
    EXPECT_DOUBLE_EQ(*w1.inSampleObjective, 3045 + 90 * bought);
    EXPECT_NEAR(w1.inSampleReturnPercent, (45 + 90 * bought) / 3000 * 100, 1e-9);
    EXPECT_DOUBLE_EQ(w1.inSample.finalETH, 1 + bought - sold);
    EXPECT_EQ(w1.outOfSample.startValue, 3000);
    EXPECT_DOUBLE_EQ(w1.outOfSample.finalETH, 1 - sold);
    EXPECT_DOUBLE_EQ(w1.outOfSample.finalUSDC, 1000 + 2045 * sold);
    EXPECT_DOUBLE_EQ(*w1.outOfSampleObjective, 3070 - 25 * sold);

    // Window 2: on 4-7 the 2 % grid's sale misses 25 x sold of the rise; the 10 % grid holds and
    // wins, and is tested on 8-11 from the wallet window 1 left, trading nothing.
    EXPECT_EQ(w2.chosen, 1u);
    EXPECT_DOUBLE_EQ(*w2.trainObjectives[0], 3070 - 25 * sold);
    EXPECT_DOUBLE_EQ(*w2.trainObjectives[1], 3070);
    EXPECT_EQ(w2.outOfSample.trades, 0);
    EXPECT_DOUBLE_EQ(w2.outOfSample.startValue, 3070 - 25 * sold);
    EXPECT_DOUBLE_EQ(w2.outOfSample.finalETH, 1 - sold);
    EXPECT_DOUBLE_EQ(w2.outOfSample.finalValue, 3080 - 35 * sold);
    EXPECT_EQ(w2.bounds.testFrom, series::kT0 + 8 * kMinute);

    ASSERT_EQ(trades.size(), 1u);  // the test runs' trades only
    EXPECT_EQ(trades[0].At.UnixNanos(), series::kT0 + 5 * kMinute);
    EXPECT_EQ(r->startValue, 3000);
    EXPECT_DOUBLE_EQ(r->finalValue, 3080 - 35 * sold);
    EXPECT_EQ(r->hodlValue, 3080);
    EXPECT_NEAR(r->outOfSampleReturnPercent, (80 - 35 * sold) / 3000 * 100, 1e-9);

    // The stitched curve: every test price once, valued against holding the first balances.
    ASSERT_EQ(r->equity.size(), 8u);
    EXPECT_EQ(r->equity[0].at, series::kT0 + 4 * kMinute);
    EXPECT_EQ(r->equity[4].at, series::kT0 + 8 * kMinute);
    EXPECT_EQ(r->equity[4].hodl, 2070 + 1000);
    EXPECT_DOUBLE_EQ(r->equity[7].value, r->finalValue);

    // Minutes are no span for a yearly rate; the efficiency compares compounded daily rates
    // over 3 minutes in each window, 7 minutes out of sample in all (1 minute per window).
    EXPECT_FALSE(r->inSampleAnnualPercent);
    EXPECT_FALSE(r->outOfSampleAnnualPercent);
    const auto daily = [](double percent, double minutes) {
      return (std::pow(1 + percent / 100, 24 * 60 / minutes) - 1) * 100;
    };
    ASSERT_TRUE(r->efficiency);
    EXPECT_NEAR(*r->efficiency,
                daily(r->outOfSampleReturnPercent, 7) /
                    ((daily(w1.inSampleReturnPercent, 3) + daily(w2.inSampleReturnPercent, 3)) / 2),
                1e-9);
    ASSERT_TRUE(w1.efficiency);
    EXPECT_NEAR(*w1.efficiency,
                daily(w1.outOfSampleReturnPercent, 3) / daily(w1.inSampleReturnPercent, 3), 1e-9);
  }
}

TEST(WalkForward, TiesGoToTheEarlierCandidateAndRunsWithoutAnObjectiveRankLast) {
  // A flat series: both grids hold, with equal final values and no drawdown at all.
  const std::vector<series::Tick> ticks = series::MinuteTicks({2000, 2000, 2000, 2000, 2000, 2000});
  WalkForwardInput in;
  in.ticks = ticks;
  in.candidates = {levels(10), levels(2)};
  in.plan = {3 * kMinute, 2 * kMinute, 2 * kMinute};
  in.jobs = 2;
  for (Objective o : {Objective::kFinalValue, Objective::kReturnOverDrawdown}) {
    in.objective = o;
    auto r = RunWalkForward(in);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->windows.size(), 2u);
    for (const WalkForwardWindow& w : r->windows) {
      EXPECT_EQ(w.chosen, 0u);
      EXPECT_EQ(w.inSampleObjective.has_value(), o == Objective::kFinalValue);
    }
    EXPECT_EQ(r->efficiency, std::nullopt);  // nothing earned in sample, nothing to keep
  }
}

}  // namespace
}  // namespace morva::backtest
