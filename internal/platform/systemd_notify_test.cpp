/*
 * Checks when a heartbeat counts as making progress, what the notifier sends and where, and how
 * the pinger turns progress into watchdog pings. The environment goes in as a value, so the
 * process's own variables play no part, and the messages travel through unix sockets that the
 * tests read back. The pinger test runs on real time, so its bounds leave room for scheduling
 * delays.
 */
#include "internal/platform/systemd_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "internal/testing/notify_socket.h"
#include "internal/testing/wait.h"

namespace morva::systemd {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;

std::string ownPid() { return std::to_string(::getpid()); }

TEST(HeartbeatTest, OnlyAStepRunningPastTheLimitIsNoProgress) {
  const auto t0 = Heartbeat::Clock::now();
  Heartbeat beat;
  EXPECT_TRUE(beat.Progressing(t0 + 1h, 1s)) << "a loop that waits is healthy however long";

  beat.Begin(t0);
  // The limit itself still counts as progress: a step 1000 ms old passes against 1 s, one 1001 ms
  // old does not.
  EXPECT_TRUE(beat.Progressing(t0 + 1s, 1s));
  EXPECT_FALSE(beat.Progressing(t0 + 1001ms, 1s));

  // A nested Begin (the step's second part) keeps the step's first start.
  beat.Begin(t0 + 900ms);
  // Had the nested Begin restarted the clock, the step would be 101 ms old here and would pass.
  EXPECT_FALSE(beat.Progressing(t0 + 1001ms, 1s));

  // A single End closes the step although Begin was called twice: nesting is not counted.
  beat.End();
  EXPECT_TRUE(beat.Progressing(t0 + 1h, 1s));
  beat.Begin(t0 + 2h);
  EXPECT_TRUE(beat.Progressing(t0 + 2h + 500ms, 1s)) << "a new step starts its own clock";
}

TEST(NotifierTest, WithoutNotifySocketNothingIsSentAndNoWatchdogRuns) {
  // The watchdog variables are valid and name this process, so the empty socket alone must keep
  // the watchdog off.
  Notifier notifier(NotifyEnvironment{"", "200000", ownPid()});
  EXPECT_FALSE(notifier.Enabled());
  EXPECT_FALSE(notifier.WatchdogInterval());
  // A disabled notifier reports success, so callers need not ask Enabled() first.
  EXPECT_TRUE(notifier.Ready("started"));
  EXPECT_TRUE(notifier.Ping());
  WatchdogPinger pinger(notifier, std::make_shared<Heartbeat>());
  EXPECT_FALSE(pinger.Running());
}

TEST(NotifierTest, SendsReadyAndStoppingWithTheirStatusOnOneLine) {
  NotifySocket socket;
  Notifier notifier(NotifyEnvironment{socket.Path(), "", ""});
  ASSERT_TRUE(notifier.Enabled());
  EXPECT_FALSE(notifier.WatchdogInterval()) << "no WatchdogSec=, no watchdog";

  // Left alone, the line feed would start a second assignment, forged=1. It must arrive as a blank
  // inside the status.
  ASSERT_TRUE(notifier.Ready("Trading: 10 levels\nforged=1"));
  ASSERT_TRUE(notifier.Stopping("Shutting down"));
  // The receiving socket queues datagrams in order, so once the second message is there the first
  // is too.
  ASSERT_TRUE(socket.WaitFor("STOPPING=1", 5s));
  auto messages = socket.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "READY=1\nSTATUS=Trading: 10 levels forged=1");
  EXPECT_EQ(messages[1].text, "STOPPING=1\nSTATUS=Shutting down");
}

// "@name" is a socket in the abstract namespace; anything but that or an absolute path is no
// socket address, and saying so is the send's error.
TEST(NotifierTest, AnAbstractSocketIsReachedAndABadAddressIsAnError) {
  const std::string name = "morva-notify-test-" + ownPid();
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name starts after the NUL that the zeroed address leaves in sun_path[0]. Every byte within
  // the length counts in an abstract name, so the length given to bind is exactly that NUL plus
  // the name, matching what the notifier computes from "@name".
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  // Bounds the recv below to 5 s, so a ping that never arrives fails the test instead of hanging
  // it.
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ASSERT_TRUE(Notifier(NotifyEnvironment{"@" + name, "", ""}).Ping());
  char buf[64] = {};
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "WATCHDOG=1");

  // The constructor accepts any non-empty socket text; the address is looked at only when
  // something is sent.
  auto relative = Notifier(NotifyEnvironment{"run/notify", "", ""}).Ping();
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(),
            "systemd notify watchdog: NOTIFY_SOCKET is not a unix socket address");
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
    EXPECT_EQ(Notifier(NotifyEnvironment{socket.Path(), c.usec, c.pid}).WatchdogInterval(), c.want);
  }
}

TEST(WatchdogPingerTest, PingsAtHalfTheIntervalAndStopsWhileAStepIsStuck) {
  NotifySocket socket;
  Notifier notifier(NotifyEnvironment{socket.Path(), "400000", ownPid()});
  ASSERT_EQ(notifier.WatchdogInterval(), 400ms);
  auto beat = std::make_shared<Heartbeat>();
  WatchdogPinger pinger(notifier, beat);
  ASSERT_TRUE(pinger.Running());

  // Idle between steps: pinged about every 200 ms.
  std::this_thread::sleep_for(1s);
  // The first ping goes out before the first wait, then one every 200 ms, so about five or six are
  // due in 1 s.
  const size_t idle = socket.With("WATCHDOG=1").size();
  EXPECT_GE(idle, 2u);
  EXPECT_LE(idle, 7u);

  // A step stuck for 2 s: pings stop once it has run for the interval.
  beat->Begin();
  const auto stuck = NotifySocket::Clock::now();
  std::this_thread::sleep_for(2s);
  size_t late = 0;
  for (const auto& m : socket.With("WATCHDOG=1")) {
    // Progress ends 400 ms into the step; the further 300 ms allow for a round already under way,
    // so only pings later than 700 ms count.
    if (m.at > stuck + 400ms + 300ms) ++late;
  }
  EXPECT_EQ(late, 0u) << "pinged while the step was stuck";

  // The step ends: pings come again without anything else happening.
  const size_t before = socket.With("WATCHDOG=1").size();
  // The count is taken before End, so even a ping sent right after it is seen as new. The next
  // round is at most about 200 ms away.
  beat->End();
  EXPECT_TRUE(testing::WaitUntil([&] { return socket.With("WATCHDOG=1").size() > before; }, 2s));
}

}  // namespace
}  // namespace morva::systemd
