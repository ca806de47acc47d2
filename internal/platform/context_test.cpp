/*
 * Checks how contexts end, by a parent's cancel, by deadline and at birth under an ended parent,
 * and when OnDone callbacks run. The last test covers Event with two blocked threads. Waits meant
 * to succeed have limits of seconds, so a failure shows up as a false result instead of a hang.
 */
#include "internal/platform/context.h"
#include "internal/platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace morva {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsChildrenAndRunsCallbacksOnce) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  std::atomic<int> calls{0};
  auto reg = child.OnDone([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  std::thread t([&] { cancel_parent(); });
  EXPECT_TRUE(child.WaitFor(5s));
  // End wakes waiters before it runs callbacks, so the count is settled only once the cancelling
  // thread has been joined.
  t.join();
  cancel_child();
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
  EXPECT_EQ(child.Err()->message(), "context canceled");
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  // A child of an ended context is born ended, with the parent's reason.
  auto [child, cancel_child] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(kDeadlineExceeded));
  cancel();
}

TEST(ContextTest, RemovedRegistrationDoesNotRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  {
    // The registration is destroyed at the end of this block, which removes the callback before
    // cancel runs.
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
  bool late = false;
  auto reg = ctx.OnDone([&] { late = true; });
  EXPECT_TRUE(late) << "a callback on an ended context runs at once";
}

TEST(EventTest, RaiseReleasesEveryWaiterAndIsOneShot) {
  Event ev;
  std::atomic<int> released{0};
  std::thread a([&] { ev.Wait(); ++released; });
  std::thread b([&] { if (ev.WaitFor(10s)) ++released; });
  // Checked before Raise: the wait has to time out and return false.
  EXPECT_FALSE(ev.WaitFor(10ms));
  ev.Raise();
  ev.Raise();
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_TRUE(ev.Raised());
}

}  // namespace
}  // namespace morva
