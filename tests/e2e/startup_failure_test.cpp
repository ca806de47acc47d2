// Start-ups that go wrong once the database is reached: a taken API port ends the process, a
// first grid that cannot be built leaves it serving the API, durations too long for the clock
// are replaced by their defaults.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;

using StartupFailureTest = ServiceTest;

// A listening socket on 127.0.0.1:<port> for as long as it lives. taken() is false when the port
// could not be had for another reason than its being in use already.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Connections of an earlier test can leave the port in TIME_WAIT; without this the bind would
    // fail on them and the port would pass as taken while nothing listens.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0) {
      taken_ = true;
    } else {
      taken_ = errno == EADDRINUSE;  // held by someone else: just as taken for the service
    }
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool taken() const { return taken_; }

 private:
  int fd_ = -1;
  bool taken_ = false;
};

TEST_F(StartupFailureTest, TakenAPIPortEndsTheProcessWithStatusOne) {
  PortHolder holder(ApiPort());
  ASSERT_TRUE(holder.taken());
  auto sim = MarketSim::Start({"--script", "2000"});
  ASSERT_TRUE(sim) << sim.error().message();
  auto service = StartService(ServiceEnv(database(), **sim), workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;

  auto status = p.Wait(kExitTimeout);
  ASSERT_TRUE(status) << "still running:\n" << p.Text(Output::kStdout);
  EXPECT_EQ(status->code, 1) << status->ToString();
  const std::string err = p.Text(Output::kStderr);
  EXPECT_TRUE(err.starts_with("[API] Server error: ")) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  // An exit with status 1 runs no shutdown step.
  const std::string out = p.Text(Output::kStdout);
  EXPECT_TRUE(Contains(out, fmt::format("[API] REST API server started on http://localhost:{}\n",
                                        ApiPort())))
      << out;
  EXPECT_FALSE(Contains(out, "Shutting down gracefully")) << out;
  EXPECT_FALSE(Contains(out, "[DB] Connection pool closed")) << out;
  EXPECT_FALSE(Contains(out, "Shutdown complete")) << out;
}

TEST_F(StartupFailureTest, FirstGridThatCannotBeBuiltLeavesTheAPIServing) {
  auto sim = MarketSim::Start({"--script", "2000"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["GRID_LEVELS"] = "1";
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;

  ASSERT_TRUE(p.WaitForLine(Output::kStdout,
                            "Failed to initialize grid: calculate grid: level count must be at "
                            "least 2",
                            kStartTimeout))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  ASSERT_TRUE(p.WaitForLine(Output::kStdout, "[BOT] Run loop exited", 5s));
  ASSERT_TRUE(WaitForApi(kStartTimeout)) << p.Text(Output::kStdout);
  // The process stays up: no tick, but the API answers from the database.
  EXPECT_FALSE(p.Wait(1500ms)) << "the process ended";
  EXPECT_TRUE(Matching(p.Lines(Output::kStdout), "Status:").empty());

  auto health = ApiGet("/health");
  auto grid = ApiGet("/v1/grid/current");
  auto latest = ApiGet("/v1/prices/latest");
  ASSERT_TRUE(health && grid && latest);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->json["services"]["database"], "connected");
  EXPECT_EQ(grid->status, 200);
  EXPECT_EQ(grid->body, "{\"basePrice\":null,\"grid\":[],\"tradesExecuted\":0,\"totalProfit\":0}\n");
  // The attempt took its prices, and they were recorded.
  EXPECT_EQ(latest->status, 200) << latest->body;
  EXPECT_EQ(latest->json["p"], 2000.0);

  auto status = Terminate(p);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->code, 0) << status->ToString();
  auto out = p.Lines(Output::kStdout);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "Shutdown complete");
  EXPECT_EQ(p.Text(Output::kStderr), "");
}

// 2^55 seconds wraps to 0 ns, a period the run timer would divide by; minutes and the cooldown
// overflow the same way. Each is replaced by its default with one line, and the service trades.
TEST_F(StartupFailureTest, DurationsTooLongForTheClockTakeTheirDefaults) {
  auto sim = MarketSim::Start({"--script", "2000"});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  const std::string huge = "36028797018963968";
  env["PRICE_CHECK_INTERVAL_SECONDS"] = huge;
  env["POST_TRADE_COOLDOWN_SECONDS"] = huge;
  env["STATUS_REPORT_INTERVAL_MINUTES"] = huge;
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;

  // The first check reports its status; the process then waits for the next one.
  ASSERT_TRUE(WaitForStatus(p, "Checks: 1", kStartTimeout))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  const auto warnings = Matching(p.Lines(Output::kStdout), "[WARN] ");
  for (const std::string& line :
       {"[WARN] PRICE_CHECK_INTERVAL_SECONDS must be at most 86400, not \"" + huge +
            "\" - using 30",
        "[WARN] STATUS_REPORT_INTERVAL_MINUTES must be at most 525600, not \"" + huge +
            "\" - using 60",
        "[WARN] POST_TRADE_COOLDOWN_SECONDS must be at most 31536000, not \"" + huge +
            "\" - using 60"}) {
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), line), 1) << line;
  }
  ASSERT_TRUE(WaitForApi(kStartTimeout));
  EXPECT_FALSE(p.Wait(1s)) << "the process ended";

  auto status = Terminate(p);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->code, 0) << status->ToString();
  EXPECT_EQ(p.Text(Output::kStderr), "");
}

}  // namespace
}  // namespace morva::e2e
