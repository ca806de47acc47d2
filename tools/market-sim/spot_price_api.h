// The spot-price endpoint: GET /api/v3/simple/price?ids=ethereum&vs_currencies=usd answers
// {"ethereum":{"usd":P}} with the market's current price.
#pragma once

#include "tools/market-sim/http_message.h"
#include "tools/market-sim/market.h"

namespace morva::marketsim {

inline constexpr const char* kSpotPricePath = "/api/v3/simple/price";

class SpotPriceApi {
 public:
  explicit SpotPriceApi(Market& market) : market_(market) {}
  Reply Handle(const Request& request);

 private:
  Market& market_;
};

}  // namespace morva::marketsim
