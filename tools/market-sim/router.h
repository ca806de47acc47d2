// Sends each request to the endpoint that owns its path; anything else is 404. The simulator
// serves it on the loopback HTTP server (internal/httpcore) with ServeOptions.
#pragma once

#include <cstdint>

#include "internal/httpcore/server.h"
#include "tools/market-sim/analytics_api.h"
#include "tools/market-sim/http_message.h"
#include "tools/market-sim/spot_price_api.h"
#include "tools/market-sim/webhook_api.h"

namespace morva::marketsim {

class Router {
 public:
  Router(SpotPriceApi& spot, AnalyticsApi& analytics, WebhookApi& webhook)
      : spot_(spot), analytics_(analytics), webhook_(webhook) {}

  Reply Handle(const Request& request);

 private:
  SpotPriceApi& spot_;
  AnalyticsApi& analytics_;
  WebhookApi& webhook_;
};

// How the simulator serves: keep-alive, a 10-second limit on reading each request and on writing
// each answer, bodies up to 1 MiB.
httpcore::ServerOptions ServeOptions(uint16_t port, int threads = 2);

}  // namespace morva::marketsim
