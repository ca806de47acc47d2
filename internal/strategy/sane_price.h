// The range of ETH prices, in US dollars, that the service believes. A figure outside it comes
// from a broken feed or analysis, never from the market: the trading core refuses such a spot
// price and the analytics client refuses such a support, resistance or midpoint. Kept in this
// small header so both can share it without depending on each other.
#pragma once

namespace morva::strategy {

inline constexpr double kMinSanePrice = 100;
inline constexpr double kMaxSanePrice = 100000;

// False for NaN too.
constexpr bool InSanePriceRange(double price) {
  return price >= kMinSanePrice && price <= kMaxSanePrice;
}

}  // namespace morva::strategy
