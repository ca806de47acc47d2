/*
 * Prices two sets of balances with one formula, ETH times price plus USDC, and gets profit by
 * subtracting them; without a starting price the figures against the start stay empty.
 */
#include "internal/engine/valuation.h"

namespace morva::engine {
namespace {

double valueOf(BalSnap b, double price) { return b.ETH * price + b.USDC; }

}  // namespace

double PercentOf(double part, double whole) { return whole > 0 ? part / whole * 100 : 0; }

Valuation Valuation::At(BalSnap start, BalSnap now, double price,
                        std::optional<double> startPrice) {
  Valuation v;
  v.Value = valueOf(now, price);
  v.HodlValue = valueOf(start, price);
  if (startPrice) v.StartValue = valueOf(start, *startPrice);
  return v;
}

std::optional<double> Valuation::PnL() const {
  if (!StartValue) return std::nullopt;
  return Value - *StartValue;
}

std::optional<double> Valuation::PnLPercent() const {
  if (!StartValue) return std::nullopt;
  // From 2990 at the start to 3110 now, 120 / 2990 gives about 4.01 percent.
  return PercentOf(Value - *StartValue, *StartValue);
}

}  // namespace morva::engine
