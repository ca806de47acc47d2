/*
 * Turns an order and recent chain fees into the amounts, call data, gas limit and fees of a router
 * swap. LimitsFor fixes the ETH and the worst token amount accepted, and SwapCall encodes both for
 * the router. For fees, MarketFees proposes a pair, FeesFrom fits it under the cap, and
 * ReplacementFees raises an earlier pair. The functions hold no state, and where a cap leaves no
 * room they return an error instead of going over it.
 */
#include "internal/live/swap_order.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "internal/chain/abi.h"
#include "internal/platform/format.h"

namespace morva::live {
namespace {

// NaN fails the comparison and infinity the second test.
bool positive(double v) { return v > 0 && std::isfinite(v); }

std::string gwei(const chain::U256& wei) {
  return chain::FormatUnits(wei, 9) + " gwei";
}

}  // namespace

Result<SwapLimits> LimitsFor(engine::Side side, double quantityETH, double levelPrice,
                             double slippagePercent, int tokenDecimals) {
  if (!positive(quantityETH)) return Fail(Errorf("quantity %g ETH is not a positive amount", quantityETH));
  if (!positive(levelPrice)) return Fail(Errorf("price %g is not a positive price", levelPrice));
  // Written as a negated range so that NaN is refused as well. At 100 a sale would accept zero
  // tokens.
  if (!(slippagePercent >= 0 && slippagePercent < 100)) {
    return Fail(Errorf("slippage %g %% is not between 0 and 100", slippagePercent));
  }
  SwapLimits out;
  MORVA_TRY(out.ETHWei,
            chain::DoubleToUnits(quantityETH, chain::kEtherDecimals, chain::Rounding::kDown));
  const double s = slippagePercent / 100;
  const double value = quantityETH * levelPrice;
  // Rounding goes to the stricter side each time: down for the most a buy pays, up for the least a
  // sale takes. For 0.05 ETH at 2000 with 0.5 % slippage, that is about 100.5 tokens at most or
  // 99.5 at least.
  if (side == engine::Side::kBuy) {
    MORVA_TRY(out.TokenLimit,
              chain::DoubleToUnits(value * (1 + s), tokenDecimals, chain::Rounding::kDown));
  } else {
    MORVA_TRY(out.TokenLimit,
              chain::DoubleToUnits(value * (1 - s), tokenDecimals, chain::Rounding::kUp));
  }
  return out;
}

// A sale's call data does not carry ETHWei; the sender has to attach it as the transaction's
// value.
chain::Bytes SwapCall(engine::Side side, const SwapLimits& limits, const chain::Address& token,
                      const chain::Address& weth, const chain::Address& wallet,
                      uint64_t deadline) {
  if (side == engine::Side::kBuy) {
    const std::array<chain::Address, 2> path{token, weth};
    return chain::abi::EncodeSwapTokensForExactETH(limits.ETHWei, limits.TokenLimit, path, wallet,
                                                   deadline);
  }
  const std::array<chain::Address, 2> path{weth, token};
  return chain::abi::EncodeSwapExactETHForTokens(limits.TokenLimit, path, wallet, deadline);
}

Result<uint64_t> GasLimitFor(uint64_t estimate, double multiplier, uint64_t cap) {
  if (estimate > cap) {
    return Fail(Errorf("gas estimate %d is above GAS_LIMIT %d", estimate, cap));
  }
  // Never less than the estimate itself, whatever the multiplier says.
  const double wanted = std::ceil(static_cast<double>(estimate) * std::max(multiplier, 1.0));
  // The negated test sends a NaN or infinite product to the cap too, so the cast below only sees
  // values under it. With a cap of 250000 and a multiplier of 1.5, an estimate of 100000 gives
  // 150000 and one of 200000 gives 250000.
  if (!(wanted < static_cast<double>(cap))) return cap;
  // A double can round a very large estimate down; the max restores it.
  return std::max<uint64_t>(estimate, static_cast<uint64_t>(wanted));
}

Result<Fees> MarketFees(const chain::FeeHistory& history) {
  if (history.base_fee_per_gas.empty()) return Fail("fee history has no base fee");
  const chain::U256 base = history.base_fee_per_gas.back();
  std::vector<chain::U256> rewards;
  for (const auto& block : history.reward) {
    if (!block.empty()) rewards.push_back(block.front());
  }
  chain::U256 tip = 1;
  // An even count takes the upper of the two middle tips, so 1 and 3 give 3. The tip is at least 1
  // wei.
  if (!rewards.empty()) {
    std::sort(rewards.begin(), rewards.end());
    tip = std::max<chain::U256>(rewards[rewards.size() / 2], 1);
  }
  // Doubling the base fee leaves room for it to climb over several full blocks before the
  // transaction is priced out.
  return Fees{base * 2 + tip, tip};
}

Result<Fees> FeesFrom(const chain::FeeHistory& history, const chain::U256& maxFeeCap) {
  MORVA_TRY(Fees market, MarketFees(history));
  const chain::U256 base = history.base_fee_per_gas.back();
  // This must precede the unsigned subtraction below: once base is within the cap, MaxFeePerGas
  // cannot be under it. Base 8, tip 50 and cap 20 give a max fee of 20 and a tip of 12.
  if (base > maxFeeCap) {
    return Fail(Errorf("next base fee %s is above the fee cap %s", gwei(base), gwei(maxFeeCap)));
  }
  Fees f;
  f.MaxFeePerGas = std::min<chain::U256>(market.MaxFeePerGas, maxFeeCap);
  // The tip is what is left above the base fee, if the cap cuts into it.
  f.MaxPriorityFeePerGas = std::min<chain::U256>(market.MaxPriorityFeePerGas, f.MaxFeePerGas - base);
  return f;
}

// Marks both refusals of ReplacementFees, so a caller can tell a reached cap from other errors.
const Error kFeeCapReached = Error::Sentinel("the fee cap is reached");

// The eighth is rounded up and is at least 1 wei, so the fee always grows: 10 becomes 12 and 0
// becomes 1.
chain::U256 Bumped(const chain::U256& fee) { return fee + std::max<chain::U256>((fee + 7) / 8, 1); }

Result<Fees> ReplacementFees(const Fees& old, const Fees& market, const chain::U256& maxFeeCap) {
  // Both fees must reach their bumped value, even if the market has dropped. Old fees of 100 and
  // 10 need at least 113 and 12; a cap of 110 refuses them.
  const Fees least{Bumped(old.MaxFeePerGas), Bumped(old.MaxPriorityFeePerGas)};
  Fees f;
  f.MaxFeePerGas =
      std::min<chain::U256>(std::max(least.MaxFeePerGas, market.MaxFeePerGas), maxFeeCap);
  f.MaxPriorityFeePerGas = std::min<chain::U256>(
      std::max(least.MaxPriorityFeePerGas, market.MaxPriorityFeePerGas), f.MaxFeePerGas);
  if (f.MaxFeePerGas < least.MaxFeePerGas) {
    return Fail(Error::Mark(Errorf("max fee %s raised by 12.5 %% is %s, above the fee cap %s",
                                   gwei(old.MaxFeePerGas), gwei(least.MaxFeePerGas),
                                   gwei(maxFeeCap)),
                            kFeeCapReached));
  }
  // If the old tip was no higher than the old max fee, its bumped value fits under the new max
  // fee, so only a pair breaking that order gets here.
  if (f.MaxPriorityFeePerGas < least.MaxPriorityFeePerGas) {
    return Fail(Error::Mark(Errorf("tip %s raised by 12.5 %% is %s, above the max fee %s",
                                   gwei(old.MaxPriorityFeePerGas),
                                   gwei(least.MaxPriorityFeePerGas), gwei(f.MaxFeePerGas)),
                            kFeeCapReached));
  }
  return f;
}

}  // namespace morva::live
