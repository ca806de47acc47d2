// Two instances of the service on one database. The first leads and trades; the second, started
// beside it as by mistake, stands by and only serves its API. The leader is killed with kill -9
// in the middle of scripted trading and the standby takes over within seconds from the stored
// state, so that the trades stored over the whole run are exactly those of one uninterrupted run
// over the stored prices. A leader whose lock session the server ends while one of its trades is
// being written stops trading, and the fence refuses that trade once the other instance leads.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "internal/testing/metrics_text.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/replay_check.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Four levels around 2000 (1922.34, 1960.78 | 2040, 2080.80): every dip to 1955 buys and every
// rise to 2045 sells, about one trade a second. 2010 comes last and then repeats.
std::string ZigZag(int swings) {
  std::string script = "2000";
  for (int i = 0; i < swings; ++i) script += ",1955,2045";
  return script + ",2010";
}

constexpr std::string_view kTookOver = "[LEADER] Took over as epoch ";
constexpr std::string_view kStandingBy = "[LEADER] Standing by: ";
constexpr std::string_view kStatus = "[PAPER] Status: ";

// The value of a sample of the instance's /metrics on `port`, or NaN.
double Metric(int port, std::string_view name) {
  auto answer = ApiGet("/metrics", port);
  if (!answer || answer->status != 200) return std::nan("");
  return testing::MetricSample(answer->body, name).value_or(std::nan(""));
}

std::string Both(Process& a, Process& b) {
  return "--- first instance:\n" + a.Text(Output::kStdout) + a.Text(Output::kStderr) +
         "--- second instance:\n" + b.Text(Output::kStdout) + b.Text(Output::kStderr);
}

class FailoverTest : public ServiceTest {
 protected:
  // Each instance's API on a port of its own.
  static Env WithApiPort(Env env, int& port) {
    auto free = ClosedLoopbackPort();
    EXPECT_TRUE(free.has_value());
    port = free.value_or(0);
    env["API_PORT"] = std::to_string(port);
    return env;
  }
  Env FirstEnv(const Env& env) { return WithApiPort(env, firstPort_); }
  Env SecondEnv(const Env& env) { return WithApiPort(env, secondPort_); }

  // The first instance, which takes the lead, then the second, which stands by beside it.
  void StartBoth(const Env& firstEnv, const Env& secondEnv) {
    auto first = StartService(firstEnv, workdir_.path());
    ASSERT_TRUE(first) << first.error().message();
    a_ = std::move(*first);
    ASSERT_TRUE(a_->WaitForLine(Output::kStdout, "[LEADER] Leading as epoch 1 ", kStartTimeout))
        << a_->Text(Output::kStdout) << a_->Text(Output::kStderr);
    auto second = StartService(secondEnv, secondWorkdir_.path());
    ASSERT_TRUE(second) << second.error().message();
    b_ = std::move(*second);
    ASSERT_TRUE(b_->WaitForLine(Output::kStdout, kStandingBy, kStartTimeout)) << Both(*a_, *b_);
  }

  TempDir secondWorkdir_;
  int firstPort_ = 0;
  int secondPort_ = 0;
  std::unique_ptr<Process> a_, b_;
};

TEST_F(FailoverTest, OneInstanceTradesAndTheStandbyTakesOverAfterKill9WithNothingLostOrDoubled) {
  auto sim = MarketSim::Start({"--script", ZigZag(12)});
  ASSERT_TRUE(sim) << sim.error().message();
  const Env env = ServiceEnv(database(), **sim);
  ASSERT_NO_FATAL_FAILURE(StartBoth(FirstEnv(env), SecondEnv(env)));
  Process& a = *a_;
  Process& b = *b_;
  ASSERT_TRUE(WaitForApi(kStartTimeout, secondPort_)) << Both(a, b);
  ASSERT_TRUE(WaitForApi(kStartTimeout, firstPort_)) << Both(a, b);
  EXPECT_EQ(Metric(firstPort_, "morva_leader"), 1);
  EXPECT_EQ(Metric(secondPort_, "morva_leader"), 0);
  EXPECT_EQ(Metric(secondPort_, "morva_leader_epoch"), 0);

  // Trading on the first instance only; then it dies.
  ASSERT_TRUE(WaitForStatus(a, "Trades: 3", kTradeTimeout)) << Both(a, b);
  a.Signal(SIGKILL);
  const auto killed = Clock::now();
  ASSERT_TRUE(a.Wait(kExitTimeout));
  EXPECT_TRUE(Matching(b.Lines(Output::kStdout), "[PAPER] Executing").empty()) << Both(a, b);

  ASSERT_TRUE(b.WaitForLine(Output::kStdout, kTookOver, 10s)) << Both(a, b);
  const auto tookOver = Clock::now();
  // A check of the new leader: its grid and counters are the stored ones from here on.
  ASSERT_TRUE(b.WaitForLine(Output::kStdout, kStatus, 10s)) << Both(a, b);
  const auto trading = Clock::now();
  const auto ms = [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - killed).count();
  };
  std::printf("takeover: lead taken %lld ms and first check %lld ms after kill -9\n",
              static_cast<long long>(ms(tookOver)), static_cast<long long>(ms(trading)));
  EXPECT_LT(ms(trading), 5000);
  EXPECT_EQ(Metric(secondPort_, "morva_leader"), 1);
  EXPECT_EQ(Metric(secondPort_, "morva_leader_epoch"), 2);

  // The rest of the script, then its last price once more.
  ASSERT_TRUE(b.WaitForLine(
      Output::kStdout,
      [seen = 0](std::string_view l) mutable {
        return Contains(l, "Status: ETH @ $2010.00") && ++seen == 2;
      },
      40s))
      << Both(a, b);
  auto stopped = Terminate(b);
  ASSERT_TRUE(stopped && stopped->code == 0) << Both(a, b);

  size_t trades = 0;
  const auto differences = ReplayDifferences(MORVA_BACKTEST_BINARY, env, workdir_.path(), &trades);
  EXPECT_TRUE(differences.empty()) << fmt::format("{}", fmt::join(differences, "\n"));
  EXPECT_GE(trades, 12u);
}

