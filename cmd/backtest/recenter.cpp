/*
 * Feeds prices into a sliding window and, at most once per hour counted from the start time,
 * derives support and resistance from it. The midpoint is returned as a new centre only if the
 * scheduler's decision, given the change since the previous analysis, asks for it. Prices must
 * arrive in time order, because trimming stops at the first entry still inside the window.
 */
#include "cmd/backtest/recenter.h"

#include <cmath>
#include <vector>

#include "internal/repository/sr.h"
#include "internal/scheduler/sr.h"

namespace morva::backtest {

Recenterer::Recenterer(marketsim::SrMethod method, int64_t lookbackDays, int64_t start)
    : method_(method), lookback_(lookbackDays * kDayNanos), start_(start), next_(start) {}

std::optional<double> Recenterer::Observe(int64_t at, double price, const engine::State& state) {
  window_.emplace_back(at, price);
  // The window holds the prices strictly after at - look-back, as the simulator's does.
  while (!window_.empty() && window_.front().first <= at - lookback_) window_.pop_front();
  if (at < next_) return std::nullopt;
  // Hours that passed without a price collapse into this one, as the scheduler's ticks do.
  next_ = start_ + ((at - start_) / kHourNanos + 1) * kHourNanos;

  std::vector<double> prices;
  prices.reserve(window_.size());
  for (const auto& p : window_) prices.push_back(p.second);
  marketsim::SrFigures sr = marketsim::ComputeSr(method_, std::move(prices));
  // Leaves previous_ untouched, so the next comparison uses the last usable figures; next_ has
  // already advanced, so the retry waits an hour.
  if (std::isnan(sr.midpoint) || !(sr.support < sr.resistance)) return std::nullopt;
  ++analyses_;

  repository::ChangeAnalysis change =
      repository::AnalyzeChange(previous_, sr.midpoint, kSRChangeThresholdPercent);
  bot::BotState snapshot{state.Grid, state.LastETHPrice};
  scheduler::RecalcDecision decision = scheduler::decideRecalculation(&change, &snapshot);

  models::SupportResistance stored;
  stored.Support = sr.support;
  stored.Resistance = sr.resistance;
  stored.Midpoint = sr.midpoint;
  // Kept even when no recalculation follows, so change is measured between successive analyses.
  previous_ = std::move(stored);
  if (!decision.Recalculate) return std::nullopt;
  return sr.midpoint;
}

}  // namespace morva::backtest
