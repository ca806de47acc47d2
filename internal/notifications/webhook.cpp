#include "internal/notifications/webhook.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <utility>

#include "internal/platform/text.h"
#include "internal/platform/log.h"
#include "internal/platform/timeutil.h"

namespace morva::notifications {
namespace {

constexpr int kTooManyRequests = 429;

// Retry-After in its seconds form ("120"); the date form and anything else give nullopt.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  uint32_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace

Sender::Sender(std::string webhookURL, std::string botName, SenderOptions options)
    : webhookURL_(std::move(webhookURL)),
      botName_(botName.empty() ? std::string(kDefaultBotName) : std::move(botName)),
      options_([&] {
        options.queue_capacity = std::max<size_t>(1, options.queue_capacity);
        return options;
      }()),
      httpClient_(http::ClientOptions{.timeout = options.post_timeout}) {
  if (!webhookURL_.empty()) thread_ = std::thread([this] { run(); });
}

Sender::~Sender() { Close(std::chrono::milliseconds(0)); }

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
  std::string prefixed = morva::Sprintf("[%s] %s", botName_, msg);
  // Echo and queue under one lock, so the posts go out in the order the echoes were printed
  // even when several threads send at once.
  std::lock_guard lock(mu_);
  log::Printf("[%s] %s\n", Time::NowUTC().RFC3339(), prefixed);
  if (webhookURL_.empty() || closed_) return;

  std::string body;
  try {
    body = json::Encode(formatPayload(prefixed));
  } catch (const std::exception& e) {
    log::Printf("[CHAT ERROR] marshal: %s\n", e.what());
    return;
  }

  if (queue_.size() >= options_.queue_capacity) {
    // The newest news matters most in a backlog: a trade that just happened beats a status
    // report from minutes ago.
    queue_.pop_front();
    ++stats_.dropped;
    log::Printf("[CHAT ERROR] Notification queue full - dropped oldest message (%d dropped so far)\n",
                stats_.dropped);
  }
  queue_.push_back(std::move(body));
  wake_.notify_one();
}

bool Sender::Flush(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !posting_; });
}

size_t Sender::Close(std::chrono::milliseconds deadline) {
  {
    std::unique_lock lock(mu_);
    if (closed_) return 0;
    closed_ = true;
    if (!thread_.joinable()) return 0;
    idle_.wait_for(lock, deadline, [this] { return queue_.empty() && !posting_; });
    stopping_ = true;
  }
  stop_.second();
  wake_.notify_all();
  thread_.join();

  std::lock_guard lock(mu_);
  size_t unsent = queue_.size() + abandoned_;
  queue_.clear();
  if (unsent > 0) log::Printf("[CHAT] %d notifications not sent\n", unsent);
  return unsent;
}

SenderStats Sender::Stats() const {
  std::lock_guard lock(mu_);
  SenderStats stats = stats_;
  stats.queued = queue_.size();
  return stats;
}

void Sender::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (stopping_) return;
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    posting_ = true;
    lock.unlock();
    Outcome outcome = deliver(body);
    lock.lock();
    posting_ = false;
    switch (outcome) {
      case Outcome::kSent: ++stats_.sent; break;
      case Outcome::kFailed: ++stats_.failed; break;
      case Outcome::kAborted: ++abandoned_; break;
    }
    idle_.notify_all();
  }
}

Sender::Outcome Sender::deliver(const std::string& body) {
  const Context& stopped = stop_.first;
  auto request = http::NewRequest("POST", webhookURL_, body);
  if (!request) {
    log::Printf("[CHAT ERROR] Failed to send notification: %s\n",
                ForLog(redact(request.error().message())));
    return Outcome::kFailed;
  }
  request->headers = {{"Content-Type", "application/json"}};
  // Nothing of the answer but its status and Retry-After is used: do not wait for its body.
  request->want_body = [](int) { return false; };

  for (int attempt = 1;; ++attempt) {
    auto response = httpClient_.Do(stopped, *request);
    if (!response) {
      // Aborted by the stop: counted among the unsent, not reported as a failure.
      if (stopped.Done()) return Outcome::kAborted;
      log::Printf("[CHAT ERROR] Failed to send notification: %s\n",
                  ForLog(redact(response.error().message())));
      return Outcome::kFailed;
    }
    if (response->status >= 200 && response->status < 300) return Outcome::kSent;
    // Any other answer means the chat never got the message (a revoked webhook answers 404). The
    // log stays quiet about an answered post, as it always has; the failed-posts count (and the
    // alert on it) is where it shows.
    if (response->status != kTooManyRequests) return Outcome::kFailed;
    if (attempt >= options_.max_attempts) {
      log::Printf("[CHAT ERROR] Failed to send notification: rate limited (429) %d times\n",
                  attempt);
      return Outcome::kFailed;
    }
    if (stopped.WaitFor(retryWait(*response, attempt))) return Outcome::kAborted;
  }
}

std::chrono::milliseconds Sender::retryWait(const http::Response& response, int attempt) const {
  std::chrono::milliseconds wait = options_.backoff * (1LL << std::min(attempt - 1, 20));
  if (auto header = response.headers.Get("Retry-After")) {
    if (auto seconds = parseRetryAfter(*header)) wait = *seconds;
  }
  return std::min(wait, options_.max_retry_wait);
}

}  // namespace morva::notifications
