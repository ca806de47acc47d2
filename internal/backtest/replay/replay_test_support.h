// Replay options the backtest's tests share.
#pragma once

#include "internal/backtest/replay/replay.h"

namespace morva::backtest {

// Four levels around the first price, 2 % apart, 100 USDC each, no slippage, no cooldown.
inline ReplayOptions FourLevels() {
  ReplayOptions o;
  o.settings.LevelCount = 4;
  o.settings.SpacingPercent = 2;
  o.settings.AmountPerGrid = 100;
  o.settings.SlippageMaxPercent = 0;
  return o;
}

}  // namespace morva::backtest
