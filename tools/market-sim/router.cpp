/*
 * Picks the endpoint by path: the spot price needs an exact match, while the analytics and webhook
 * endpoints also own what lies below their base paths.
 */
#include "tools/market-sim/router.h"

#include <chrono>
#include <string_view>

namespace morva::marketsim {
namespace {

// `path` is `base` itself or lies below it ("/webhook" and "/webhook/x", not "/webhooks").
bool under(std::string_view path, std::string_view base) {
  // The size test comes first, so the character after the base is read only when the path is
  // longer than the base.
  return path.starts_with(base) && (path.size() == base.size() || path[base.size()] == '/');
}

}  // namespace

Reply Router::Handle(const Request& request) {
  std::string_view path = request.Path();
  if (path == kSpotPricePath) return spot_.Handle(request);
  if (under(path, kAnalyticsBasePath)) {
    // The endpoint gets the rest of the path, either empty or starting with a slash.
    return analytics_.Handle(request, path.substr(std::string_view(kAnalyticsBasePath).size()));
  }
  if (under(path, kWebhookPath)) return webhook_.Handle(request);
  return ErrorResponse(404, "not found");
}

httpcore::ServerOptions ServeOptions(uint16_t port, int threads) {
  httpcore::ServerOptions options;
  options.port = port;
  options.threads = threads;
  options.io_limit = std::chrono::seconds(10);
  options.body_limit = 1 << 20;
  return options;
}

}  // namespace morva::marketsim
