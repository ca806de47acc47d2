// Whole-service tests: hostile connections. A client that opens connections and sends nothing
// must not take the descriptors the bot's price fetches and the database connections need, even
// under a low open-file limit that the service cannot raise.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/metrics_text.h"
#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;

using HostileConnectionsTest = ServiceTest;

// Soft and hard limit alike, so the service cannot raise it; the cap would leave room under it
// anyway, the setting is lower still.
constexpr uint64_t kOpenFiles = 256;
constexpr int kCap = 40;

// A connection to the API that never sends a byte; -1 when it could not be made.
int ConnectIdle() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(ApiPort()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes every descriptor it holds.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
};

long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

int64_t PriceRows() {
  auto rows = QueryRows("SELECT count(*) AS n FROM price_history", "n");
  return rows && !rows->empty() ? static_cast<int64_t>((*rows)[0]["n"].get<double>()) : -1;
}

TEST_F(HostileConnectionsTest, IdleConnectionsPastTheCapNeitherStallTheBotNorShutTheApiForGood) {
  auto sim = MarketSim::Start({"--volatility", "0"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["API_MAX_CONNECTIONS"] = std::to_string(kCap);
  auto service = StartService(env, workdir_.path(), kOpenFiles);
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(WaitForApi(kStartTimeout)) << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  ASSERT_TRUE(p.WaitForLine(Output::kStdout, "[PAPER] Status:", kTradeTimeout))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);

  // For six seconds, well past the first-byte limit, a stream of connections that say nothing:
  // more than the cap at once, and in all more than the open-file limit.
  Sockets idle;
  const int64_t rows_before = PriceRows();
  const auto attack_end = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < attack_end) {
    for (int i = 0; i < 50; ++i) {
      if (int fd = ConnectIdle(); fd >= 0) idle.fds.push_back(fd);
    }
    std::this_thread::sleep_for(400ms);
  }
  const int64_t rows_during = PriceRows() - rows_before;
  // Room was left below the limit all along (the process's own descriptors are some fifty).
  EXPECT_LT(OpenDescriptors(p.pid()), static_cast<long>(kOpenFiles) - 100);
  ASSERT_GT(idle.fds.size(), 2 * kOpenFiles);

  // A price check every second went on: a few may be late, none failed.
  EXPECT_GE(rows_during, 4);
  const std::string out = p.Text(Output::kStdout);
  EXPECT_FALSE(Contains(out, "Failed to fetch ETH price")) << out;
  EXPECT_FALSE(Contains(out, "Error saving")) << out;
  EXPECT_EQ(p.Text(Output::kStderr), "");

  // The places held by silent connections come free at the first-byte limit, though the client
  // keeps them open.
  ASSERT_TRUE(WaitForApi(10s));
  auto metrics = ApiGet("/metrics");
  ASSERT_TRUE(metrics) << metrics.error().message();
  ASSERT_EQ(metrics->status, 200);
  const std::string& text = metrics->body;
  EXPECT_EQ(testing::MetricSample(text, "morva_http_connections_max"), kCap) << text;
  EXPECT_LE(testing::MetricSample(text, "morva_http_connections_open").value_or(-1), kCap);
  // Each silent connection held a place for three seconds: in six, at most a few rounds of the
  // cap got one, the rest were turned away at once.
  EXPECT_GE(testing::MetricSample(text, "morva_http_connections_rejected_total").value_or(-1),
            static_cast<double>(idle.fds.size()) - 4 * kCap);

  auto status = Terminate(p);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->ToString();
}

}  // namespace
}  // namespace morva::e2e
