// The trading core's state as a grid_state row and back: the one place where the two meet, so a
// field stored is a field restored.
#pragma once

#include <optional>

#include "internal/engine/engine.h"
#include "internal/engine/wallet.h"
#include "internal/models/models.h"
#include "internal/platform/error.h"
#include "internal/platform/timeutil.h"

namespace morva::bot {

// The row for `state`: its base price, grid, counters, the time of the last S/R refresh and,
// when the state holds a wallet, the wallet's balances, gas, trades and starting point. Of the
// trades, those from position `storedTrades` on are given with the count of all, the first
// `storedTrades` being the ones the active row holds already (GridStateRepo::SaveTrade).
models::GridState StateRow(const engine::State& state, std::optional<Time> lastSRRefresh,
                           size_t storedTrades = 0);

// The grid part of a stored row (grid, counters, base price); none when the row holds no grid.
// "unmarshal grid: ..." when its grid is not the JSON of one.
Result<std::optional<engine::State>> GridPartOf(const models::GridState& row);

// A stored wallet as the core holds it; `start` stands in for a starting time never stored. The
// trade list's first unreadable entry, if any, comes back in `problem`.
engine::Wallet WalletOf(const models::PaperWallet& pw, Time start,
                        std::optional<Error>* problem = nullptr);

}  // namespace morva::bot
