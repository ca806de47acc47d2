/*
 * Takes a chat message from a JSON post, prints it to the log and answers 204 with the configured
 * delay attached.
 */
#include "tools/market-sim/webhook_api.h"

#include <string>

#include "internal/platform/log.h"

namespace morva::marketsim {

Reply WebhookApi::Handle(const Request& request) {
  if (request.method != "POST") return ErrorResponse(405, "method not allowed");
  auto body = json::Parse(request.body);
  if (!body) return ErrorResponse(400, "body is not JSON");
  const json::Value* message = json::Find(*body, "content");
  // "text" is tried only when "content" is absent, so a "content" that is not a string is refused
  // even beside a valid "text".
  if (message == nullptr) message = json::Find(*body, "text");
  if (message == nullptr || !message->is_string()) {
    return ErrorResponse(400, "want a \"content\" (Discord) or \"text\" (Slack) message");
  }
  log::Printf("[WEBHOOK] %s\n", message->get_ref<const std::string&>());
  Reply answer;
  answer.status = 204;
  // The delay travels with the reply instead of being slept here, so the handler returns at once
  // and its thread stays free.
  answer.delay = delay_;
  return answer;
}

}  // namespace morva::marketsim
