// What a paper wallet is worth at one price, and its profit and loss measured two ways: against
// the value it started with (its starting balances at the price in force when it started) and
// against having simply held those balances (valued at the same price as the wallet). The status
// lines, the metrics, the backtest summary and /v1/wallet all take their figures from here, so
// the same name never means two different sums. Plain values; any thread.
#pragma once

#include <optional>

#include "internal/engine/wallet.h"

namespace morva::engine {

// `part` in percent of `whole`; 0 unless `whole` is positive, so an empty wallet shows no change
// instead of a division by zero.
double PercentOf(double part, double whole);

// What `balances` are worth at `price`, in USD; gas spent in ETH is valued the same way.
inline double ValueAt(BalSnap balances, double price) {
  return balances.ETH * price + balances.USDC;
}
inline double GasUSD(double gasETH, double price) { return gasETH * price; }

struct Valuation {
  double Value = 0;                  // the balances held now, at the price
  double HodlValue = 0;              // the starting balances, at the same price
  std::optional<double> StartValue;  // the starting balances at the starting price, when known

  // `start` and `now` balances at `price`; `startPrice`, the price in force when the wallet
  // started, gives StartValue.
  static Valuation At(BalSnap start, BalSnap now, double price,
                      std::optional<double> startPrice = std::nullopt);

  double PnLVsHodl() const { return Value - HodlValue; }
  double PnLVsHodlPercent() const { return PercentOf(PnLVsHodl(), HodlValue); }
  // Against StartValue; none without it.
  std::optional<double> PnL() const;
  std::optional<double> PnLPercent() const;
};

}  // namespace morva::engine
