// What the S/R refresh sees of the bot: a copy of its grid and its last accepted price. The bot
// produces it, the scheduler and the backtest's re-centring read it; neither side needs the other.
#pragma once

#include <functional>
#include <optional>

#include "internal/strategy/grid.h"

namespace morva::rules {

struct BotState {
  strategy::Grid Grid;
  double LastETHPrice = 0;
};

// None while the bot has no grid (or there is no bot).
using BotStateProvider = std::function<std::optional<BotState>()>;

}  // namespace morva::rules
