/*
 * Answers price requests for a single pair, ethereum in usd. Handle checks the method, then scans
 * the raw query once for each parameter, and asks the market for a quote only when both match.
 * That order matters because a quote can advance a scripted path, so refused requests must not
 * reach it.
 */
#include "tools/market-sim/spot_price_api.h"

#include <string>
#include <vector>

#include "internal/platform/url.h"

namespace morva::marketsim {
namespace {

// Query text as a form sends it: '+' is a blank, a malformed escape stands as it is.
std::string percentDecode(std::string_view text) {
  return PercentDecode(text, {.plus_is_space = true, .keep_malformed = true}).value_or("");
}

// True when the query's parameter `name` lists `wanted` among its comma-separated values.
bool queryLists(std::string_view query, std::string_view name, std::string_view wanted) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    // Pairs are cut before decoding, so an escaped '&' (%26) stays inside its value.
    std::string_view pair =
        query.substr(pos, amp == std::string_view::npos ? query.npos : amp - pos);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && percentDecode(pair.substr(0, eq)) == name) {
      // Values are decoded before the commas are split, so ids=bitcoin%2Cethereum lists ethereum
      // too.
      std::string values = percentDecode(pair.substr(eq + 1));
      size_t start = 0;
      while (start <= values.size()) {
        size_t comma = values.find(',', start);
        if (values.substr(start, comma == std::string::npos ? std::string::npos : comma - start) ==
            wanted) {
          return true;
        }
        if (comma == std::string::npos) break;
        // May equal values.size() after a trailing comma; the loop then tests one last empty
        // value.
        start = comma + 1;
      }
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return false;
}

}  // namespace

Reply SpotPriceApi::Handle(const Request& request) {
  if (request.method != "GET") return ErrorResponse(405, "method not allowed");
  std::string_view query = request.Query();
  if (!queryLists(query, "ids", "ethereum") || !queryLists(query, "vs_currencies", "usd")) {
    return ErrorResponse(400, "this simulator prices only ids=ethereum&vs_currencies=usd");
  }
  json::Value body = json::Value::object();
  body["ethereum"]["usd"] = market_.Quote();
  return JsonResponse(200, body);
}

}  // namespace morva::marketsim
