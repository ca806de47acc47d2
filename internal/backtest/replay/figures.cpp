#include "internal/backtest/replay/figures.h"

#include <algorithm>
#include <cmath>

#include "internal/engine/valuation.h"

namespace morva::backtest {
namespace {

constexpr double kYearNanos = 365.25 * 24 * 3.6e12;
constexpr double kHourNanos = 3.6e12;
// Prices of a quiet stretch looked at together (FigureTracker::Prices).
constexpr size_t kQuietBlock = 16;

// Later minus earlier as a double: a series can span more nanoseconds than an int64 holds.
double since(int64_t earlier, int64_t later) {
  return static_cast<double>(static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier));
}

// The prices of a stretch that move the running figures in one way all through, so that a
// block of them is taken at once: all before the next sample is due, all inside the grid or
// all outside it (as the price before them was), and their values all below the peak reached or
// all at it, and none above the drawdown's peak.
struct Plain {
  double eth, usdc, gridLow, gridHigh;
  double peak;  // the running peak of the duration
  double upTo;  // the drawdown's peak
  uint64_t first, due;
  bool outside;
};

struct PlainRun {
  size_t blocks = 0;
  bool flat = false;  // the values are at the peak, not below it
  double low = INFINITY;
};

}  // namespace
}  // namespace morva::backtest

// The plain blocks' packed compares, compiled for each instruction set Highway targets and
// chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "internal/backtest/replay/figures-inl.h"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "internal/backtest/replay/figures-inl.h"

