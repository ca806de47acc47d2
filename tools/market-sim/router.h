// Sends each request to the endpoint that owns its path; anything else is 404.
#pragma once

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

}  // namespace morva::marketsim