// The leader's lock session ends while its trade sits in a slow write; by the time that write
// reaches its end the other instance leads, and the fence refuses it.
TEST_F(FailoverTest, ALeaderThatLostItsSessionStopsAndItsWriteAfterTheTakeoverIsRefused) {
  ASSERT_TRUE(database()
                  .Exec(R"sql(
CREATE OR REPLACE FUNCTION failover_test_slow_trade() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF current_setting('application_name') = 'morva-failover-first' THEN
    PERFORM pg_sleep(4);
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER failover_test_slow_trade BEFORE INSERT ON trade_history
  FOR EACH ROW EXECUTE FUNCTION failover_test_slow_trade();
)sql")
                  .has_value());
  struct DropTrigger {
    ~DropTrigger() {
      (void)testing::TestDatabase::Get().Exec(
          "DROP TRIGGER IF EXISTS failover_test_slow_trade ON trade_history; "
          "DROP FUNCTION IF EXISTS failover_test_slow_trade()");
    }
  } dropTrigger;

  auto sim = MarketSim::Start({"--script", ZigZag(6)});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  Env firstEnv = FirstEnv(env);
  firstEnv["PGAPPNAME"] = "morva-failover-first";
  ASSERT_NO_FATAL_FAILURE(StartBoth(firstEnv, SecondEnv(env)));
  Process& a = *a_;
  Process& b = *b_;

  // The first trade is announced and its transaction is held by the trigger: end the session
  // that holds the lead.
  ASSERT_TRUE(a.WaitForLine(Output::kStdout, "[PAPER] Executing", kTradeTimeout)) << Both(a, b);
  // Of this database only: the other tests' databases on the server have leaders of their own.
  ASSERT_EQ(testing::QueryInt("SELECT COUNT(pg_terminate_backend(pid)) FROM pg_locks "
                              "WHERE locktype = 'advisory' AND granted AND database = "
                              "(SELECT oid FROM pg_database WHERE datname = current_database())"),
            1);
  ASSERT_TRUE(a.WaitForLine(Output::kStdout, "[LEADER] Lost the lead (epoch 1)", 10s))
      << Both(a, b);
  ASSERT_TRUE(b.WaitForLine(Output::kStdout, "[LEADER] Took over as epoch 2 ", 10s)) << Both(a, b);
  auto refused = a.WaitForLine(
      Output::kStdout, "write refused: it was made as epoch 1 but epoch 2 leads", 15s);
  ASSERT_TRUE(refused) << Both(a, b);
  // The first instance stays a standby beside the new leader.
  ASSERT_TRUE(a.WaitForLine(Output::kStdout,
                            [](std::string_view l) {
                              return Contains(l, kStandingBy) && Contains(l, "as epoch 2");
                            },
                            10s))
      << Both(a, b);
  EXPECT_EQ(Metric(firstPort_, "morva_leader"), 0);

  // The new leader trades what is left of the path; nothing of the refused trade is stored.
  ASSERT_TRUE(WaitForStatus(b, "Trades: 2", kTradeTimeout)) << Both(a, b);
  auto stoppedB = Terminate(b);
  auto stoppedA = Terminate(a);
  ASSERT_TRUE(stoppedA && stoppedA->code == 0) << Both(a, b);
  ASSERT_TRUE(stoppedB && stoppedB->code == 0) << Both(a, b);
  const auto differences = ReplayDifferences(MORVA_BACKTEST_BINARY, env, workdir_.path());
  EXPECT_TRUE(differences.empty()) << fmt::format("{}", fmt::join(differences, "\n"));
}

}  // namespace
}  // namespace morva::e2e
