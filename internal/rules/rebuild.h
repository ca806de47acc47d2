// When a grid is rebuilt around a new support/resistance result: the midpoint moved far enough
// from the previous result, the last price left the grid, or one side of the grid is exhausted.
// Pure functions, so the live scheduler and the backtest's replay judge by the same rules.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/rules/snapshot.h"
#include "internal/strategy/grid.h"

namespace morva::rules {

// The midpoint change, in percent of the previous midpoint, that counts as significant.
inline constexpr double kSRChangeThresholdPercent = 5.0;

// Why a rebuild was asked for; a rebuild with several reasons counts under the first one found.
enum class RebuildReason { kSRChanged, kPriceOutsideGrid, kBuysFilled, kSellsFilled };

// How a new midpoint compares with the previous S/R result's.
struct MidpointChange {
  bool HasChanged = false;
  // |new - previous| / previous * 100; absent without a previous result. Infinite when the
  // previous midpoint is 0 and the new one is not; NaN when both are 0.
  std::optional<double> ChangePercent;
  // "First S/R fetch", "Midpoint changed 5.00%" or "S/R stable".
  std::string Reason;
};

// `newMidpoint` against `previousMidpoint` (none: the first result ever); a change of at least
// `thresholdPercent` is significant.
MidpointChange AnalyzeChange(std::optional<double> previousMidpoint, double newMidpoint,
                             double thresholdPercent);

// What one refresh decided, with the reasons in the order they were found: midpoint, price
// range, buy side, sell side.
struct RecalcDecision {
  bool Recalculate = false;
  std::vector<std::string> Reasons;
  std::optional<RebuildReason> FirstReason;  // set with Recalculate
};

// The decision from the midpoint comparison (nullptr when it could not be made) and the bot
// snapshot (nullptr when there is none).
RecalcDecision decideRecalculation(const MidpointChange* change, const BotState* state);

// Lowest and highest level price of the grid.
std::pair<double, double> gridRange(const strategy::Grid& grid);

// "none" for no reasons, otherwise the reasons joined with ", ".
std::string joinReasons(const std::vector<std::string>& reasons);

}  // namespace morva::rules
