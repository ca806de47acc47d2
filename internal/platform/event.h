// One-shot signal: raised at most once, never lowered; raising releases every waiter, present
// and future. Used as a stop signal that a loop and a cooldown can wait on at the same time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace morva {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Raises the signal; later calls do nothing.
  void Raise();
  bool Raised() const;
  void Wait() const;
  // Waits up to `d`; true when the signal is (or becomes) raised.
  bool WaitFor(std::chrono::steady_clock::duration d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point when) const;
  // Runs `fn` once when raised (at once when already raised); returns an id for Unsubscribe.
  uint64_t Subscribe(std::function<void()> fn);
  void Unsubscribe(uint64_t id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> subscribers_;
};

}  // namespace morva
