// The figures a trader reads off a backtest beyond the final value: returns over the span, the
// drawdown's depth and duration, risk-adjusted ratios of the equity curve sampled at a fixed
// interval, round trips and their profit, the time the price spent outside the grid, the costs
// paid and the refusals by reason. Fed by the replay with every sane price and every trade, in
// series order; it keeps running sums only, so a long series costs no memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "internal/engine/engine.h"
#include "internal/series/tick.h"

namespace morva::backtest {

// The equity curve's sampling interval for the ratios: an hour, so that a series of a few days
// still gives enough returns.
inline constexpr int64_t kFigureIntervalNanos = 3'600'000'000'000;

// The shortest span whose figures are given as yearly rates: a year, as the GIPS standards ask of
// returns. Over less, a year's rate extrapolates a few weeks' luck into figures no one earns (a
// 2-day +0.81 % is +339 % a year, a 35-day +62 % is +15716 %).
inline constexpr int64_t kMinAnnualisedDays = 365;
inline constexpr double kMinAnnualisedNanos = kMinAnnualisedDays * 86400e9;

// The compounded yearly rate, in percent, of going from `startValue` to `finalValue` over
// `spanNanos`: never below -100 %. None under kMinAnnualisedDays or from a start of nothing.
std::optional<double> AnnualPercent(double startValue, double finalValue, double spanNanos,
                                    double minSpanNanos = kMinAnnualisedNanos);
// The same as a rate per day, for any positive span: comparing rates of spans of different
// lengths needs no year.
std::optional<double> DailyPercent(double startValue, double finalValue, double spanNanos);

struct Figures {
  int64_t intervalSeconds = 0;               // the sampling interval of the ratios
  // The span is under kMinAnnualisedDays: the four yearly figures below are absent.
  bool spanTooShort = false;
  std::optional<double> cagrPercent;         // absent on a short span or a non-positive start
  double maxDrawdownHours = 0;               // longest time below an earlier peak
  std::optional<double> sharpe;              // absent under two returns, with no variation or
                                             // on a short span
  std::optional<double> sortino;             // absent under two returns, with no loss or on a
                                             // short span
  std::optional<double> volatilityPercent;   // annualised; absent under two returns or on a
                                             // short span
  // The sampled returns' mean over their deviation, not annualised: it ranks runs of any span
  // alike. Absent under two returns or with no variation.
  std::optional<double> sampleSharpe;
  int64_t roundTrips = 0;
  std::optional<double> roundTripMeanProfitUSD;  // absent with no round trip
  std::optional<double> roundTripWinPercent;     // absent with no round trip
  double outsideGridHours = 0;
  double outsideGridPercent = 0;             // of the span; 0 on a zero span
  double gasPaidUSD = 0;                     // each trade's gas at its own price
  double slippagePaidUSD = 0;
  std::optional<double> tradesPerDay;        // absent on a zero span
  int64_t refusedInsufficientUSDC = 0;
  int64_t refusedInsufficientETH = 0;
  int64_t refusedOther = 0;                  // live trading, no wallet
};

// The largest fall of the value from an earlier peak, in USD and in percent of that peak. The
// percentage of a fall from one peak grows with the fall, so only the largest fall from each
// peak is divided by it, when the peak is passed or the figure is read.
struct Drawdown {
  double peak = 0;
  double fallFromPeak = 0;  // the largest fall from the present peak
  double maxUSD = 0;
  double maxPercentBefore = 0;  // of the peaks passed

  void Take(double value) {
    if (value > peak) {
      maxPercentBefore = MaxPercent();
      fallFromPeak = 0;
      peak = value;
    }
    if (peak > 0) {
      const double fall = peak - value;
      maxUSD = std::max(maxUSD, fall);
      fallFromPeak = std::max(fallFromPeak, fall);
    }
  }
  double MaxPercent() const {
    // A fall of zero cannot raise a maximum that starts at zero.
    return fallFromPeak > 0 ? std::max(maxPercentBefore, fallFromPeak / peak * 100)
                            : maxPercentBefore;
  }
};

class FigureTracker {
 public:
  // `minAnnualisedNanos`: the shortest span given yearly figures (tests work them by hand on
  // hours).
  explicit FigureTracker(int64_t intervalNanos = kFigureIntervalNanos,
                         double minAnnualisedNanos = kMinAnnualisedNanos);

  // A sane price of the series with the wallet's value at it and the grid's outer levels then.
  void Price(int64_t at, double price, double value, double gridLow, double gridHigh);
  // Price() for each price of a stretch over which the wallet and the grid stay as they are:
  // the value is eth x price + usdc, and a grid of none is given as -inf and +inf. `drawdown`
  // takes each value too, in the same pass.
  void Prices(std::span<const series::Tick> run, double eth, double usdc, double gridLow, double gridHigh,
              Drawdown& drawdown);
  void Trade(const engine::Fill& f);
  void Refused(engine::RefusalReason why, int64_t count = 1);

  // The figures from the start to the last price, given the values at both ends.
  Figures Finish(double startValue, double finalValue, int64_t trades) const;

 private:
  void sample(double value, uint64_t count);
  // The samples due up to the price at `offset` from the first, which has `value`.
  void samplesTo(uint64_t offset, double value);

  // What every price moves on: the last price, the time outside the grid, and for the drawdown's
  // duration the running peak and when it was set.
  struct Running {
    int64_t lastAt = 0;
    double lastValue = 0;
    bool lastOutside = false;
    double outside = 0;  // nanoseconds
    double peak = 0;
    int64_t peakAt = 0;
    bool under = false;
    double longest = 0;  // nanoseconds
  };
  void start(int64_t at, double value);
  void advance(Running& r, int64_t at, double price, double value, double gridLow,
               double gridHigh);

  int64_t interval_;
  double minAnnualised_;
  bool started_ = false;
  int64_t firstAt_ = 0;
  Running r_;
  // Equity samples: the next sample's index from the first price, and the returns' sums.
  uint64_t nextSample_ = 0;
  uint64_t nextSampleOffset_ = 0;  // nextSample_ intervals, or UINT64_MAX past what fits
  std::optional<double> prevSample_;
  double returns_ = 0, sum_ = 0, sumSq_ = 0, downSq_ = 0;
  bool anyLoss_ = false;
  // Round trips: the open buys by level (what they paid, with gas), and the closed ones' sums.
  std::map<int, double> openBuys_;
  std::map<int, double> boughtETH_;
  int64_t roundTrips_ = 0, wins_ = 0;
  double profit_ = 0;
  Figures f_;
};

}  // namespace morva::backtest
