// Chat notifications: every message is echoed to standard output with a UTC time stamp and, when
// a webhook address is configured, posted to it in Discord's form (an address containing
// "discord") or Slack's (any other). Sending never fails towards the caller: a failed post is
// logged and dropped. Immutable after construction, so one Sender serves every thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/http_client.h"
#include "internal/platform/json.h"

namespace morva::notifications {

inline constexpr std::string_view kDefaultBotName = "MorvaGridTrader";

class Sender {
 public:
  // An empty `webhookURL` turns posting off; an empty `botName` becomes "MorvaGridTrader".
  Sender(std::string webhookURL, std::string botName);

  // Echoes "[<time>] [<bot>] <msg>" and posts "[<bot>] <msg>". Blocks for the post, at most
  // about 10 seconds.
  void Send(std::string_view msg) const;

  const std::string& botName() const { return botName_; }

 private:
  json::Value formatPayload(const std::string& prefixed) const;
  // Error text with the webhook address taken out: the address is a credential.
  std::string redact(std::string text) const;

  const std::string webhookURL_;
  const std::string botName_;
  const http::Client httpClient_;
};

std::shared_ptr<Sender> NewSender(std::string webhookURL, std::string botName);

}  // namespace morva::notifications
