/*
 * Judges how far a new midpoint lies from the previous one, then combines that verdict with the
 * bot's snapshot into a decision to rebuild the grid. The checks are independent, so one decision
 * can carry several reasons.
 */
#include "internal/rules/rebuild.h"

#include <cmath>
#include <limits>

#include "internal/platform/format.h"

namespace morva::rules {

MidpointChange AnalyzeChange(std::optional<double> previousMidpoint, double newMidpoint,
                             double thresholdPercent) {
  MidpointChange c;
  if (!previousMidpoint) {
    c.HasChanged = true;
    c.Reason = "First S/R fetch";
    return c;
  }
  // The absolute value makes falls count like rises: 2000 -> 1900 gives 5, as does 2000 -> 2100.
  double pct = std::fabs((newMidpoint - *previousMidpoint) / *previousMidpoint * 100);
  // NaN (both midpoints 0) compares false and so is not a change; infinity is.
  c.HasChanged = pct >= thresholdPercent;
  c.ChangePercent = pct;
  c.Reason = c.HasChanged ? morva::Sprintf("Midpoint changed %.2f%%", pct) : "S/R stable";
  return c;
}

std::pair<double, double> gridRange(const strategy::Grid& grid) {
  // The bounds start reversed so that the first level replaces both. An empty grid would return
  // them unchanged, so callers should rule it out first.
  double lo = std::numeric_limits<double>::max();
  double hi = -std::numeric_limits<double>::max();
  for (const auto& level : grid) {
    if (level.Price < lo) lo = level.Price;
    if (level.Price > hi) hi = level.Price;
  }
  return {lo, hi};
}

std::string joinReasons(const std::vector<std::string>& reasons) {
  if (reasons.empty()) return "none";
  std::string out;
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) out += ", ";
    out += reasons[i];
  }
  return out;
}

RecalcDecision decideRecalculation(const MidpointChange* change, const BotState* state) {
  RecalcDecision d;
  // Only the first call sets FirstReason, so the order of the checks below decides which reason a
  // rebuild counts under.
  auto found = [&d](RebuildReason why) {
    d.Recalculate = true;
    if (!d.FirstReason) d.FirstReason = why;
  };
  if (change != nullptr && change->HasChanged) {
    found(RebuildReason::kSRChanged);
    // Without an earlier result there is no percentage; the reason then ends in a blank.
    std::string pct = change->ChangePercent ? morva::Sprintf("%.2f%%", *change->ChangePercent) : "";
    d.Reasons.push_back("S/R midpoint changed " + pct);
  }
  // Without a grid only the midpoint can ask for a rebuild; returning here also keeps gridRange
  // from seeing an empty grid.
  if (state == nullptr || state->Grid.empty()) return d;

  // A last price of 0 or less is not compared with the grid.
  if (state->LastETHPrice > 0 && strategy::IsPriceOutsideGrid(state->LastETHPrice, state->Grid)) {
    auto [lo, hi] = gridRange(state->Grid);
    d.Reasons.push_back(morva::Sprintf("Price $%.2f outside grid range ($%.2f - $%.2f)",
                                       state->LastETHPrice, lo, hi));
    found(RebuildReason::kPriceOutsideGrid);
  }
  if (strategy::AreAllSideFilled(state->Grid, "buy")) {
    d.Reasons.push_back("All buy levels filled - opportunity to reset");
    found(RebuildReason::kBuysFilled);
  }
  if (strategy::AreAllSideFilled(state->Grid, "sell")) {
    d.Reasons.push_back("All sell levels filled - opportunity to reset");
    found(RebuildReason::kSellsFilled);
  }
  return d;
}

}  // namespace morva::rules