namespace morva::backtest {
namespace {

HWY_EXPORT(PlainBlocks);

}  // namespace

FigureTracker::FigureTracker(int64_t intervalNanos, double minAnnualisedNanos)
    : interval_(intervalNanos), minAnnualised_(minAnnualisedNanos) {
  f_.intervalSeconds = intervalNanos / 1'000'000'000;
}

void FigureTracker::start(int64_t at, double value) {
  started_ = true;
  firstAt_ = r_.lastAt = r_.peakAt = at;
  r_.peak = value;
}

// `r` is the running state, held apart from the members while a loop goes on, and put back for
// a sample.
inline void FigureTracker::advance(Running& r, int64_t at, double price, double value,
                                   double gridLow, double gridHigh) {
  if (r.lastOutside) r.outside += since(r.lastAt, at);
  const uint64_t offset = static_cast<uint64_t>(at) - static_cast<uint64_t>(firstAt_);
  // Most prices fall before the next sample and need no division to know it.
  if (offset >= nextSampleOffset_) [[unlikely]] {
    r_.lastValue = r.lastValue;
    samplesTo(offset, value);
  }
  if (value < r.peak) {
    r.under = true;
  } else {
    if (r.under) r.longest = std::max(r.longest, since(r.peakAt, at));
    r.under = false;
    r.peak = value;
    r.peakAt = at;
  }
  r.lastAt = at;
  r.lastValue = value;
  r.lastOutside = price < gridLow || price > gridHigh;
}

void FigureTracker::Price(int64_t at, double price, double value, double gridLow,
                          double gridHigh) {
  if (!started_) start(at, value);
  advance(r_, at, price, value, gridLow, gridHigh);
}

// Those strictly before the price take the value that held until now, one exactly at it takes
// the price's value.
void FigureTracker::samplesTo(uint64_t offset, double value) {
  const uint64_t step = static_cast<uint64_t>(interval_);
  // Samples at offsets below this one.
  const uint64_t before = offset / step + (offset % step != 0 ? 1 : 0);
  if (before > nextSample_) sample(r_.lastValue, before - nextSample_);
  if (offset % step == 0 && nextSample_ == offset / step) sample(value, 1);
}

namespace {

// The time the prices of `run` add outside the grid when the one before (at `lastAt`) and all
// of them are outside it: the sum of their gaps, done in integers, which gives the sum of the
// gaps as doubles one by one to the bit while every partial sum is an integer a double holds
// exactly. None when that may not be so (a time that goes back, or sums near 2^53).
std::optional<double> gapsOutside(std::span<const series::Tick> run, int64_t lastAt, double outside) {
  constexpr uint64_t kExact = uint64_t{1} << 53;
  constexpr uint64_t kGap = uint64_t{1} << 48;
  if (!(outside < static_cast<double>(kExact))) return std::nullopt;
  uint64_t prev = static_cast<uint64_t>(lastAt);
  uint64_t sum = static_cast<uint64_t>(outside);
  bool small = true;
  for (const series::Tick& t : run) {
    const uint64_t gap = static_cast<uint64_t>(t.at) - prev;
    small &= gap < kGap;
    sum += gap;
    prev = static_cast<uint64_t>(t.at);
  }
  if (!small || sum >= kExact) return std::nullopt;
  return static_cast<double>(sum);
}

}  // namespace

// The running figures are held in a local for the loop: the compiler cannot keep members in
// registers across stores that might reach the prices.
//
// Most of a stretch moves the figures one way for long: below the peak already reached (or at
// it, with no ETH held), inside the grid or outside it, between two samples. There a price
// moves nothing but the last price, the trough and the time outside, so blocks of prices are
// looked at whole, with packed compares and minima, and taken at once while that holds. The
// largest fall of such blocks is their lowest value's, to the bit (a subtraction from the peak
// rounds a smaller value to a fall at least as large, never the other way).
void FigureTracker::Prices(std::span<const series::Tick> run, double eth, double usdc, double gridLow,
                           double gridHigh, Drawdown& drawdown) {
  if (run.empty()) return;
  if (!started_) start(run[0].at, eth * run[0].price + usdc);
  Running r = r_;
  Drawdown d = drawdown;
  auto take = [&](const series::Tick& t) __attribute__((always_inline)) {
    const double value = eth * t.price + usdc;
    d.Take(value);
    advance(r, t.at, t.price, value, gridLow, gridHigh);
  };
  const uint64_t first = static_cast<uint64_t>(firstAt_);
  size_t i = 0;
  while (i + kQuietBlock <= run.size()) {
    const size_t blocks = (run.size() - i) / kQuietBlock;
    const PlainRun plain = HWY_DYNAMIC_DISPATCH(PlainBlocks)(
        run.data() + i, blocks,
        Plain{eth, usdc, gridLow, gridHigh, r.peak, d.peak, first, nextSampleOffset_,
              r.lastOutside});
    const auto part = run.subspan(i, plain.blocks * kQuietBlock);
    std::optional<double> outside = r.outside;
    if (r.lastOutside && !part.empty()) outside = gapsOutside(part, r.lastAt, r.outside);
    if (!outside) {
      for (const series::Tick& t : part) take(t);
    } else if (!part.empty()) {
      r.outside = *outside;
      if (d.peak > 0) {
        const double fall = d.peak - plain.low;
        d.maxUSD = std::max(d.maxUSD, fall);
        d.fallFromPeak = std::max(d.fallFromPeak, fall);
      }
      const series::Tick& last = part.back();
      if (plain.flat) {
        if (r.under) r.longest = std::max(r.longest, since(r.peakAt, part.front().at));
        r.under = false;
        r.peak = eth * last.price + usdc;
        r.peakAt = last.at;
      } else {
        r.under = true;
      }
      r.lastAt = last.at;
      r.lastValue = eth * last.price + usdc;
    }
    i += part.size();
    if (plain.blocks == blocks) break;
    // The block that is not plain goes price by price, up to the sample it holds when it holds
    // one, which most of them do: the blocks start again after it.
    const uint64_t due = nextSampleOffset_;
    const size_t end = i + kQuietBlock;
    while (i < end) {
      take(run[i++]);
      if (nextSampleOffset_ != due) break;
    }
  }
  for (; i < run.size(); ++i) take(run[i]);
  r_ = r;
  drawdown = d;
}

// `count` samples of one value: the first gives a return against the previous sample, the rest
// give zero returns.
void FigureTracker::sample(double value, uint64_t count) {
  nextSample_ += count;
  if (__builtin_mul_overflow(nextSample_, static_cast<uint64_t>(interval_), &nextSampleOffset_)) {
    nextSampleOffset_ = UINT64_MAX;
  }
  if (prevSample_) {
    double r = *prevSample_ > 0 ? value / *prevSample_ - 1 : 0;
    returns_ += 1;
    sum_ += r;
    sumSq_ += r * r;
    if (r < 0) {
      downSq_ += r * r;
      anyLoss_ = true;
    }
  }
  returns_ += static_cast<double>(count - 1);  // the repeats: zero returns
  prevSample_ = value;
}

void FigureTracker::Trade(const engine::Fill& f) {
  const double gasUSD = engine::GasUSD(f.Gas, f.Triggered.Price);
  f_.gasPaidUSD += gasUSD;
  f_.slippagePaidUSD += f.Triggered.ExpectedUSDC * f.Slippage;
  if (f.Triggered.Direction == engine::Side::kBuy) {
    openBuys_[f.Triggered.Level] = f.USDCAmount + gasUSD;
    boughtETH_[f.Triggered.Level] = f.ETHAmount;
    return;
  }
  if (!f.Rearmed) return;
  auto paid = openBuys_.find(*f.Rearmed);
  if (paid == openBuys_.end()) return;
  // The sell may hand over more ETH than the buy brought in (the buy's slippage came out of the
  // ETH): the difference is charged at the sell's price.
  double extraETH = f.ETHAmount - boughtETH_[*f.Rearmed];
  double profit = f.USDCAmount - gasUSD - paid->second - extraETH * f.Triggered.Price;
  openBuys_.erase(paid);
  boughtETH_.erase(*f.Rearmed);
  ++roundTrips_;
  if (profit > 0) ++wins_;
  profit_ += profit;
}

void FigureTracker::Refused(engine::RefusalReason why, int64_t count) {
  switch (why) {
    case engine::RefusalReason::kInsufficientUSDC: f_.refusedInsufficientUSDC += count; break;
    case engine::RefusalReason::kInsufficientETH: f_.refusedInsufficientETH += count; break;
    default: f_.refusedOther += count; break;
  }
}

namespace {

std::optional<double> compounded(double startValue, double finalValue, double spanNanos,
                                 double perNanos) {
  if (!(spanNanos > 0) || !(startValue > 0)) return std::nullopt;
  // A value that fell to nothing or below has lost all: -100 %, not a power of a negative.
  const double rate = (std::pow(std::max(finalValue, 0.0) / startValue, perNanos / spanNanos) - 1) * 100;
  if (!std::isfinite(rate)) return std::nullopt;
  return std::max(rate, -100.0);
}

}  // namespace

std::optional<double> AnnualPercent(double startValue, double finalValue, double spanNanos,
                                    double minSpanNanos) {
  if (!(spanNanos >= minSpanNanos)) return std::nullopt;
  return compounded(startValue, finalValue, spanNanos, kYearNanos);
}

std::optional<double> DailyPercent(double startValue, double finalValue, double spanNanos) {
  return compounded(startValue, finalValue, spanNanos, 24 * kHourNanos);
}

Figures FigureTracker::Finish(double startValue, double finalValue, int64_t trades) const {
  Figures f = f_;
  const double span = started_ ? since(firstAt_, r_.lastAt) : 0;
  f.spanTooShort = !(span >= minAnnualised_);
  f.cagrPercent = AnnualPercent(startValue, finalValue, span, minAnnualised_);
  if (span > 0) {
    f.tradesPerDay = static_cast<double>(trades) / (span / (24 * kHourNanos));
    double outside = r_.outside;
    f.outsideGridHours = outside / kHourNanos;
    f.outsideGridPercent = outside / span * 100;
  }
  f.maxDrawdownHours =
      std::max(r_.longest, r_.under ? since(r_.peakAt, r_.lastAt) : 0) / kHourNanos;

  if (returns_ >= 2) {
    const double perYear = kYearNanos / static_cast<double>(interval_);
    const double mean = sum_ / returns_;
    const double var = std::max(0.0, (sumSq_ - returns_ * mean * mean) / (returns_ - 1));
    const double sd = std::sqrt(var);
    if (sd > 0) f.sampleSharpe = mean / sd;
    if (!f.spanTooShort) {
      f.volatilityPercent = sd * std::sqrt(perYear) * 100;
      if (sd > 0) f.sharpe = mean / sd * std::sqrt(perYear);
      if (anyLoss_) f.sortino = mean / std::sqrt(downSq_ / returns_) * std::sqrt(perYear);
    }
  }
  f.roundTrips = roundTrips_;
  if (roundTrips_ > 0) {
    f.roundTripMeanProfitUSD = profit_ / static_cast<double>(roundTrips_);
    f.roundTripWinPercent = static_cast<double>(wins_) / static_cast<double>(roundTrips_) * 100;
  }
  return f;
}

}  // namespace morva::backtest
