#include "internal/bot/run_timer.h"

#include <thread>

#include <gtest/gtest.h>

namespace morva::bot {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, KeepsCadenceAndDropsMissedExpiries) {
  const Clock::time_point t0{};  // synthetic times: nothing here sleeps
  Ticker ticker(1s, t0);
  EXPECT_EQ(ticker.Next(), t0 + 1s);

  // Consumed on time: the next expiry is one period later.
  ticker.Consume(t0 + 1s + 10ms);
  EXPECT_EQ(ticker.Next(), t0 + 2s);

  // A tick that ran 3.5 periods long: one expiry is ready at once (2 s is in the past) ...
  EXPECT_LT(ticker.Next(), t0 + 5s + 500ms);
  // ... and taking it skips the expiries at 3, 4 and 5 s instead of replaying them.
  ticker.Consume(t0 + 5s + 500ms);
  EXPECT_EQ(ticker.Next(), t0 + 6s);

  // Exactly on a grid point: that point is taken, the next one follows.
  ticker.Consume(t0 + 6s);
  EXPECT_EQ(ticker.Next(), t0 + 7s);
}

TEST(LoopWaiterTest, WakesOnTimeStopOrCancellation) {
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Event stop;
    LoopWaiter waiter(ctx, stop);
    EXPECT_EQ(waiter.WaitUntil(Clock::now() + 20ms), LoopWaiter::Wake::kTimer);
    // Raised from another task while waiting far into the future.
    std::thread raiser([&] {
      std::this_thread::sleep_for(20ms);
      stop.Raise();
    });
    EXPECT_EQ(waiter.WaitUntil(Clock::now() + 60s), LoopWaiter::Wake::kStopped);
    raiser.join();
    // Stays raised for later waits.
    EXPECT_EQ(waiter.WaitUntil(Clock::now() + 60s), LoopWaiter::Wake::kStopped);
    cancel();
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Event stop;
    LoopWaiter waiter(ctx, stop);
    std::thread canceller([&] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    EXPECT_EQ(waiter.WaitUntil(Clock::now() + 60s), LoopWaiter::Wake::kCancelled);
    canceller.join();
  }
}

TEST(LoopWaiterTest, CancellationWinsWhenBothAreReady) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Event stop;
  stop.Raise();
  cancel();
  LoopWaiter waiter(ctx, stop);  // registered after both: still sees them
  EXPECT_EQ(waiter.WaitUntil(Clock::now() - 1s), LoopWaiter::Wake::kCancelled);
}

}  // namespace
}  // namespace morva::bot
