// What a loop tells the outside about its progress: whether it is inside a step of work and
// since when. The loop marks the start and the end of each step; a watcher on another thread
// asks whether the step in progress has run for too long. Waiting between steps (a timer, a
// cooldown) is not a step: a loop that waits is healthy, one stuck in a fetch or a query is not.
//
// Thread-safe: one thread marks, any thread asks; lock-free.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace morva {

class Heartbeat {
 public:
  using Clock = std::chrono::steady_clock;

  // A step of work starts now (or at `now`). A step already running keeps its start.
  void Begin(Clock::time_point now = Clock::now()) {
    int64_t expected = kIdle;
    busy_since_.compare_exchange_strong(expected, encode(now));
  }
  // The step is over; the loop waits for the next one.
  void End() { busy_since_.store(kIdle); }

  // Begin on construction, End on destruction: a step that returns early still ends.
  class Step {
   public:
    explicit Step(Heartbeat& beat) : beat_(beat) { beat_.Begin(); }
    ~Step() { beat_.End(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Heartbeat& beat_;
  };

  // False only while one step has run for longer than `limit` at `now`.
  bool Progressing(Clock::time_point now, Clock::duration limit) const {
    const int64_t since = busy_since_.load();
    if (since == kIdle) return true;
    return now.time_since_epoch() - Clock::duration(since) <= limit;
  }

 private:
  static constexpr int64_t kIdle = INT64_MIN;
  static int64_t encode(Clock::time_point t) { return t.time_since_epoch().count(); }

  std::atomic<int64_t> busy_since_{kIdle};
};

}  // namespace morva
