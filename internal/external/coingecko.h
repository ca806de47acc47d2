// Spot price of ETH in US dollars from CoinGecko's public price API. One HTTP exchange per call,
// no state, no cache, no retry: the caller decides what a failure means. Safe to call from
// several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http_client.h"

namespace morva::external {

inline constexpr std::string_view kDefaultCoinGeckoAPIURL = "https://api.coingecko.com";

class CoinGeckoClient {
 public:
  // `baseURL` is scheme and host (tests use a loopback server); the request path is fixed.
  explicit CoinGeckoClient(std::string baseURL = std::string(kDefaultCoinGeckoAPIURL));

  // USD per ETH; positive on success. Bound to `ctx` and to a 10-second limit per exchange.
  Result<double> GetETHPrice(const Context& ctx) const;

 private:
  std::string baseURL_;
  http::Client httpClient_;
};

// The price answer is {"ethereum": {"usd": <number>}}. Missing members and nulls leave the price
// at 0 (reported as an invalid price by GetETHPrice); members of the wrong kind are errors.
Result<double> DecodePrice(std::string_view body);

CoinGeckoClient NewCoinGeckoClient(std::string baseURL = std::string(kDefaultCoinGeckoAPIURL));

}  // namespace morva::external
