/*
 * Fetches the ETH price with a single GET and returns either a positive, finite number or an error
 * whose text tells which step failed. GetETHPrice builds the request, sends it, checks the status
 * and passes the body to DecodePrice. The range check comes last because DecodePrice reports a
 * missing price as 0, not as an error.
 */
#include "internal/external/coingecko.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "internal/platform/text.h"
#include "internal/platform/json.h"

namespace morva::external {
namespace {

constexpr std::string_view kPricePath = "/api/v3/simple/price?ids=ethereum&vs_currencies=usd";

// Names only the kind of a value, so the error messages built from it do not repeat the upstream's
// text.
std::string KindOf(const json::Value& v) {
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  if (v.is_number()) return "a number";
  return "null";
}

}  // namespace

Result<double> DecodePrice(std::string_view body) {
  // Only the first JSON value counts: text after the closing brace does not spoil the price.
  auto parsed = json::ParseFirst(body);
  // The parser's message quotes what it read, and the answer is the upstream's text.
  if (!parsed) return Fail(ForLog(parsed.error().message()));
  const json::Value& root = *parsed;
  if (root.is_null()) return 0.0;
  if (!root.is_object()) return Fail("price answer is " + KindOf(root) + ", not an object");
  const json::Value* eth = json::Find(root, "ethereum");
  if (eth == nullptr || eth->is_null()) return 0.0;
  if (!eth->is_object()) return Fail("\"ethereum\" is " + KindOf(*eth) + ", not an object");
  const json::Value* usd = json::Find(*eth, "usd");
  if (usd == nullptr || usd->is_null()) return 0.0;
  if (!usd->is_number()) return Fail("\"usd\" is " + KindOf(*usd) + ", not a number");
  return usd->get<double>();
}

namespace {

// The request path begins with a slash, so a base address ending in one would otherwise give a
// double slash.
std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

CoinGeckoClient::CoinGeckoClient(std::string baseURL)
    : baseURL_(TrimTrailingSlashes(std::move(baseURL))),
      httpClient_(http::ClientOptions{.timeout = std::chrono::seconds(10)}) {}

CoinGeckoClient NewCoinGeckoClient(std::string baseURL) {
  return CoinGeckoClient(std::move(baseURL));
}

Result<double> CoinGeckoClient::GetETHPrice(const Context& ctx) const {
  auto request = http::NewRequest("GET", baseURL_ + std::string(kPricePath));
  if (!request) return Fail(Error::Wrap("build request", request.error()));
  // An error answer's body is of no use; not reading it keeps a slow or endless one from
  // holding the caller until the time limit.
  request->want_body = [](int status) { return status == 200; };

  auto response = httpClient_.Do(ctx, *request);
  if (!response) return Fail(Error::Wrap("fetch", response.error()));
  if (response->status != 200) return Fail(Errorf("coingecko returned status %d", response->status));

  auto price = DecodePrice(response->body);
  if (!price) return Fail(Error::Wrap("decode", price.error()));
  // The finiteness test is needed beside the comparison, since NaN <= 0 is false and infinity is
  // positive.
  if (!std::isfinite(*price) || *price <= 0) return Fail(Errorf("invalid price: %f", *price));
  return *price;
}

}  // namespace morva::external
