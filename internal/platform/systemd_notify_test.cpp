/*
 * Checks the heartbeat, the notifier and the watchdog pinger against a test socket that records
 * messages with their arrival times. Environment sets the variables first, because Notifier reads
 * them once in its constructor; the notifier then sends, and the test inspects what the socket
 * received. The variables belong to the whole process, so these tests cannot run side by side in
 * threads.
 */
#include "internal/platform/systemd_notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "internal/testing/notify_socket.h"
#include "internal/testing/wait.h"

namespace morva::systemd {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;

// Sets the variables systemd would hand the service, and clears them again.
class Environment {
 public:
  // An empty argument removes the variable instead of setting it to empty text, so each test
  // starts from a known state whatever it inherited.
  Environment(const std::string& socket, const std::string& usec, const std::string& pid) {
    set("NOTIFY_SOCKET", socket);
    set("WATCHDOG_USEC", usec);
    set("WATCHDOG_PID", pid);
  }
  ~Environment() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }

 private:
  static void set(const char* name, const std::string& value) {
    if (value.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value.c_str(), 1);
    }
  }
};

std::string ownPid() { return std::to_string(::getpid()); }

TEST(HeartbeatTest, OnlyAStepRunningPastTheLimitIsNoProgress) {
  const auto t0 = Heartbeat::Clock::now();
  Heartbeat beat;
  EXPECT_TRUE(beat.Progressing(t0 + 1h, 1s)) << "a loop that waits is healthy however long";

  beat.Begin(t0);
  // The limit itself still counts as progress: exactly 1 s passes and 1001 ms does not.
  EXPECT_TRUE(beat.Progressing(t0 + 1s, 1s));
  EXPECT_FALSE(beat.Progressing(t0 + 1001ms, 1s));

  // A nested Begin (the step's second part) keeps the step's first start.
  beat.Begin(t0 + 900ms);
  // Had the second Begin restarted the clock, the step would be only 101 ms old here and would
  // pass.
  EXPECT_FALSE(beat.Progressing(t0 + 1001ms, 1s));

  beat.End();
  EXPECT_TRUE(beat.Progressing(t0 + 1h, 1s));
  beat.Begin(t0 + 2h);
  EXPECT_TRUE(beat.Progressing(t0 + 2h + 500ms, 1s)) << "a new step starts its own clock";
}

TEST(NotifierTest, WithoutNotifySocketNothingIsSentAndNoWatchdogRuns) {
  // The watchdog variables are valid here, so it is the missing socket alone that must keep the
  // watchdog off.
  Environment env("", "200000", ownPid());
  Notifier notifier;
  EXPECT_FALSE(notifier.Enabled());
  EXPECT_FALSE(notifier.WatchdogInterval());
  EXPECT_TRUE(notifier.Ready("started"));
  EXPECT_TRUE(notifier.Ping());
  WatchdogPinger pinger(notifier, std::make_shared<Heartbeat>());
  EXPECT_FALSE(pinger.Running());
}

TEST(NotifierTest, SendsReadyAndStoppingWithTheirStatusOnOneLine) {
  NotifySocket socket;
  Environment env(socket.Path(), "", "");
  Notifier notifier;
  ASSERT_TRUE(notifier.Enabled());
  EXPECT_FALSE(notifier.WatchdogInterval()) << "no WatchdogSec=, no watchdog";

  ASSERT_TRUE(notifier.Ready("Trading: 10 levels\nforged=1"));
  ASSERT_TRUE(notifier.Stopping("Shutting down"));
  // Stopping was sent last, so once it has arrived both messages can be counted.
  ASSERT_TRUE(socket.WaitFor("STOPPING=1", 5s));
  auto messages = socket.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "READY=1\nSTATUS=Trading: 10 levels forged=1");
  EXPECT_EQ(messages[1].text, "STOPPING=1\nSTATUS=Shutting down");
}

TEST(NotifierTest, TheWatchdogIsOnlyThisProcesssWhenItsPidIsNamed) {
  NotifySocket socket;
  struct Case {
    std::string usec, pid;
    std::optional<std::chrono::microseconds> want;
  };
  const Case cases[] = {
      {"2000000", ownPid(), 2s},
      {"2000000", "", 2s},  // systemd names the PID; without it the process is trusted
      {"2000000", std::to_string(::getpid() + 1), std::nullopt},  // meant for a parent
      {"0", ownPid(), std::nullopt},
      {"soon", ownPid(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("WATCHDOG_USEC=" + c.usec + " WATCHDOG_PID=" + c.pid);
    Environment env(socket.Path(), c.usec, c.pid);
    // A new Notifier is built for each case, since an existing one would keep the interval it read
    // earlier.
    EXPECT_EQ(Notifier().WatchdogInterval(), c.want);
  }
}

TEST(WatchdogPingerTest, PingsAtHalfTheIntervalAndStopsWhileAStepIsStuck) {
  NotifySocket socket;
  Environment env(socket.Path(), "400000", ownPid());
  Notifier notifier;
  ASSERT_EQ(notifier.WatchdogInterval(), 400ms);
  auto beat = std::make_shared<Heartbeat>();
  // Declared after notifier, so it is destroyed first and its thread is joined before the notifier
  // it refers to goes away.
  WatchdogPinger pinger(notifier, beat);
  ASSERT_TRUE(pinger.Running());

  // Idle between steps: pinged about every 200 ms.
  std::this_thread::sleep_for(1s);
  const size_t idle = socket.With("WATCHDOG=1").size();
  // One second at 200 ms per round gives about five or six pings, including one at the start; the
  // range from 2 to 7 leaves room for a slow machine.
  EXPECT_GE(idle, 2u);
  EXPECT_LE(idle, 7u);

  // A step stuck for 2 s: pings stop once it has run for the interval.
  beat->Begin();
  const auto stuck = NotifySocket::Clock::now();
  std::this_thread::sleep_for(2s);
  size_t late = 0;
  for (const auto& m : socket.With("WATCHDOG=1")) {
    // A ping may still be sent until the step is 400 ms old; the other 300 ms allow for delays in
    // scheduling and delivery.
    if (m.at > stuck + 400ms + 300ms) ++late;
  }
  EXPECT_EQ(late, 0u) << "pinged while the step was stuck";

  // The step ends: pings come again without anything else happening.
  const size_t before = socket.With("WATCHDOG=1").size();
  // Nothing wakes the pinger when the step ends. It notices at its next round, at most about 200
  // ms later, well inside the 2 s wait.
  beat->End();
  EXPECT_TRUE(testing::WaitUntil([&] { return socket.With("WATCHDOG=1").size() > before; }, 2s));
}

}  // namespace
}  // namespace morva::systemd
