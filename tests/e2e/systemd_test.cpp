// The service under systemd's notification protocol, as systemd would run it: a socket of its
// own as NOTIFY_SOCKET and a one-second watchdog. Readiness comes once every service has started,
// pings come while the trading loop makes progress and stop while one price fetch hangs past the
// interval, and the shutdown announces itself.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "internal/testing/fake_http_server.h"
#include "internal/testing/notify_socket.h"
#include "internal/testing/wait.h"
#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::NotifySocket;

using SystemdTest = ServiceTest;

constexpr auto kWatchdog = 1s;
// Four watchdog intervals; well inside the price client's 10 s limit, so the fetch succeeds.
constexpr auto kHang = 4s;
constexpr char kPricePath[] = "/api/v3/simple/price";

size_t PingsBetween(const NotifySocket& socket, NotifySocket::Clock::time_point from,
                    NotifySocket::Clock::time_point to) {
  size_t n = 0;
  for (const auto& m : socket.With("WATCHDOG=1")) {
    if (m.at > from && m.at < to) ++n;
  }
  return n;
}

TEST_F(SystemdTest, ReadyWatchdogWhileTradingSilentWhileAFetchHangsAndStopping) {
  NotifySocket systemd;
  // The spot price service: a swing across the grid's nearest levels, and one answer held back
  // when asked to.
  testing::FakeHttpServer spot;
  std::atomic<bool> holdNext{false};
  std::atomic<int64_t> heldAt{0};  // steady-clock ticks of the held request's arrival
  std::atomic<int> asked{0};
  spot.HandleFunc(kPricePath, [&](const testing::RecordedRequest&) {
    static constexpr double kPrices[] = {2000, 1950, 2000, 2050};
    FakeResponse answer = FakeResponse::Json(
        200, fmt::format(R"({{"ethereum":{{"usd":{}}}}})", kPrices[asked++ % 4]));
    if (holdNext.exchange(false)) {
      heldAt = NotifySocket::Clock::now().time_since_epoch().count();
      answer.delay = std::chrono::duration_cast<std::chrono::milliseconds>(kHang);
    }
    return answer;
  });

  auto sim = MarketSim::Start({"--script", "2000"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["COINGECKO_API_URL"] = spot.URL();
  env["NOTIFY_SOCKET"] = systemd.Path();
  env["WATCHDOG_USEC"] = std::to_string(std::chrono::microseconds(kWatchdog).count());
  // systemd names the main process; a shell that execs the service keeps its PID.
  auto service = Process::Start({.path = "/bin/sh",
                                 .args = {"-c", "export WATCHDOG_PID=$$; exec \"$0\"",
                                          MORVA_SERVER_BINARY},
                                 .env = env,
                                 .workdir = workdir_.path().string()});
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;

  // Ready once, after the start line, with the status systemctl shows.
  ASSERT_TRUE(systemd.WaitFor("READY=1", kStartTimeout))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  EXPECT_TRUE(p.WaitForLine(Output::kStdout, "All services started successfully", 2s));
  const auto ready = systemd.With("READY=1");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(testing::HasLine(
      ready[0].text,
      fmt::format("STATUS=Trading: a price check every 1s, the API on port {}", ApiPort())))
      << ready[0].text;
  for (const auto& m : systemd.Messages()) {
    EXPECT_FALSE(m.at < ready[0].at) << "sent before READY=1: " << m.text;
  }

  // While the checks go on: a ping every half interval.
  ASSERT_TRUE(p.WaitForLine(Output::kStdout, "| Checks: 3 |", kTradeTimeout)) << p.Text(Output::kStdout);
  const auto watched = NotifySocket::Clock::now();
  std::this_thread::sleep_for(3s);
  const size_t pings = PingsBetween(systemd, watched, watched + 3s);
  EXPECT_GE(pings, 4u);
  EXPECT_LE(pings, 8u);

  // One fetch held for four intervals: the pings stop once it has run for one interval, and
  // come back by themselves when its answer has come.
  holdNext = true;
  ASSERT_TRUE(testing::WaitUntil([&] { return heldAt.load() != 0; }, 10s));
  const NotifySocket::Clock::time_point held{NotifySocket::Clock::duration(heldAt.load())};
  std::this_thread::sleep_until(held + kHang - 300ms);
  EXPECT_EQ(PingsBetween(systemd, held + kWatchdog + 300ms, held + kHang - 300ms), 0u)
      << "pinged while the price fetch hung";
  EXPECT_TRUE(p.WaitForLine(Output::kStdout, "watchdog pings stopped", 1s));
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return PingsBetween(systemd, held + kHang, NotifySocket::Clock::now()) > 0; }, 5s))
      << "no ping after the fetch ended";
  EXPECT_TRUE(p.WaitForLine(Output::kStdout, "making progress again", 1s));

  // SIGTERM: STOPPING=1 as the shutdown begins, and a clean exit.
  auto status = Terminate(p);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->ToString();
  const auto stopping = systemd.With("STOPPING=1");
  ASSERT_EQ(stopping.size(), 1u);
  EXPECT_TRUE(testing::HasLine(stopping[0].text, "STATUS=Shutting down")) << stopping[0].text;
}

}  // namespace
}  // namespace morva::e2e
