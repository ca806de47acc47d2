// The chat webhook: POST /webhook (or any path below it) takes a Discord payload ("content") or
// a Slack one ("text"), prints the message on standard output and answers 204.
#pragma once

#include "tools/market-sim/http_message.h"

namespace morva::marketsim {

inline constexpr const char* kWebhookPath = "/webhook";

class WebhookApi {
 public:
  HttpResponse Handle(const HttpRequest& request);
};

}  // namespace morva::marketsim
