/*
 * Builds a ladder of buy and sell levels around a centre price, converts it to and from JSON, and
 * answers questions about it for a given price. A grid is kept in ascending price, with each
 * level's Index equal to its position: CalculateGridLevels establishes this and ValidateGrid
 * checks it, while DecodeGrid does neither. The functions keep no state between calls, so
 * everything they know of a level's progress is in its Filled and Pending members. ShapeOf and
 * GetGridStats read the ends of the grid by position and so depend on the order.
 */
#include "internal/strategy/grid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "internal/platform/format.h"
#include "internal/platform/text.h"

namespace morva::strategy {
namespace {

Error BadLevel(std::string_view key, std::string_view want) {
  return Errorf("grid level: %s must be %s", std::string(key), std::string(want));
}

// Repeats a whole string, since the box-drawing character takes several UTF-8 bytes and the fill
// constructor of std::string repeats only a single char.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// The optional members are written only when set; GridLevelFromJSON reads a missing one back as
// unset, so the two agree.
json::Value GridLevelToJSON(const GridLevel& level) {
  json::Value v = json::Value::object();
  v["index"] = level.Index;
  v["price"] = level.Price;
  v["side"] = level.Side;
  v["quantity"] = level.Quantity;
  v["filled"] = level.Filled;
  if (level.FilledAt) v["filledAt"] = level.FilledAt->RFC3339Nano();
  if (level.TxHash) v["txHash"] = *level.TxHash;
  if (level.Pending) v["pending"] = *level.Pending;
  return v;
}

// Checks types, and that the index fits an int, but not whether the values make sense: an empty
// object yields a default level, and a negative price is accepted here and refused by
// ValidateGrid.
Result<GridLevel> GridLevelFromJSON(const json::Value& value) {
  if (!value.is_object()) return Fail("grid level: not a JSON object");
  GridLevel level;
  // A null member reads like a missing one: the field keeps its zero value.
  auto member = [&](std::string_view key) -> const json::Value* {
    const json::Value* m = json::Find(value, key);
    return (m == nullptr || m->is_null()) ? nullptr : m;
  };
  if (const auto* m = member("index")) {
    if (!m->is_number_integer()) return Fail(BadLevel("index", "an integer"));
    // An unsigned value is compared as uint64_t, because one above the int64_t maximum could turn
    // negative in a signed read and pass. The range test comes before the narrowing cast, so
    // 4294967296 is refused instead of becoming index 0.
    bool fits = m->is_number_unsigned()
                    ? m->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())
                    : m->get<int64_t>() >= std::numeric_limits<int>::min() &&
                          m->get<int64_t>() <= std::numeric_limits<int>::max();
    if (!fits) return Fail(BadLevel("index", "an integer"));
    level.Index = static_cast<int>(m->get<int64_t>());
  }
  if (const auto* m = member("price")) {
    if (!m->is_number()) return Fail(BadLevel("price", "a number"));
    level.Price = m->get<double>();
  }
  if (const auto* m = member("side")) {
    if (!m->is_string()) return Fail(BadLevel("side", "a string"));
    level.Side = m->get<std::string>();
  }
  if (const auto* m = member("quantity")) {
    if (!m->is_number()) return Fail(BadLevel("quantity", "a number"));
    level.Quantity = m->get<double>();
  }
  if (const auto* m = member("filled")) {
    if (!m->is_boolean()) return Fail(BadLevel("filled", "a boolean"));
    level.Filled = m->get<bool>();
  }
  if (const auto* m = member("filledAt")) {
    if (!m->is_string()) return Fail(BadLevel("filledAt", "an RFC 3339 time"));
    auto t = ParseRFC3339(m->get_ref<const std::string&>());
    if (!t) return Fail(Error::Wrap("grid level: filledAt", t.error()));
    level.FilledAt = *t;
  }
  if (const auto* m = member("txHash")) {
    if (!m->is_string()) return Fail(BadLevel("txHash", "a string"));
    level.TxHash = m->get<std::string>();
  }
  if (const auto* m = member("pending")) {
    if (!m->is_string()) return Fail(BadLevel("pending", "a string"));
    level.Pending = m->get<std::string>();
  }
  return level;
}

std::string EncodeGrid(const Grid& grid) {
  json::Value arr = json::Value::array();
  for (const auto& level : grid) arr.push_back(GridLevelToJSON(level));
  return json::Encode(arr);
}

Result<Grid> DecodeGrid(std::string_view text) {
  MORVA_TRY(json::Value v, json::Parse(text));
  Grid grid;
  // JSON null reads as an empty grid, the same result as an empty array.
  if (v.is_null()) return grid;
  if (!v.is_array()) return Fail("grid: not a JSON array");
  grid.reserve(v.size());
  for (const auto& item : v) {
    MORVA_TRY(GridLevel level, GridLevelFromJSON(item));
    grid.push_back(std::move(level));
  }
  return grid;
}

// Reports the first broken rule in grid order. An empty grid passes, and so do neighbouring levels
// of equal price.
Status ValidateGrid(const Grid& grid) {
  for (size_t i = 0; i < grid.size(); ++i) {
    const GridLevel& level = grid[i];
    // The engine finds a level's neighbour by its Index and writes to it: an Index that is not
    // the position would send that write elsewhere, or past the end.
    if (level.Index < 0 || static_cast<size_t>(level.Index) != i) {
      return Fail(Errorf("level %d: index is %d", i, level.Index));
    }
    if (level.Side != "buy" && level.Side != "sell") {
      // The side can be any string the JSON held, so control characters are escaped before it
      // enters the message.
      return Fail(Errorf("level %d: side \"%s\" is neither buy nor sell", i,
                         EscapeControl(level.Side)));
    }
    // Written as !(x > 0) so that NaN is refused too.
    if (!(level.Price > 0) || !std::isfinite(level.Price)) {
      return Fail(Errorf("level %d: price %g is not a positive number", i, level.Price));
    }
    if (!(level.Quantity > 0) || !std::isfinite(level.Quantity)) {
      return Fail(Errorf("level %d: quantity %g is not a positive number", i, level.Quantity));
    }
    if (level.Filled && level.Pending) {
      return Fail(Errorf("level %d: both filled and pending", i));
    }
    // Re-arming takes the neighbour by position as the next price up or down.
    if (i > 0 && level.Price < grid[i - 1].Price) {
      return Fail(Errorf("level %d: price %g is below the price %g of the level before", i,
                         level.Price, grid[i - 1].Price));
    }
  }
  return Ok();
}

Result<Grid> CalculateGridLevels(const GridParams& p) {
  // Written as !(x > 0) so that a NaN setting is refused like a non-positive one instead of
  // producing a grid of NaN prices.
  if (!(p.CenterPrice > 0)) return Fail("center price must be positive");
  if (p.LevelCount < 2) return Fail("level count must be at least 2");
  if (!(p.SpacingPercent > 0)) return Fail("spacing percent must be positive");
  if (!(p.AmountPerGrid > 0)) return Fail("amount per grid must be positive");

  // An odd count has a level on the centre itself, an even one skips it. With 5, i runs from -2 to
  // 2 and gives five levels; with 4 the same run leaves out 0 and gives four.
  const int half = p.LevelCount / 2;
  const bool even = p.LevelCount % 2 == 0;
  const double factor = 1 + p.SpacingPercent / 100;
  Grid grid;
  grid.reserve(static_cast<size_t>(p.LevelCount));
  for (int i = -half; i <= half; ++i) {
    if (i == 0 && even) continue;
    GridLevel level;
    level.Price = p.CenterPrice * std::pow(factor, static_cast<double>(i));
    // Each level is worth the same amount at its own price: 100 per grid at a price of 2000 is a
    // quantity of 0.05. ShapeOf multiplies the two to get the amount back.
    level.Quantity = p.AmountPerGrid / level.Price;
    // The centre level of an odd grid, i equal to 0, is a sell.
    level.Side = i < 0 ? "buy" : "sell";
    grid.push_back(std::move(level));
  }
  // The steps above already ascend; the sort only guards the invariant.
  std::stable_sort(grid.begin(), grid.end(),
                   [](const GridLevel& a, const GridLevel& b) { return a.Price < b.Price; });
  // Numbered after the sort, so that Index is the final position.
  for (size_t i = 0; i < grid.size(); ++i) grid[i].Index = static_cast<int>(i);
  return grid;
}

// Works the settings back out of the levels, undoing CalculateGridLevels. An empty grid gives a
// count of zero and otherwise default values; a single level gives an amount but leaves the
// spacing at its default.
GridShape ShapeOf(const Grid& grid) {
  GridShape shape;
  shape.LevelCount = static_cast<int>(grid.size());
  if (grid.empty()) return shape;
  shape.AmountPerGrid = grid[0].Quantity * grid[0].Price;
  if (grid.size() < 2 || !(grid[0].Price > 0)) return shape;
  // The two lowest levels are one step apart, but for a grid of two, whose levels stand on either
  // side of the centre, two steps apart.
  double ratio = grid[1].Price / grid[0].Price;
  // With centre 2000 and 1 percent spacing the two levels are 2000 / 1.01 and 2000 * 1.01. Their
  // ratio is 1.0201, whose root 1.01 gives back 1 percent.
  if (grid.size() == 2) ratio = std::sqrt(ratio);
  shape.SpacingPercent = (ratio - 1) * 100;
  return shape;
}

bool SameShape(const GridShape& grid, const GridShape& want) {
  // Prices and quantities are products of powers: a relative tolerance far above their rounding
  // and far below any spacing or amount one would set.
  const auto near = [](double a, double b) {
    // The comparison includes equality so that two zeros match: both the difference and the
    // tolerance are then 0.
    return std::abs(a - b) <= 1e-6 * std::max(std::abs(a), std::abs(b));
  };
  return grid.LevelCount == want.LevelCount && near(grid.SpacingPercent, want.SpacingPercent) &&
         near(grid.AmountPerGrid, want.AmountPerGrid);
}

namespace {

// A buy triggers at its price or below, a sell at its price or above. A filled or pending level
// does not trigger, nor does one with an unknown side.
bool Triggers(const GridLevel& level, double price) {
  if (level.Filled || level.Pending) return false;
  if (level.Side == "buy") return price <= level.Price;
  if (level.Side == "sell") return price >= level.Price;
  return false;
}

}  // namespace

// Returns the first match in grid order, not the nearest to the price: with open buys at 1960 and
// 1980 and a price of 1950, the 1960 level is returned. The pointer refers into the grid, so
// adding or removing levels can invalidate it.
GridLevel* FindTriggeredLevel(double currentPrice, Grid& grid) {
  for (auto& level : grid) {
    if (Triggers(level, currentPrice)) return &level;
  }
  return nullptr;
}

// Read-only twin of the search above; both go through Triggers, so they pick the same level.
const GridLevel* FindTriggeredLevel(double currentPrice, const Grid& grid) {
  for (const auto& level : grid) {
    if (Triggers(level, currentPrice)) return &level;
  }
  return nullptr;
}

// The bounds are the trigger prices themselves, since Triggers includes them.
UntriggeredRange FindUntriggeredRange(const Grid& grid) {
  // An infinite bound remains when a side has no open level, meaning no price in that direction
  // triggers anything.
  UntriggeredRange r{-std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::infinity()};
  for (const auto& level : grid) {
    // Must skip the same levels as Triggers does, or the range would be narrower than it need be.
    if (level.Filled || level.Pending) continue;
    // The highest open buy is the first reached by a falling price, the lowest open sell by a
    // rising one. Buys at 1960 and 1980 with sells at 2020 and 2040 give 1980 and 2020.
    if (level.Side == "buy") r.low = std::max(r.low, level.Price);
    if (level.Side == "sell") r.high = std::min(r.high, level.Price);
  }
  return r;
}

std::optional<int> GetOppositeLevelIndex(const GridLevel& filledLevel, std::size_t gridLength) {
  // A buy pairs with the next level up, any other side with the next one down: a buy at 2 gives 3,
  // a sell at 3 gives 2. A buy at the top or a sell at the bottom has no partner. The sum is made
  // in 64 bits so that the largest int cannot overflow.
  int64_t idx = static_cast<int64_t>(filledLevel.Index) + (filledLevel.Side == "buy" ? 1 : -1);
  if (idx < 0 || static_cast<uint64_t>(idx) >= gridLength) return std::nullopt;
  return static_cast<int>(idx);
}

// An empty grid counts as outside, and a price equal to the lowest or highest level as inside. The
// scan finds the extremes itself and does not rely on the order.
bool IsPriceOutsideGrid(double currentPrice, const Grid& grid) {
  if (grid.empty()) return true;
  double lo = grid.front().Price;
  double hi = lo;
  for (const auto& level : grid) {
    lo = std::min(lo, level.Price);
    hi = std::max(hi, level.Price);
  }
  return currentPrice < lo || currentPrice > hi;
}

bool AreAllSideFilled(const Grid& grid, std::string_view side) {
  int count = 0;
  int filled = 0;
  for (const auto& level : grid) {
    if (level.Side != side) continue;
    ++count;
    if (level.Filled) ++filled;
  }
  // A side with no levels is not reported as filled; a pending level counts as unfilled.
  return count > 0 && filled == count;
}

// A band of 10 percent either side of the price: 2000 gives support 1800 and resistance 2200.
FallbackSR CreateFallbackSR(double currentPrice) {
  return FallbackSR{
      .Support = currentPrice * 0.9,
      .Resistance = currentPrice * 1.1,
      .Midpoint = currentPrice,
      .Method = "fallback",
      .LookbackDays = 0,
  };
}

GridStats GetGridStats(const Grid& grid) {
  GridStats s;
  if (grid.empty()) return s;
  s.Levels = static_cast<int>(grid.size());
  s.LowestPrice = grid.front().Price;
  s.HighestPrice = grid.back().Price;
  for (const auto& level : grid) {
    if (level.Side == "buy") {
      if (level.Filled) {
        ++s.FilledBuys;
        ++s.FilledLevels;
      } else {
        // Pending here means not filled: the level's own Pending member is not consulted, so
        // untouched levels are counted too.
        ++s.PendingBuys;
      }
    } else if (level.Side == "sell") {
      if (level.Filled) {
        ++s.FilledSells;
        ++s.FilledLevels;
      } else {
        ++s.PendingSells;
      }
    }
  }
  return s;
}

std::string FormatGridDisplay(const Grid& grid, double centerPrice, double amountPerGrid) {
  if (grid.empty()) return "No grid levels initialized.";

  // Sorted as a copy, highest price at the top, which leaves the caller's grid in its ascending
  // order.
  Grid sorted = grid;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const GridLevel& a, const GridLevel& b) { return a.Price > b.Price; });

  const std::string rule = Repeat("─", 49);
  const std::string separator = "├" + rule + "┤\n";
  std::string out;
  out += "┌" + rule + "┐\n";
  out += "│" + std::string(14, ' ') + "GRID LEVELS (USD)" + std::string(15, ' ') + "│\n";
  out += separator;
  for (const auto& level : sorted) {
    // Filled is tested first, so a level carrying both marks shows as filled.
    const char* status = level.Filled ? "[X]" : level.Pending ? "[~]" : "[ ]";
    const char* side = level.Side == "sell" ? "SELL" : "BUY ";
    std::string qty = morva::Sprintf("%.6f ETH", level.Quantity);
    out += morva::Sprintf("│ %s %s @ %10.2f │ %15s │\n", status, side, level.Price, qty);
  }
  out += separator;
  out += morva::Sprintf("│  Center: $%8.2f  │  $%.0f/level  │\n", centerPrice, amountPerGrid);
  out += "└" + rule + "┘";
  return out;
}

}  // namespace morva::strategy
