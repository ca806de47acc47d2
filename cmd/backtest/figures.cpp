#include "cmd/backtest/figures.h"

#include <algorithm>
#include <cmath>

namespace morva::backtest {
namespace {

constexpr double kYearNanos = 365.25 * 24 * 3.6e12;
constexpr double kHourNanos = 3.6e12;

// Later minus earlier as a double: a series can span more nanoseconds than an int64 holds.
double since(int64_t earlier, int64_t later) {
  return static_cast<double>(static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier));
}

}  // namespace

FigureTracker::FigureTracker(int64_t intervalNanos) : interval_(intervalNanos) {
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

// The running figures are held in a local for the loop: the compiler cannot keep members in
// registers across stores that might reach the prices.
void FigureTracker::Prices(std::span<const Tick> run, double eth, double usdc, double gridLow,
                           double gridHigh, Drawdown& drawdown) {
  if (run.empty()) return;
  if (!started_) start(run[0].at, eth * run[0].price + usdc);
  Running r = r_;
  Drawdown d = drawdown;
  for (const Tick& t : run) {
    const double value = eth * t.price + usdc;
    d.Take(value);
    advance(r, t.at, t.price, value, gridLow, gridHigh);
  }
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
  const double gasUSD = f.Gas * f.order.Price;
  f_.gasPaidUSD += gasUSD;
  f_.slippagePaidUSD += f.order.ExpectedUSDC * f.Slippage;
  if (f.order.side == engine::Side::kBuy) {
    openBuys_[f.order.Level] = f.USDCAmount + gasUSD;
    boughtETH_[f.order.Level] = f.ETHAmount;
    return;
  }
  if (!f.Rearmed) return;
  auto paid = openBuys_.find(*f.Rearmed);
  if (paid == openBuys_.end()) return;
  // The sell may hand over more ETH than the buy brought in (the buy's slippage came out of the
  // ETH): the difference is charged at the sell's price.
  double extraETH = f.ETHAmount - boughtETH_[*f.Rearmed];
  double profit = f.USDCAmount - gasUSD - paid->second - extraETH * f.order.Price;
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

Figures FigureTracker::Finish(double startValue, double finalValue, int64_t trades) const {
  Figures f = f_;
  const double span = started_ ? since(firstAt_, r_.lastAt) : 0;
  if (span > 0 && startValue > 0) {
    f.cagrPercent = (std::pow(std::max(finalValue, 0.0) / startValue, kYearNanos / span) - 1) * 100;
    if (!std::isfinite(*f.cagrPercent)) f.cagrPercent.reset();
  }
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
    f.volatilityPercent = sd * std::sqrt(perYear) * 100;
    if (sd > 0) f.sharpe = mean / sd * std::sqrt(perYear);
    if (anyLoss_) f.sortino = mean / std::sqrt(downSq_ / returns_) * std::sqrt(perYear);
  }
  f.roundTrips = roundTrips_;
  if (roundTrips_ > 0) {
    f.roundTripMeanProfitUSD = profit_ / static_cast<double>(roundTrips_);
    f.roundTripWinPercent = static_cast<double>(wins_) / static_cast<double>(roundTrips_) * 100;
  }
  return f;
}

}  // namespace morva::backtest
