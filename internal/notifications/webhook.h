// Chat notifications: every message is echoed to standard output with a UTC time stamp at once
// and, when a webhook address is configured, posted to it in Discord's form (an address
// containing "discord") or Slack's (any other). Posting happens off the caller's thread: posts
// wait in a bounded queue that one sender thread delivers in order, so a slow or rate-limited
// chat service never holds up trading. Sending never fails towards the caller: a failed post is
// dropped (logged when no answer came; an answer other than 2xx, after a 429's retries, is only
// counted). Every operation is safe to call from several threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/platform/context.h"
#include "internal/platform/http_client.h"
#include "internal/platform/json.h"

namespace morva::notifications {

inline constexpr std::string_view kDefaultBotName = "MorvaGridTrader";
inline constexpr std::chrono::seconds kDrainDeadline{5};

struct SenderOptions {
  // Posts waiting beyond the one in progress (at least 1); a full queue drops its oldest post.
  size_t queue_capacity = 256;
  // Tries of one post answered 429 before it is given up.
  int max_attempts = 4;
  // Wait before a retry when a 429 names no usable Retry-After; doubles with each retry.
  std::chrono::milliseconds backoff{1000};
  // Longest wait before a retry, whatever Retry-After asks for.
  std::chrono::milliseconds max_retry_wait{30000};
  // Overall limit of one HTTP exchange.
  std::chrono::milliseconds post_timeout{10000};
};

// What the sender has done so far; every count but `queued` only grows.
struct SenderStats {
  uint64_t sent = 0;     // posts answered 2xx
  uint64_t failed = 0;   // posts given up: transport error, time-out, a status other than 2xx
                         // and 429, 429 after every try
  uint64_t dropped = 0;  // posts pushed out of a full queue
  size_t queued = 0;     // posts waiting now, the one in progress not included
};

class Sender {
 public:
  // An empty `webhookURL` turns posting off (and no thread is started); an empty `botName`
  // becomes "MorvaGridTrader".
  Sender(std::string webhookURL, std::string botName, SenderOptions options = {});
  // Stops the sender thread as Close(0) does: a post in progress is aborted.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Echoes "[<time>] [<bot>] <msg>" and queues the post of "[<bot>] <msg>". Never waits for a
  // post. After Close the message is only echoed.
  void Send(std::string_view msg) const;

  // Blocks until every post queued so far is delivered or given up, or `timeout` passes; true
  // when nothing is left.
  bool Flush(std::chrono::milliseconds timeout) const;

  // Delivers what is queued for at most `deadline`, then aborts the post in progress, prints
  // "[CHAT] N notifications not sent" when N posts are left over, and stops the sender thread.
  // Returns N. Later calls return 0 and print nothing.
  size_t Close(std::chrono::milliseconds deadline = kDrainDeadline);

  SenderStats Stats() const;

  const std::string& botName() const { return botName_; }

 private:
  enum class Outcome { kSent, kFailed, kAborted };

  json::Value formatPayload(const std::string& prefixed) const;
  // Error text with the webhook address taken out: the address is a credential.
  std::string redact(std::string text) const;
  void run();
  Outcome deliver(const std::string& body);
  std::chrono::milliseconds retryWait(const http::Response& response, int attempt) const;

  const std::string webhookURL_;
  const std::string botName_;
  const SenderOptions options_;
  const http::Client httpClient_;

  // Ends when the sender stops: aborts the post in progress and any wait before a retry.
  std::pair<Context, CancelFunc> stop_ = Context::WithCancel(Context::Background());

  // The queue is the sender's only changing state; Send stays callable on a shared Sender.
  mutable std::mutex mu_;
  mutable std::condition_variable wake_;  // a post was queued, or the sender stops
  mutable std::condition_variable idle_;  // a post ended
  mutable std::deque<std::string> queue_;  // guarded by mu_: encoded payloads, oldest first
  mutable SenderStats stats_;              // guarded by mu_ (queued is read from queue_)
  mutable bool posting_ = false;           // guarded by mu_: a post is in progress
  mutable bool closed_ = false;            // guarded by mu_: Close has begun
  bool stopping_ = false;                  // guarded by mu_: the sender thread is to end
  size_t abandoned_ = 0;                   // guarded by mu_: posts aborted by the stop
  std::thread thread_;                     // last: starts after everything above exists
};

std::shared_ptr<Sender> NewSender(std::string webhookURL, std::string botName);

}  // namespace morva::notifications
