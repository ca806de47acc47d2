// The grid model and the pure computations on it: building a geometric ladder of buy and sell
// levels around a centre price, the questions the bot and the scheduler ask of a grid, its
// statistics and its text drawing. Nothing here performs I/O, keeps state or takes a lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/timeutil.h"

namespace morva::strategy {

// One level of the grid. A grid is a list of levels in ascending Price with Index equal to the
// position; every "buy" level lies below every "sell" level.
struct GridLevel {
  int Index = 0;
  double Price = 0;          // USD per ETH
  std::string Side;          // "buy" or "sell"
  double Quantity = 0;       // ETH traded when the level fires
  bool Filled = false;
  std::optional<Time> FilledAt;
  std::optional<std::string> TxHash;
  // The live swap in flight for this level (its intent), between its signing and its
  // settlement: the level is then neither armed nor filled, and nothing triggers it.
  std::optional<std::string> Pending;

  friend bool operator==(const GridLevel&, const GridLevel&) = default;
};

using Grid = std::vector<GridLevel>;

// JSON form of a level: keys index, price, side, quantity, filled, filledAt, txHash, pending in
// this order; filledAt, txHash and pending are left out when absent; filledAt is RFC 3339 with up to nine fractional
// digits and the offset the time carries.
json::Value GridLevelToJSON(const GridLevel& level);
// Missing (or null) keys leave their field at zero, false or absent; a value of the wrong kind
// is an error.
Result<GridLevel> GridLevelFromJSON(const json::Value& value);

// The grid as the JSON array text that is stored and served.
std::string EncodeGrid(const Grid& grid);
// Reads a grid back from that text. Only the form is checked here, so the grid endpoint can still
// serve a stored grid as it is; what trades on a grid checks it with ValidateGrid first.
Result<Grid> DecodeGrid(std::string_view text);

// Checks what trading relies on: Index equal to the position, side "buy" or "sell", price and
// quantity finite and positive, prices ascending (equal neighbours allowed), no level both
// filled and pending. Errors name the
// first offending level, e.g. "level 3: index is 7".
Status ValidateGrid(const Grid& grid);

// Input of grid construction.
struct GridParams {
  double CenterPrice = 0;     // USD per ETH
  int LevelCount = 0;
  double SpacingPercent = 0;  // ratio between neighbouring levels, in percent
  double AmountPerGrid = 0;   // USDC value of each level
};

// Support, resistance and midpoint as a grid build reports them, whether from an analysis or
// derived from one price alone (CreateFallbackSR).
struct FallbackSR {
  double Support = 0;
  double Resistance = 0;
  double Midpoint = 0;
  std::string Method;
  int LookbackDays = 0;
};

// Builds a new grid, or fails with the first violated rule: "center price must be positive",
// "level count must be at least 2", "spacing percent must be positive", "amount per grid must be
// positive".
Result<Grid> CalculateGridLevels(const GridParams& p);

// What a grid was built with, read back from its levels: the number of levels, the spacing and
// the amount of each level. A stored grid keeps the settings of the day it was built; comparing
// its shape with today's settings tells whether they have changed since.
struct GridShape {
  int LevelCount = 0;
  double SpacingPercent = 0;  // 0 for fewer than two levels
  double AmountPerGrid = 0;   // the lowest level's quantity times its price
};
GridShape ShapeOf(const Grid& grid);
// Whether `grid` is what `want` would build (the centre aside), to within rounding.
bool SameShape(const GridShape& grid, const GridShape& want);

// The first level neither filled nor pending, in list order, that the price has crossed (a buy at or above the
// price, a sell at or below it), as a pointer into `grid` so the caller's changes land in it;
// nullptr when none triggers.
GridLevel* FindTriggeredLevel(double currentPrice, Grid& grid);
const GridLevel* FindTriggeredLevel(double currentPrice, const Grid& grid);

// The open interval of prices that trigger no level: above every armed buy and below every
// armed sell (armed: neither filled nor pending) (infinite on a side with none).
struct UntriggeredRange {
  double low = 0;   // exclusive
  double high = 0;  // exclusive
};
UntriggeredRange FindUntriggeredRange(const Grid& grid);

// The neighbour one step up from a buy and one step down from any other side, by the level's
// Index; none when that falls outside a grid of `gridLength` levels.
std::optional<int> GetOppositeLevelIndex(const GridLevel& filledLevel, std::size_t gridLength);

// True when the price lies below the lowest or above the highest level price (the bounds are
// inside). An empty grid has no range: every price is outside.
bool IsPriceOutsideGrid(double currentPrice, const Grid& grid);

// True when the grid has levels of `side` and all of them are filled.
bool AreAllSideFilled(const Grid& grid, std::string_view side);

// Support 10 % below and resistance 10 % above the price, midpoint the price, method "fallback".
FallbackSR CreateFallbackSR(double currentPrice);

// Counts of a grid by side and fill state, for the bot's status report.
struct GridStats {
  int Levels = 0;
  std::optional<double> LowestPrice;   // price of the first level of the list
  std::optional<double> HighestPrice;  // price of the last level of the list
  int FilledLevels = 0;
  int PendingBuys = 0;
  int PendingSells = 0;
  int FilledBuys = 0;
  int FilledSells = 0;
};

GridStats GetGridStats(const Grid& grid);

// The grid drawn as a boxed table, highest price first, with the centre and the amount per level
// in the footer; "No grid levels initialized." for an empty grid. No line feed at the end.
std::string FormatGridDisplay(const Grid& grid, double centerPrice, double amountPerGrid);

}  // namespace morva::strategy
