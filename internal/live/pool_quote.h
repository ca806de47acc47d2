// Pool-priced paper trading: what the pool would give for a paper order, and what its gas would
// cost now. A buy of Q ETH costs getAmountsIn(Q, [token, WETH])[0] (what swapTokensForExactETH
// would take), a sale of Q ETH gives getAmountsOut(Q, [WETH, token])[1] (what
// swapExactETHForTokens would give), both from the router by eth_call. The gas is the swap's gas
// units times the fee per gas the next block would charge (its base fee from eth_feeHistory plus
// the recent median tip, within MAX_FEE_PER_GAS_GWEI, as a live swap is priced).
//
// The units are the node's eth_estimateGas of the very swap a live trade would send, from
// WALLET_ADDRESS. A paper wallet's address rarely holds the ETH, the tokens or the router
// allowance the swap spends, and then the node refuses to estimate it: GAS_LIMIT is taken
// instead, the most a live swap may use, so a trial on paper never shows a fee lower than the
// chain would charge. Which of the two is used is printed whenever it changes.
//
// Reads the chain only: nothing is signed or sent. Not thread-safe (the bot's run loop uses it);
// every call is bounded by the Context given and the node client's time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "internal/chain/address.h"
#include "internal/chain/quantity.h"
#include "internal/chain/rpc.h"
#include "internal/engine/step.h"
#include "internal/live/swap_order.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace morva::live {

struct PoolQuoteSettings {
  chain::Address Wallet;  // whose swap is estimated
  chain::Address Token;
  int TokenDecimals = 6;
  chain::Address WETH;
  chain::Address Router;
  double SlippagePercent = 0.5;  // the swap's limit, as a live one carries it
  uint64_t GasLimit = 250000;    // the units when the node cannot estimate the swap; the cap
  chain::U256 MaxFeePerGas;      // wei per gas
  std::chrono::seconds Deadline{300};
};

// The fee per gas a transaction sent now pays: the next block's base fee plus the tip FeesFrom
// takes, within `maxFeeCap`. Errors as FeesFrom's (a base fee above the cap).
Result<chain::U256> FeePerGasNow(const chain::FeeHistory& history, const chain::U256& maxFeeCap);

// The token amount of a router quote's amounts: the first (what a buy pays) or the last (what a
// sale receives). A quote that is not one amount per hop of the two-token path is an error.
Result<chain::U256> QuotedTokens(engine::Side side, std::span<const chain::U256> amounts);

class PoolQuoter {
 public:
  PoolQuoter(PoolQuoteSettings settings, std::shared_ptr<const chain::RpcClient> rpc);

  // The pool's quote for `order` at the chain's latest block. Errors: the node unreachable or
  // refusing the quote, a fee above the cap, an estimate above GAS_LIMIT.
  Result<engine::PoolQuote> Quote(const Context& ctx, const engine::Order& order) const;
  // At start: the router prices a small sale along the pair ("the router at 0x... gives no
  // quote for WETH to the quote token: ...").
  Status Check(const Context& ctx) const;

 private:
  Result<chain::U256> tokens(const Context& ctx, engine::Side side, const chain::U256& wei) const;
  Result<uint64_t> gasUnits(const Context& ctx, const engine::Order& order) const;

  PoolQuoteSettings s_;
  std::shared_ptr<const chain::RpcClient> rpc_;
  // Whether the last units came from the node's estimate; none before the first quote.
  mutable std::optional<bool> estimated_;
};

}  // namespace morva::live
