// A chat service that takes ten seconds over every post: the price checks keep their one-second
// schedule, and the shutdown still ends in time, reporting what it could not deliver.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

using NotificationTest = ServiceTest;

// The "Checks: N" of a status line, or -1 for any other line.
long ChecksOf(std::string_view line) {
  static const std::regex re(R"(\[PAPER\] Status: .* \| Checks: ([0-9]+) \| Trades: )");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(line.begin(), line.end(), m, re)) return -1;
  return std::stol(m[1].str());
}

Result<long> PriceRows() {
  MORVA_TRY(auto rows, QueryRows("SELECT count(*) AS n FROM price_history", "n"));
  return static_cast<long>(rows.at(0)["n"].get<double>());
}

TEST_F(NotificationTest, HangingWebhookDelaysNeitherPriceChecksNorShutdown) {
  // A flat price: no trades, only the start-up messages and two reports at every check (status
  // and P&L), each of which would hold a synchronous sender for ten seconds.
  auto sim = MarketSim::Start(
      {"--webhook-delay", "10", "--volatility", "0", "--history-volatility", "0"});
  ASSERT_TRUE(sim) << sim.error().message();
  auto service = StartService(ServiceEnv(database(), **sim), workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;

  auto first = p.WaitForLine(Output::kStdout, [](std::string_view l) { return ChecksOf(l) >= 2; },
                             kStartTimeout);
  ASSERT_TRUE(first) << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  const long checksAtStart = ChecksOf(*first);
  auto rowsAtStart = PriceRows();
  ASSERT_TRUE(rowsAtStart) << rowsAtStart.error().message();
  const auto start = SteadyClock::now();

  // Five more checks at one a second take about five seconds; with every post held for ten
  // seconds on the trading path they would take well over a minute.
  auto later = p.WaitForLine(
      Output::kStdout, [&](std::string_view l) { return ChecksOf(l) >= checksAtStart + 5; }, 15s);
  ASSERT_TRUE(later) << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  const auto took = SteadyClock::now() - start;
  EXPECT_LT(took, 9s) << "five price checks took "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  auto rowsLater = PriceRows();
  ASSERT_TRUE(rowsLater) << rowsLater.error().message();
  EXPECT_GE(*rowsLater - *rowsAtStart, 5);
  // The posts do go out meanwhile: the chat service has received the first of them.
  EXPECT_FALSE((*sim)->WebhookLines().empty());

  // Many reports are still queued behind the hanging post: the drain gives up after its five
  // seconds and says how many were lost.
  const auto stopping = SteadyClock::now();
  auto status = Terminate(p);
  ASSERT_TRUE(status) << "still running";
  EXPECT_LT(SteadyClock::now() - stopping, 12s);
  EXPECT_EQ(status->code, 0) << status->ToString();
  EXPECT_EQ(p.Text(Output::kStderr), "");

  const auto out = p.Lines(Output::kStdout);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "Shutdown complete");
  const auto unsent = Matching(out, "[CHAT] ");
  ASSERT_EQ(unsent.size(), 1u) << p.Text(Output::kStdout);
  EXPECT_TRUE(std::regex_match(unsent[0], std::regex(R"(\[CHAT\] [1-9][0-9]* notifications not sent)")))
      << unsent[0];
  const long unsentAt = IndexOf(out, unsent[0]);
  EXPECT_GT(unsentAt, IndexOf(out, "[BOT] Stopped"));
  EXPECT_LT(unsentAt, IndexOf(out, "[API] Server closed"));
  // The webhook address is a credential: no chat line repeats it.
  for (const auto& line : Matching(out, "[CHAT")) {
    EXPECT_EQ(line.find((*sim)->WebhookURL()), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace morva::e2e
