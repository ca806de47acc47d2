#include "internal/notifications/webhook.h"

#include <chrono>
#include <exception>
#include <utility>

#include "internal/platform/context.h"
#include "internal/platform/log.h"
#include "internal/platform/timeutil.h"

namespace morva::notifications {

Sender::Sender(std::string webhookURL, std::string botName)
    : webhookURL_(std::move(webhookURL)),
      botName_(botName.empty() ? std::string(kDefaultBotName) : std::move(botName)),
      httpClient_(http::ClientOptions{.timeout = std::chrono::seconds(10)}) {}

std::shared_ptr<Sender> NewSender(std::string webhookURL, std::string botName) {
  return std::make_shared<Sender>(std::move(webhookURL), std::move(botName));
}

json::Value Sender::formatPayload(const std::string& prefixed) const {
  // Members in alphabetical order of their keys: "content"/"text" before "username".
  json::Value payload = json::Value::object();
  if (webhookURL_.find("discord") != std::string::npos) {
    payload["content"] = prefixed;
  } else {
    payload["text"] = "`" + prefixed + "`";
  }
  payload["username"] = botName_;
  return payload;
}

std::string Sender::redact(std::string text) const {
  if (webhookURL_.empty()) return text;
  for (size_t pos; (pos = text.find(webhookURL_)) != std::string::npos;) {
    text.replace(pos, webhookURL_.size(), "<webhook>");
  }
  return text;
}

void Sender::Send(std::string_view msg) const {
  std::string prefixed = fmt::sprintf("[%s] %s", botName_, msg);
  log::Printf("[%s] %s\n", Time::NowUTC().RFC3339(), prefixed);
  if (webhookURL_.empty()) return;

  std::string body;
  try {
    body = json::Encode(formatPayload(prefixed));
  } catch (const std::exception& e) {
    log::Printf("[CHAT ERROR] marshal: %s\n", e.what());
    return;
  }

  auto request = http::NewRequest("POST", webhookURL_, std::move(body));
  if (!request) {
    log::Printf("[CHAT ERROR] Failed to send notification: %s\n",
                redact(request.error().message()));
    return;
  }
  request->headers = {{"Content-Type", "application/json"}};
  // Nothing of the answer is used, whatever its status: do not wait for its body.
  request->want_body = [](int) { return false; };
  auto response = httpClient_.Do(Context::Background(), *request);
  if (!response) {
    log::Printf("[CHAT ERROR] Failed to send notification: %s\n",
                redact(response.error().message()));
  }
}

}  // namespace morva::notifications
