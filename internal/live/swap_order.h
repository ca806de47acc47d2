// A live order as a router swap and the transaction that carries it: the level's price as the
// swap's limit (widened by the slippage setting), the gas limit from the node's estimate with a
// margin, and the fees from the recent blocks, each bounded by what the user allows. Pure
// arithmetic on exact quantities; no I/O.
#pragma once

#include <cstdint>

#include "internal/chain/address.h"
#include "internal/chain/bytes.h"
#include "internal/chain/quantity.h"
#include "internal/chain/rpc.h"
#include "internal/engine/side.h"
#include "internal/platform/error.h"

namespace morva::live {

// A buy of Q ETH at level L is swapTokensForExactETH(Q, amountInMax = Q·L·(1+s)); a sell is
// swapExactETHForTokens(amountOutMin = Q·L·(1−s)) with Q as its value. Q in wei, the limit in
// the token's smallest unit, each rounded the safe way: a buy never pays more than its limit
// (rounded down), a sell never takes less (rounded up), and Q is rounded down.
struct SwapLimits {
  chain::U256 ETHWei;
  chain::U256 TokenLimit;
};
// Errors: a quantity, price or slippage that is not a finite amount ("slippage -1 % is not
// between 0 and 100").
Result<SwapLimits> LimitsFor(engine::Side side, double quantityETH, double levelPrice,
                             double slippagePercent, int tokenDecimals);

// The router call's data for the limits: paths [token, WETH] for a buy, [WETH, token] for a
// sell, proceeds to `wallet`, valid until `deadline` (Unix seconds).
chain::Bytes SwapCall(engine::Side side, const SwapLimits& limits, const chain::Address& token,
                      const chain::Address& weth, const chain::Address& wallet,
                      uint64_t deadline);

// estimate × multiplier, rounded up, at most `cap`. Some nodes estimate the first swap of a
// block short, so the multiplier is the margin; an estimate above the cap is refused ("gas
// estimate 250000 is above GAS_LIMIT 200000") instead of being sent to run out of gas.
Result<uint64_t> GasLimitFor(uint64_t estimate, double multiplier, uint64_t cap);

struct Fees {
  chain::U256 MaxFeePerGas;
  chain::U256 MaxPriorityFeePerGas;
};
// What the recent blocks ask, before any cap: the tip is the median of the history's rewards
// (the first percentile asked for), at least 1 wei; the fee cap is twice the next block's base
// fee plus the tip, so the transaction stays minable through a few blocks of rising fees.
Result<Fees> MarketFees(const chain::FeeHistory& history);
// MarketFees, never above `maxFeeCap` (wei per gas). Refused when the next base fee alone is
// above the cap ("next base fee 40 gwei is above the fee cap 30 gwei"): such a transaction would
// wait unmined while the price moves on.
Result<Fees> FeesFrom(const chain::FeeHistory& history, const chain::U256& maxFeeCap);

// A node keeps the transaction it holds for a nonce unless a new one raises both of its fees by
// its price bump (10 % on geth and Hardhat); a replacement raises each by an eighth (12.5 %,
// rounded up, at least 1 wei), clear of that whatever the node's rounding.
chain::U256 Bumped(const chain::U256& fee);
// The fees of the replacement of a transaction that paid `old`: each fee bumped, and at least
// what the market asks now, the fee cap at most `maxFeeCap` and the tip at most the fee cap.
// Fails with an error that Is(kFeeCapReached) when the cap leaves no room for the bump ("max fee
// 30 gwei raised by 12.5 % is 33.75 gwei, above the fee cap 32 gwei"); the transaction then stays
// as it is.
Result<Fees> ReplacementFees(const Fees& old, const Fees& market, const chain::U256& maxFeeCap);
extern const Error kFeeCapReached;

}  // namespace morva::live
