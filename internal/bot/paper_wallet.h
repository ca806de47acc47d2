// Where the paper wallet comes from at start: the wallet stored with the active grid state, or a
// fresh one that the store is asked to set up. After that the wallet lives in the trading core
// and is written only together with each trade.
#pragma once

#include "internal/engine/wallet.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/timeutil.h"
#include "internal/repository/gridstate.h"

namespace morva::bot {

// Adopts the stored wallet (any stored wallet, even one whose ETH ran out) or starts a fresh one
// of the initial amounts at `now`. A stored wallet with a NaN or infinite figure, or a negative
// one other than the ETH balance, is reported as corrupt and treated as missing; of a trade list
// that does not decode whole, the readable trades are kept and the first problem reported.
// Errors: "load paper state: ..." and "initialize paper wallet: ...". `storedTrades`, when
// given, is set to how many of the wallet's trades the active row holds as they are: all of an
// adopted list read whole, none otherwise (the next trade then stores the list anew).
Result<engine::Wallet> LoadPaperWallet(const Context& ctx, const repository::GridStateRepo& repo,
                                       double initialETH, double initialUSDC, Time now,
                                       size_t* storedTrades = nullptr);

}  // namespace morva::bot
