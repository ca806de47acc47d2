/*
 * Copies configuration values field by field into the core's settings, converting only the level
 * count and the re-arm mode.
 */
#include "internal/engine/from_config.h"

#include <algorithm>
#include <climits>

namespace morva::engine {

// A core built without settings charges what the service charges by default.
static_assert(kPaperGasETH == config::kDefaultPaperGasETH);

Settings SettingsFromConfig(const config::Config& cfg) {
  Settings s;
  s.PaperTrading = cfg.PaperTradingEnabled;
  s.SlippageMaxPercent = cfg.PaperSlippagePercent;
  s.GasETH = cfg.PaperGasETH;
  // Saturates instead of wrapping: 3000000000 becomes 2147483647, not a negative count. Zero and
  // negative counts pass through.
  s.LevelCount = static_cast<int>(std::clamp<int64_t>(cfg.GridLevels, INT_MIN, INT_MAX));
  s.SpacingPercent = cfg.GridSpacingPercent;
  s.AmountPerGrid = cfg.AmountPerGrid;
  // The match is exact, so "Classic" or an empty text selects kNeighbour without an error.
  s.Rearm = cfg.GridRearmMode == "classic" ? RearmMode::kClassic : RearmMode::kNeighbour;
  s.LiveLimits.MaxDailyTrades = cfg.MaxDailyTrades;
  s.LiveLimits.MaxPositionUSD = cfg.MaxPositionSizeUSD;
  s.LiveLimits.MinETHForGas = cfg.MinETHForGas;
  s.LiveLimits.StopLossPercent = cfg.StopLossPercent;
  s.LiveLimits.TakeProfitPercent = cfg.TakeProfitPercent;
  return s;
}

}  // namespace morva::engine
