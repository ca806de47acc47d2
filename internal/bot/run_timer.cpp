/*
 * Implements the run loop's schedule and its interruptible wait; callbacks set flags under the
 * mutex before notifying, so a waiter cannot miss them.
 */
#include "internal/bot/run_timer.h"

namespace morva::bot {

Ticker::Ticker(Clock::duration period, Clock::time_point start)
    : period_(period), start_(start), next_(start + period) {}

void Ticker::Consume(Clock::time_point now) {
  if (now < next_) {
    next_ += period_;
    return;
  }
  auto elapsed = now - start_;
  auto periods = elapsed / period_;  // whole periods since the start
  // With a period of 10 s, taking at 35 s gives 3 whole periods and a next expiry at 40 s; taking
  // at exactly 40 s gives 50 s.
  next_ = start_ + (periods + 1) * period_;
}

LoopWaiter::LoopWaiter(const Context& ctx, Event& stop)
    : state_(std::make_shared<State>()), stop_(stop) {
  auto state = state_;
  ctxRegistration_ = ctx.OnDone([state] {
    {
      std::lock_guard lock(state->mu);
      state->cancelled = true;
    }
    state->cv.notify_all();
  });
  stopSubscription_ = stop_.Subscribe([state] {
    {
      std::lock_guard lock(state->mu);
      state->stopped = true;
    }
    state->cv.notify_all();
  });
}

LoopWaiter::~LoopWaiter() {
  if (stopSubscription_ != 0) stop_.Unsubscribe(stopSubscription_);
  ctxRegistration_.Reset();
}

LoopWaiter::Wake LoopWaiter::WaitUntil(Clock::time_point when) {
  std::unique_lock lock(state_->mu);
  // The predicate is tested before sleeping, so an earlier signal returns at once, and spurious
  // wakeups are ignored.
  state_->cv.wait_until(lock, when, [&] { return state_->cancelled || state_->stopped; });
  if (state_->cancelled) return Wake::kCancelled;
  if (state_->stopped) return Wake::kStopped;
  return Wake::kTimer;
}

}  // namespace morva::bot
