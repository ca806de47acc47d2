#include "internal/backtest/replay/recenter.h"

#include <cmath>
#include <vector>

#include "internal/rules/rebuild.h"

namespace morva::backtest {

Recenterer::Recenterer(strategy::SrMethod method, int64_t lookbackDays, int64_t start)
    : method_(method), start_(start), next_(start) {
  if (__builtin_mul_overflow(lookbackDays, kDayNanos, &lookback_)) lookback_ = INT64_MAX;
}

std::optional<double> Recenterer::Observe(int64_t at, double price, const engine::State& state) {
  window_.emplace_back(at, price);
  // The window holds the prices strictly after at - look-back, as the simulator's does. Series
  // times span the whole int64 range: a look-back reaching before it keeps every price.
  int64_t cutoff = 0;
  if (!__builtin_sub_overflow(at, lookback_, &cutoff)) {
    while (!window_.empty() && window_.front().first <= cutoff) window_.pop_front();
  }
  if (at < next_) return std::nullopt;
  // Hours that passed without a price collapse into this one, as the scheduler's ticks do. The
  // arithmetic is unsigned: at >= next_ >= start_, and their distance can exceed INT64_MAX.
  constexpr uint64_t kHour = static_cast<uint64_t>(kHourNanos);
  const uint64_t hours = (static_cast<uint64_t>(at) - static_cast<uint64_t>(start_)) / kHour + 1;
  const uint64_t room = static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(start_);
  const uint64_t next = static_cast<uint64_t>(start_) + hours * kHour;  // when it fits
  next_ = hours > room / kHour ? INT64_MAX : static_cast<int64_t>(next);

  std::vector<double> prices;
  prices.reserve(window_.size());
  for (const auto& p : window_) prices.push_back(p.second);
  strategy::SrFigures sr = strategy::ComputeSr(method_, std::move(prices));
  if (std::isnan(sr.midpoint) || !(sr.support < sr.resistance)) return std::nullopt;
  ++analyses_;

  rules::MidpointChange change =
      rules::AnalyzeChange(previousMidpoint_, sr.midpoint, rules::kSRChangeThresholdPercent);
  rules::BotState snapshot{state.Grid, state.LastETHPrice};
  rules::RecalcDecision decision = rules::decideRecalculation(&change, &snapshot);
  previousMidpoint_ = sr.midpoint;
  if (!decision.Recalculate) return std::nullopt;
  return sr.midpoint;
}

}  // namespace morva::backtest
