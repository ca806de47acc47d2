/*
 * Keeps a one-way flag and its callbacks under one mutex, so that a Subscribe() racing with
 * Raise() is either taken along or runs its callback at once.
 */
#include "internal/platform/event.h"

namespace morva {

void Event::Raise() {
  std::map<uint64_t, std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (raised_) return;
    raised_ = true;
    run.swap(subscribers_);
  }
  cv_.notify_all();
  // Runs unlocked, so a callback may call back into this Event.
  for (auto& [id, fn] : run) fn();
}

bool Event::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return raised_; });
}

bool Event::WaitFor(std::chrono::steady_clock::duration d) const {
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

bool Event::WaitUntil(std::chrono::steady_clock::time_point when) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, when, [&] { return raised_; });
}

uint64_t Event::Subscribe(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (raised_) {
    lock.unlock();
    fn();
    // Ids start at 1, so Unsubscribe(0) erases nothing.
    return 0;
  }
  uint64_t id = next_id_++;
  subscribers_.emplace(id, std::move(fn));
  return id;
}

// Once Raise() has taken the callbacks, this neither stops nor waits for them.
void Event::Unsubscribe(uint64_t id) {
  std::lock_guard lock(mu_);
  subscribers_.erase(id);
}

}  // namespace morva
