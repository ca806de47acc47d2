/*
 * Prices a paper order by asking the chain what a real swap would move and cost. Quote converts
 * the ETH quantity to wei, has the router price it through tokens, derives a fee per gas from
 * recent blocks and multiplies it by the units from gasUnits; the first failure ends the quote, so
 * no partly filled result comes back. Check sends a small sale through the same router call. The
 * one member that changes after construction is estimated_, which keeps gasUnits from logging the
 * same gas source repeatedly.
 */
#include "internal/live/pool_quote.h"

#include <algorithm>
#include <array>

#include "internal/chain/abi.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"

namespace morva::live {

using chain::U256;

Result<U256> FeePerGasNow(const chain::FeeHistory& history, const U256& maxFeeCap) {
  // FeesFrom goes first because it refuses a history without base fees, which the back() below
  // relies on. With a last base fee of 10 wei and a median tip of 2, the result is 12.
  MORVA_TRY(Fees fees, FeesFrom(history, maxFeeCap));
  // What the next block charges: its base fee and the tip, which FeesFrom has kept within the cap.
  return history.base_fee_per_gas.back() + fees.MaxPriorityFeePerGas;
}

Result<U256> QuotedTokens(engine::Side side, std::span<const U256> amounts) {
  // This also keeps front() and back() off an empty span. The token sits first in a buy's path and
  // last in a sale's, hence the end picked for each side.
  if (amounts.size() != 2) {
    return Fail(Errorf("the router quoted %d amounts for a path of 2 tokens", amounts.size()));
  }
  return side == engine::Side::kBuy ? amounts.front() : amounts.back();
}

PoolQuoter::PoolQuoter(PoolQuoteSettings settings, std::shared_ptr<const chain::RpcClient> rpc)
    : s_(std::move(settings)), rpc_(std::move(rpc)) {}

Result<U256> PoolQuoter::tokens(const Context& ctx, engine::Side side, const U256& wei) const {
  chain::CallRequest call;
  call.to = s_.Router;
  const char* what = nullptr;
  // The ETH amount is fixed on both sides: it is the output of a buy, so the router works
  // backwards to the tokens needed, and the input of a sale.
  if (side == engine::Side::kBuy) {
    const std::array<chain::Address, 2> path{s_.Token, s_.WETH};
    call.data = chain::abi::EncodeGetAmountsIn(wei, path);
    what = "getAmountsIn";
  } else {
    const std::array<chain::Address, 2> path{s_.WETH, s_.Token};
    call.data = chain::abi::EncodeGetAmountsOut(wei, path);
    what = "getAmountsOut";
  }
  auto answer = rpc_->Call(ctx, call, chain::BlockTag::Latest());
  if (!answer) {
    const chain::CallError& e = answer.error();
    if (e.rpc && e.rpc->revert_reason) return Fail(Errorf("%s reverted: %s", what, *e.rpc->revert_reason));
    return Fail(Error::Wrap(what, e.error));
  }
  auto amounts = chain::abi::DecodeUint256Array(*answer, 8);
  if (!amounts) return Fail(Error::Wrap(what, amounts.error()));
  auto quoted = QuotedTokens(side, *amounts);
  if (!quoted) return Fail(Error::Wrap(what, quoted.error()));
  return *quoted;
}

Result<uint64_t> PoolQuoter::gasUnits(const Context& ctx, const engine::Order& order) const {
  // The limits follow the order's level price, not the pool's quote. If the pool cannot fill the
  // swap within them, the estimate reverts and the units fall back to GasLimit.
  MORVA_TRY(SwapLimits limits, LimitsFor(order.Direction, order.Quantity, order.LevelPrice,
                                         s_.SlippagePercent, s_.TokenDecimals));
  // The deadline as a live swap's: counted from the block's time when that is later than ours.
  uint64_t from = static_cast<uint64_t>(Time::Now().UnixNanos() / 1'000'000'000);
  auto block = rpc_->GetBlockByNumber(ctx, chain::BlockTag::Latest());
  if (!block) return Fail(Error::Wrap("latest block", block.error().error));
  // An answer without a block leaves our own clock as the start.
  if (*block) from = std::max(from, (*block)->timestamp);
  chain::CallRequest call;
  call.from = s_.Wallet;
  call.to = s_.Router;
  // A sale pays its ETH as the call's value; a buy pays in tokens, so it sends none.
  if (order.Direction == engine::Side::kSell) call.value = limits.ETHWei;
  call.data = SwapCall(order.Direction, limits, s_.Token, s_.WETH, s_.Wallet,
                       from + static_cast<uint64_t>(s_.Deadline.count()));
  auto estimate = rpc_->EstimateGas(ctx, call);
  if (!estimate && !estimate.error().rpc) {
    // The node did not answer: no figure at all, rather than one made up.
    return Fail(Error::Wrap("swap estimate", estimate.error().error));
  }
  const bool estimated = estimate.has_value();
  // An empty estimated_ differs from both true and false, so the first result is logged too.
  if (estimated_ != estimated) {
    if (estimated) {
      log::Printf("[PAPER] Paper gas: the node's estimate of each swap from %s\n",
                  s_.Wallet.ToChecksumHex());
    } else {
      const chain::RpcError& why = *estimate.error().rpc;
      log::Printf("[PAPER] The node cannot estimate the swap from %s (%s): paper gas is GAS_LIMIT "
                  "%d units at the current fee\n",
                  s_.Wallet.ToChecksumHex(), why.revert_reason.value_or(why.message), s_.GasLimit);
    }
    estimated_ = estimated;
  }
  // With a multiplier of 1.0 the estimate comes back unchanged: 180000 units under a cap of 250000
  // stay 180000.
  if (!estimated) return s_.GasLimit;
  // A live swap estimated above the cap is refused, so its paper trade is too.
  return GasLimitFor(*estimate, 1.0, s_.GasLimit);
}

Result<engine::PoolQuote> PoolQuoter::Quote(const Context& ctx, const engine::Order& order) const {
  MORVA_TRY(U256 wei, chain::DoubleToUnits(order.Quantity, chain::kEtherDecimals,
                                           chain::Rounding::kDown));
  MORVA_TRY(U256 token, tokens(ctx, order.Direction, wei));
  // Asks for one reward per block, the median, which MarketFees reads as the first entry of each
  // block's list. The base fees returned end with the next block's.
  auto history = rpc_->GetFeeHistory(ctx, 5, chain::BlockTag::Latest(), {50});
  if (!history) return Fail(Error::Wrap("fee history", history.error().error));
  MORVA_TRY(U256 fee, FeePerGasNow(*history, s_.MaxFeePerGas));
  MORVA_TRY(uint64_t units, gasUnits(ctx, order));
  engine::PoolQuote q;
  q.Level = order.Level;
  q.Direction = order.Direction;
  q.Quantity = order.Quantity;
  q.USDC = chain::UnitsToDouble(token, s_.TokenDecimals);
  // Multiplying in wei keeps the product exact until the final conversion: 150000 units at 20 gwei
  // give 0.003 ETH.
  q.Gas = chain::UnitsToDouble(U256(units) * fee, chain::kEtherDecimals);
  return q;
}

Status PoolQuoter::Check(const Context& ctx) const {
  // 0.001 ETH: small enough for any pool with liquidity.
  auto quoted = tokens(ctx, engine::Side::kSell, U256(1'000'000'000'000'000));
  if (!quoted) {
    return Fail(Errorf("the router at %s gives no quote for WETH to the quote token: %s",
                       s_.Router.ToChecksumHex(), quoted.error().message()));
  }
  return Ok();
}

}  // namespace morva::live
