// Timing pieces of the bot's run loop: a periodic schedule that never queues missed expiries,
// and a waiter that wakes on the schedule, on the end of a context or on a stop signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/platform/context.h"
#include "internal/platform/event.h"

namespace morva::bot {

// Expiries at start + k * period (k = 1, 2, ...). Like a ticker with room for one pending
// expiry: a consumer that falls behind finds one expiry ready at once, and the ones it missed
// meanwhile are dropped rather than made up, so the cadence stays anchored to the start.
class Ticker {
 public:
  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now());

  // When the next expiry is (or was) due.
  Clock::time_point Next() const { return next_; }
  // Takes the pending expiry: the next one is the first grid point strictly after `now`.
  void Consume(Clock::time_point now);

 private:
  Clock::duration period_;
  Clock::time_point start_;
  Clock::time_point next_;
};

// Waits for the first of: a point in time, the end of `ctx`, the raising of `stop`. Registers
// itself with both once, for its whole life, so repeated waits cost nothing extra.
class LoopWaiter {
 public:
  enum class Wake { kTimer, kCancelled, kStopped };

  LoopWaiter(const Context& ctx, Event& stop);
  ~LoopWaiter();
  LoopWaiter(const LoopWaiter&) = delete;
  LoopWaiter& operator=(const LoopWaiter&) = delete;

  // When several are ready, cancellation wins over the stop signal, which wins over the time.
  Wake WaitUntil(Clock::time_point when);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    bool stopped = false;
  };
  // Shared with the callbacks, which may still be running on another thread while we unsubscribe.
  std::shared_ptr<State> state_;
  Event& stop_;
  uint64_t stopSubscription_ = 0;
  CallbackRegistration ctxRegistration_;
};

}  // namespace morva::bot
