/*
 * Values the starting and the current balances at one price and derives the profit and loss
 * against the starting value, which stays empty without a starting price.
 */
#include "internal/engine/valuation.h"

namespace morva::engine {
double PercentOf(double part, double whole) { return whole > 0 ? part / whole * 100 : 0; }

Valuation Valuation::At(BalSnap start, BalSnap now, double price,
                        std::optional<double> startPrice) {
  Valuation v;
  v.Value = ValueAt(now, price);
  v.HodlValue = ValueAt(start, price);
  if (startPrice) v.StartValue = ValueAt(start, *startPrice);
  return v;
}

std::optional<double> Valuation::PnL() const {
  if (!StartValue) return std::nullopt;
  return Value - *StartValue;
}

std::optional<double> Valuation::PnLPercent() const {
  if (!StartValue) return std::nullopt;
  // From 2990 to 3110 the result is 120 / 2990 * 100, about 4.01.
  return PercentOf(Value - *StartValue, *StartValue);
}

}  // namespace morva::engine
