#include "internal/backtest/replay/figures.h"

#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "internal/backtest/output/report.h"
#include "internal/backtest/replay/replay.h"
#include "internal/backtest/replay/replay_test_support.h"
#include "internal/backtest/research/sweep.h"
#include "internal/series/test_support.h"

namespace morva::backtest {
namespace {

constexpr int64_t kHour = 3600 * series::kSec;
constexpr double kHoursPerYear = 365.25 * 24;

// A wallet value (and the price then) at a time, in hours from kT0.
struct Point {
  double hours;
  double value;
  double price = 100;
};

void expectNear(const std::optional<double>& got, const std::optional<double>& want,
                const char* what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (want) {
    EXPECT_NEAR(*got, *want, std::abs(*want) * 1e-9 + 1e-9);
  }
}

// Under a year no figure is a yearly rate: a 2-day +0.81 % is no +339 % a year. From a year
// on they are, compounded, and a wallet that lost everything has lost 100 %, never more.
TEST(Figures, YearlyFiguresOnlyFromAYearAndNeverBelowALoss) {
  struct Case {
    const char* name;
    double days;
    double finalValue;
    bool yearly;
    std::optional<double> cagr;
  };
  const Case cases[] = {
      {"two days", 2, 100.81, false, {}},
      {"thirty-five days", 35, 161.83, false, {}},
      {"a day short of a year", 364, 110, false, {}},
      {"a year", 365, 110, true, (std::pow(1.1, 365.25 / 365) - 1) * 100},
      {"a wipe-out", 400, -5, true, -100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FigureTracker t;
    const int hours = static_cast<int>(c.days * 24);
    for (int h = 0; h <= hours; ++h) {
      // A wavy climb to the final value, so the ratios have returns to work on.
      const double v = h == hours ? c.finalValue : 100 + (c.finalValue - 100) * h / hours + (h % 2);
      t.Price(series::kT0 + static_cast<int64_t>(h * kHour), 2000, v, 0, 1e9);
    }
    Figures f = t.Finish(100, c.finalValue, 0);
    EXPECT_EQ(f.spanTooShort, !c.yearly);
    expectNear(f.cagrPercent, c.cagr, "CAGR");
    EXPECT_EQ(f.sharpe.has_value(), c.yearly);
    EXPECT_EQ(f.sortino.has_value(), c.yearly);
    EXPECT_EQ(f.volatilityPercent.has_value(), c.yearly);
    EXPECT_TRUE(f.sampleSharpe.has_value()) << "the ranking ratio needs no year";
  }
  EXPECT_EQ(AnnualPercent(100, 0, 400 * 86400e9), -100);
  EXPECT_EQ(AnnualPercent(0, 10, 400 * 86400e9), std::nullopt);
  EXPECT_NEAR(*DailyPercent(100, 121, 2 * 86400e9), 10, 1e-9);
}

TEST(Figures, EquityCurveFiguresWorkedByHand) {
  const double root = std::sqrt(kHoursPerYear);
  struct Case {
    const char* name;
    std::vector<Point> points;
    std::optional<double> sharpe, sortino, volatility, cagr;
    double drawdownHours, outsideHours, outsidePercent;
    bool ratios = true;  // false: too many samples to work the ratios by hand
  };
  const Case cases[] = {
      // Hourly returns +10 %, -10 %, +10 %: mean 0.1/3, sample variance 0.04/3, downside
      // 0.01/3. Peak 110 at 1h, still below it at the end: 2h under water. The price is above
      // the grid (90..110) from 1h to 2h and below it at the end, which adds no time.
      {"up down up",
       {{0, 100}, {1, 110, 111}, {2, 99}, {3, 108.9, 89}},
       (0.1 / 3) / std::sqrt(0.04 / 3) * root,
       (0.1 / 3) / std::sqrt(0.01 / 3) * root,
       std::sqrt(0.04 / 3) * root * 100,
       (std::pow(1.089, kHoursPerYear / 3) - 1) * 100,
       2, 1, 100.0 / 3},
      // The 1h sample takes the value that held since 0:30; returns 0 and -50 %: mean -0.25,
      // variance 0.125, downside sqrt(0.25 / 2). The peak was last met at 0:30.
      {"samples between prices",
       {{0, 100}, {0.5, 100}, {2, 50}, {2.5, 50}},
       -0.25 / std::sqrt(0.125) * root,
       -0.25 / std::sqrt(0.125) * root,
       std::sqrt(0.125) * root * 100,
       (std::pow(0.5, kHoursPerYear / 2.5) - 1) * 100,
       2, 0, 0},
      // No variation: no Sharpe, no loss so no Sortino, zero volatility, never under water.
      {"flat", {{0, 100}, {1, 100}, {2, 100}, {3, 100}}, {}, {}, 0, 0, 0, 0, 0},
      // One price: no span, no returns.
      {"one price", {{0, 100}}, {}, {}, {}, {}, 0, 0, 0},
      // 100 to 121 over two years: 10 % a year.
      {"two years", {{0, 100}, {2 * kHoursPerYear, 121}}, {}, {}, {}, 10, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Spans of hours, worked by hand: yearly figures for any span.
    FigureTracker t(kFigureIntervalNanos, 0);
    for (const Point& p : c.points) {
      t.Price(series::kT0 + static_cast<int64_t>(std::llround(p.hours * kHour)), p.price, p.value, 90, 110);
    }
    Figures f = t.Finish(c.points.front().value, c.points.back().value, 0);
    EXPECT_EQ(f.intervalSeconds, 3600);
    expectNear(f.cagrPercent, c.cagr, "CAGR");
    EXPECT_DOUBLE_EQ(f.maxDrawdownHours, c.drawdownHours);
    EXPECT_DOUBLE_EQ(f.outsideGridHours, c.outsideHours);
    EXPECT_NEAR(f.outsideGridPercent, c.outsidePercent, 1e-9);
    if (!c.ratios) continue;
    expectNear(f.sharpe, c.sharpe, "Sharpe");
    expectNear(f.sortino, c.sortino, "Sortino");
    expectNear(f.volatilityPercent, c.volatility, "volatility");
  }
}

engine::Fill fill(engine::Side side, int level, double price, double slippage,
                  std::optional<int> rearmed = {}) {
  engine::Fill f;
  f.Triggered.Direction = side;
  f.Triggered.Level = level;
  f.Triggered.Price = price;
  f.Triggered.Quantity = 0.1;
  f.Triggered.ExpectedUSDC = 0.1 * price;
  f.Slippage = slippage;
  f.Gas = 0.001;
  const bool buy = side == engine::Side::kBuy;
  f.ETHAmount = buy ? 0.1 * (1 - slippage) : 0.1;
  f.USDCAmount = buy ? 0.1 * price : 0.1 * price * (1 - slippage);
  f.Rearmed = rearmed;
  return f;
}

// A stretch taken at once gives, to the bit, what its prices give one by one: below the peak or
// at it, inside the grid or outside it, across samples, with times that go back and gaps whose
// sum outgrows what a double counts exactly.
TEST(Figures, AStretchTakenAtOnceIsItsPricesOneByOne) {
  struct Case {
    const char* name;
    double eth, usdc;       // the wallet over the stretch
    double peak, before;    // the values of two prices before it, the second at its start
    double gridLow, gridHigh;
    int64_t step;           // between prices
    int64_t backEvery = 0;  // every so many prices the time goes back two steps
    int64_t interval = kFigureIntervalNanos;  // of the samples
    double repeated = 0;    // a price the stretch comes back to, exactly, every other price
  };
  const Case cases[] = {
      {"inside, below the peak, hourly samples", 1, 1000, 4000, 4000, 1000, 5000, 30 * series::kSec},
      {"inside, through the peak", 1, 1000, 3000, 3000, 1000, 5000, 30 * series::kSec},
      {"in and out of the grid", 1, 1000, 4000, 4000, 1000, 2000, 30 * series::kSec},
      {"outside, below the grid", 1, 10, 4000, 4000, 3000, 5000, 30 * series::kSec},
      {"outside, time going back", 1, 10, 4000, 4000, 3000, 5000, 30 * series::kSec, 37},
      {"no ETH, at the peak", 0, 3000, 3000, 3000, -INFINITY, 1000, 30 * series::kSec},
      {"no ETH, at the peak after a fall", 0, 3000, 3000, 2000, -INFINITY, 1000, 30 * series::kSec},
      {"back at the peak's price", 1, 1000, 3000, 3000, 1000, 5000, 30 * series::kSec, 0, kHour, 2000},
      {"outside for longer than a double counts nanoseconds", 1, 10, 4000, 4000, 3000, 5000,
       2 * kHour + 1, 0, 1000 * 24 * kHour},
      {"gaps of days", 1, 10, 4000, 4000, 3000, 5000, 4 * 24 * kHour, 0, 1000 * 24 * kHour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<series::Tick> run;
    double price = 2000;
    int64_t at = series::kT0;
    for (int i = 1; i <= 2000; ++i) {
      at += (c.backEvery > 0 && i % c.backEvery == 0 ? -2 * c.step : c.step) + i % 3;
      price *= 1 + 0.003 * std::sin(i * 0.7) * std::cos(i * 0.013);
      run.push_back({at, c.repeated == 0 ? price : c.repeated - (i % 2) * 10});
    }
    FigureTracker once(c.interval), each(c.interval);
    Drawdown onceDown, eachDown;
    for (FigureTracker* t : {&once, &each}) {
      t->Price(series::kT0 - kHour, 2500, c.peak, c.gridLow, c.gridHigh);
      t->Price(series::kT0, 2500, c.before, c.gridLow, c.gridHigh);
    }
    for (Drawdown* d : {&onceDown, &eachDown}) {
      d->Take(c.peak);
      d->Take(c.before);
    }
    once.Prices(run, c.eth, c.usdc, c.gridLow, c.gridHigh, onceDown);
    for (const series::Tick& t : run) {
      const double value = c.eth * t.price + c.usdc;
      eachDown.Take(value);
      each.Price(t.at, t.price, value, c.gridLow, c.gridHigh);
    }
    EXPECT_EQ(onceDown.maxUSD, eachDown.maxUSD);
    EXPECT_EQ(onceDown.MaxPercent(), eachDown.MaxPercent());
    const Figures got = once.Finish(4000, 3000, 0), want = each.Finish(4000, 3000, 0);
    EXPECT_EQ(got.outsideGridHours, want.outsideGridHours);
    EXPECT_EQ(got.maxDrawdownHours, want.maxDrawdownHours);
    EXPECT_EQ(got.sharpe, want.sharpe);
    EXPECT_EQ(got.volatilityPercent, want.volatilityPercent);
    EXPECT_EQ(got.cagrPercent, want.cagrPercent);
  }
}

TEST(Figures, RoundTripsPairABuyWithTheSellThatReArmsIt) {
  using engine::Side;
  FigureTracker t;
  t.Price(series::kT0, 1000, 1000, 900, 1100);
  // Buy at 1000 (1 % slippage: 0.099 ETH for $100, gas $1), sold at 1100 (0.1 ETH for $108.90,
  // gas $1.10): 108.90 - 1.10 - 101 - 0.001 ETH x 1100 = +5.70.
  t.Trade(fill(Side::kBuy, 1, 1000, 0.01));
  t.Trade(fill(Side::kSell, 2, 1100, 0.01, 1));
  // Bought again at 1000 and sold at 1000: 99 - 1 - 101 - 0.001 ETH x 1000 = -4.
  t.Trade(fill(Side::kBuy, 1, 1000, 0.01));
  t.Trade(fill(Side::kSell, 2, 1000, 0.01, 1));
  // A sell that re-arms no bought level, and a buy that re-arms a sell, close nothing.
  t.Trade(fill(Side::kSell, 3, 1000, 0, 2));
  t.Trade(fill(Side::kBuy, 0, 1000, 0, 3));
  t.Refused(engine::RefusalReason::kInsufficientUSDC);
  t.Refused(engine::RefusalReason::kInsufficientETH);
  t.Refused(engine::RefusalReason::kInsufficientETH);
  t.Refused(engine::RefusalReason::kLiveTrading);
  t.Price(series::kT0 + 12 * kHour, 1000, 1000, 900, 1100);

  Figures f = t.Finish(1000, 1000, 6);
  EXPECT_EQ(f.roundTrips, 2);
  EXPECT_NEAR(*f.roundTripMeanProfitUSD, (5.7 - 4) / 2, 1e-9);
  EXPECT_DOUBLE_EQ(*f.roundTripWinPercent, 50);
  // Gas 0.001 ETH at each trade's price; slippage 1 % of the expected amounts.
  EXPECT_NEAR(f.gasPaidUSD, 1 + 1.1 + 1 + 1 + 1 + 1, 1e-9);
  EXPECT_NEAR(f.slippagePaidUSD, 1 + 1.1 + 1 + 1, 1e-9);
  EXPECT_DOUBLE_EQ(*f.tradesPerDay, 12);
  EXPECT_EQ(f.refusedInsufficientUSDC, 1);
  EXPECT_EQ(f.refusedInsufficientETH, 2);
  EXPECT_EQ(f.refusedOther, 1);

  Figures none = FigureTracker().Finish(1000, 1000, 0);
  EXPECT_EQ(none.roundTrips, 0);
  EXPECT_FALSE(none.roundTripMeanProfitUSD);
  EXPECT_FALSE(none.roundTripWinPercent);
}

// Through the replay and into the report: the trade pair of a grid makes one round trip, and a
// figure that cannot be computed shows as n/a in text and null in JSON.
TEST(Figures, ReplayFeedsThemAndTheReportShowsTheMissingOnes) {
  ReplayOptions o = FourLevels();
  auto r = Replay::Create(o);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<Replay> one;
  one.push_back(std::move(*r));
  // 1955 buys level 1, 2045 sells level 2 and re-arms level 1.
  series::FixedSource src(series::MinuteTicks({2000, 1955, 2045}));
  ASSERT_TRUE(RunAll(src, one, 1));
  Summary s = one.front().Finish();
  EXPECT_EQ(s.figures.roundTrips, 1);
  // Bought level 1's quantity at 1955, sold level 2's (smaller) one at 2045; the ETH the pair
  // leaves over counts at the sell's price.
  const double buyQty = 100 / (2000 / 1.02), sellQty = 100 / (2000 * 1.02);
  const double gas = o.settings.GasETH;
  EXPECT_NEAR(*s.figures.roundTripMeanProfitUSD,
              sellQty * 2045 - gas * 2045 - (buyQty * 1955 + gas * 1955) -
                  (sellQty - buyQty) * 2045,
              1e-9);

  series::FixedSource flat(series::MinuteTicks({2000, 2000}));
  auto quiet = Replay::Create(o);
  ASSERT_TRUE(quiet);
  std::vector<Replay> q;
  q.push_back(std::move(*quiet));
  ASSERT_TRUE(RunAll(flat, q, 1));
  Summary none = q.front().Finish();
  EXPECT_NE(SummaryText(none).find("Round trips:      0 (mean profit n/a after gas and slippage, "
                                   "n/a won)\n"),
            std::string::npos)
      << SummaryText(none);
  json::Value j = SummaryJSON(none);
  EXPECT_TRUE(j["roundTripMeanProfitUSD"].is_null());
  EXPECT_TRUE(j["sharpe"].is_null());
  EXPECT_EQ(j["roundTrips"], 0);
  EXPECT_EQ(j["refusedByReason"]["insufficientUSDC"], 0);
}

}  // namespace
}  // namespace morva::backtest
