// The chat webhook: POST /webhook (or any path below it) takes a Discord payload ("content") or
// a Slack one ("text"), prints the message on standard output and answers 204, after `delay`
// when one is set (a slow or hanging chat service).
#pragma once

#include <chrono>

#include "tools/market-sim/http_message.h"

namespace morva::marketsim {

inline constexpr const char* kWebhookPath = "/webhook";

class WebhookApi {
 public:
  explicit WebhookApi(std::chrono::milliseconds delay = {}) : delay_(delay) {}

  Reply Handle(const Request& request);

 private:
  std::chrono::milliseconds delay_;
};

}  // namespace morva::marketsim
