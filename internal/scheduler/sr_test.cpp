// The scheduler against a fake analytics server on loopback and the real S/R history in
// PostgreSQL.
#include "internal/scheduler/sr.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/one_loop.h"
#include "internal/platform/json.h"
#include "internal/scheduler/sr_test_util.h"

namespace morva::scheduler {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Most tests call fetchAndProcess directly, so a refresh runs on the test's own thread and its log
// lines, callbacks and stored rows can be checked as soon as it returns. Tests of Start must poll
// instead, since the refresh then runs on a task. Each scheduler is a local of its test and is
// destroyed, with its tasks joined, before the fixture members its callbacks write to. The tests
// count on an empty history at their start.
class SRSchedulerTest : public morva::testing::PgTest {
 protected:
  morva::testing::LogCapture logs;
  FakeDune dune;
  std::shared_ptr<FaultySRRepo> repo = std::make_shared<FaultySRRepo>(TestPool());
  Callbacks calls;
  Context ctx = Context::Background();

  // No bot provider is set, so with this configuration the midpoint alone decides; tests about the
  // bot add GetBotState themselves. The one-hour default keeps the periodic loop from adding
  // refreshes to a test that calls Start. Both callbacks record into the same list, which is what
  // lets a test check their order.
  SRSchedulerConfig Config(std::chrono::nanoseconds interval = 1h) {
    SRSchedulerConfig cfg;
    cfg.CronInterval = interval;
    cfg.SRChangeThreshold = 5;
    cfg.OnSRUpdate = calls.Recorder("update");
    cfg.OnGridRecalculate = calls.Recorder("recalculate");
    return cfg;
  }
  // Every scheduler gets a client from the fake server but shares the one repo, so an error set on
  // the repo before or after this call reaches the scheduler.
  std::unique_ptr<SRScheduler> Scheduler(SRSchedulerConfig cfg) {
    return NewSRScheduler(dune.Client(), repo, std::move(cfg));
  }
  std::unique_ptr<SRScheduler> Scheduler() { return Scheduler(Config()); }

  // Plants the row that the next refresh compares its midpoint with. It is dated an hour back so
  // that the refreshed row is the newer of the two and comes first in History().
  void StorePrevious(double midpoint) {
    models::SupportResistance prev;
    prev.Timestamp = Time::Now().Add(-1h);
    prev.Method = "simple";
    prev.LookbackDays = 14;
    prev.Support = midpoint - 100;
    prev.Resistance = midpoint + 100;
    prev.Midpoint = midpoint;
    prev.AvgPrice = midpoint;
    // The qualified call goes straight to the base class's Record and bypasses any override in the
    // fault-injecting repo, so the planted row does not depend on injected errors.
    auto stored = repo->SRRepo::Record(ctx, prev);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
  }
  // Reads the rows back newest first, through a repo of its own rather than the fault-injecting
  // one. A failed read marks the test as failed and returns an empty list, so a later check for an
  // empty history cannot hide it. EXPECT is used because ASSERT cannot return from a function with
  // a result.
  std::vector<models::SupportResistance> History() {
    db::OneLoop loop(TestPool()->config().conninfo);
    auto h = loop.Wait(repository::NewSRRepo(TestPool(), loop.loops())->GetHistoryAsync(ctx, 100));
    EXPECT_TRUE(h.has_value()) << h.error().message();
    return h.value_or(std::vector<models::SupportResistance>{});
  }
};

// The analytics client gives NaN for a row without an average; the stored result has none.
TEST_F(SRSchedulerTest, AResultWithoutAnAverageIsStoredWithNone) {
  dune.Rows(R"([{"support":2200,"resistance":2800,"midpoint":2500}])");
  auto sched = Scheduler();
  auto st = sched->fetchAndProcess(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto rows = History();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].AvgPrice, std::nullopt);
  EXPECT_EQ(rows[0].Midpoint, 2500);
}

// With no earlier row there is nothing to compare with, and that counts as a significant change:
// the result is stored, flagged as a rebuild, and both callbacks run.
TEST_F(SRSchedulerTest, FirstRunOnEmptyHistoryStoresAndRecalculates) {
  dune.Rows(R"([{"support":2200,"resistance":2800,"midpoint":2500,"avg_price":2450.5}])");
  auto sched = Scheduler();
  auto st = sched->fetchAndProcess(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().message();

  auto lines = logs.OutLines();
  EXPECT_THAT(lines, Contains("[SR-SCHEDULER] Fetching S/R levels from Dune..."));
  EXPECT_THAT(lines, Contains("[SR-SCHEDULER] S/R stored: Support $2200.00 | Resistance "
                              "$2800.00 | Midpoint $2500.00"));
  // No earlier row, so no percentage: the reason ends in a blank.
  EXPECT_THAT(lines,
              Contains("[SR-SCHEDULER] RECALCULATING GRID - Reasons: S/R midpoint changed "));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Grid stable"))));

  auto rows = History();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Method, "simple");
  EXPECT_EQ(rows[0].LookbackDays, 14);
  EXPECT_EQ(rows[0].Support, 2200);
  EXPECT_EQ(rows[0].Resistance, 2800);
  EXPECT_EQ(rows[0].Midpoint, 2500);
  EXPECT_EQ(rows[0].AvgPrice, 2450.5);
  EXPECT_TRUE(rows[0].GridRecalculated);
  EXPECT_LT(Time::Now().Sub(rows[0].Timestamp), std::chrono::nanoseconds(1min));

  // The update callback first, then the rebuild, each with the fetched result.
  auto got = calls.Calls();
  // The size is asserted, not just expected, because the next lines index both entries.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "update");
  EXPECT_EQ(got[1].first, "recalculate");
  for (const auto& [name, sr] : got) {
    EXPECT_EQ(sr.Midpoint, 2500) << name;
    EXPECT_EQ(sr.Support, 2200) << name;
    EXPECT_EQ(sr.Method, "simple") << name;
  }
}

// The change is the absolute difference relative to the previous midpoint, and reaching the
// threshold is enough. Every case stores its row and calls the update callback; only the rebuild
// flag and the second callback depend on the decision.
TEST_F(SRSchedulerTest, MidpointChangeAgainstThePreviousRow) {
  struct Case {
    double midpoint;  // previous is 2000, threshold 5 %
    bool recalculate;
    std::vector<std::string> expected;
  };
  // Against 2000, both 2100 and 1900 differ by 100, which is exactly 5 % and triggers a rebuild in
  // either direction. 2099 differs by 99, or 4.95 %, and stays just under; 2010 gives 0.50 %.
  const std::vector<Case> cases = {
      {2100, true, {"[SR-SCHEDULER] RECALCULATING GRID - Reasons: S/R midpoint changed 5.00%"}},
      {1900, true, {"[SR-SCHEDULER] RECALCULATING GRID - Reasons: S/R midpoint changed 5.00%"}},
      {2099, false,
       {"[SR-SCHEDULER] Grid stable - no recalculation needed",
        "  S/R change: 4.95% (threshold: 5%)"}},
      {2010, false,
       {"[SR-SCHEDULER] Grid stable - no recalculation needed",
        "  S/R change: 0.50% (threshold: 5%)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.midpoint);
    // Without emptying the table, the rows of the case before would remain and the count of two
    // rows below would fail. It must come before StorePrevious, or the planted row would be lost
    // too.
    ASSERT_TRUE(morva::testing::TestDatabase::Get().Truncate().has_value());
    logs.Clear();
    calls.Clear();
    StorePrevious(2000);
    dune.Rows(fmt::sprintf(R"([{"support":%f,"resistance":%f,"midpoint":%f,"avg_price":1}])",
                           c.midpoint - 50, c.midpoint + 50, c.midpoint));
    auto sched = Scheduler();
    auto st = sched->fetchAndProcess(ctx);
    ASSERT_TRUE(st.has_value()) << st.error().message();

    auto lines = logs.OutLines();
    // The first expected line may stand anywhere in the output, but those after it must follow it
    // directly and in order, so the change line has to belong to this decision.
    auto it = std::find(lines.begin(), lines.end(), c.expected[0]);
    ASSERT_NE(it, lines.end()) << logs.Out();
    for (size_t i = 1; i < c.expected.size(); ++i) {
      ASSERT_NE(++it, lines.end());
      EXPECT_EQ(*it, c.expected[i]);
    }
    auto rows = History();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Midpoint, c.midpoint);
    EXPECT_EQ(rows[0].GridRecalculated, c.recalculate);
    const std::vector<std::string> want = c.recalculate
                                              ? std::vector<std::string>{"update", "recalculate"}
                                              : std::vector<std::string>{"update"};
    EXPECT_EQ(calls.Names(), want);
  }
}

// A failed history check does not fail the refresh. It prints a warning, drops the midpoint as a
// reason and leaves the bot tests to decide; the result is still stored.
TEST_F(SRSchedulerTest, FailedCheckLeavesTheDecisionToTheBot) {
  repo->checkError = Error("server closed the connection unexpectedly");
  dune.Rows(R"([{"support":1900,"resistance":2100,"midpoint":2000,"avg_price":2000}])");
  struct Case {
    const char* name;
    std::optional<rules::BotState> state;
    std::vector<std::string> expected;
  };
  // In the second case the price of 1960 lies inside the grid of 1900 to 2100, so the filled buys
  // are the only reason. The unknown change is printed as a bare 0%, without the two decimals a
  // computed change has.
  const std::vector<Case> cases = {
      {"no snapshot: stable, change shown as 0",
       std::nullopt,
       {"[SR-SCHEDULER] Grid stable - no recalculation needed",
        "  S/R change: 0% (threshold: 5%)"}},
      {"every buy filled",
       rules::BotState{TestGrid(/*buysFilled=*/true, /*sellsFilled=*/false), 1960},
       {"[SR-SCHEDULER] RECALCULATING GRID - Reasons: All buy levels filled - opportunity to "
        "reset"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    calls.Clear();
    auto cfg = Config();
    cfg.GetBotState = [&c] { return c.state; };
    auto sched = Scheduler(cfg);
    auto st = sched->fetchAndProcess(ctx);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto lines = logs.OutLines();
    EXPECT_THAT(lines, Contains("[SR-SCHEDULER] Warning: could not check S/R change: server "
                                "closed the connection unexpectedly"));
    auto it = std::find(lines.begin(), lines.end(), c.expected[0]);
    ASSERT_NE(it, lines.end()) << logs.Out();
    for (size_t i = 1; i < c.expected.size(); ++i) {
      ASSERT_NE(++it, lines.end());
      EXPECT_EQ(*it, c.expected[i]);
    }
  }
  // Both runs stored their result, with their own decision.
  auto rows = History();
  // The table is not emptied between the cases, so both rows are here, newest first: row 0 is the
  // filled-buys case and row 1 the one without a snapshot.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].GridRecalculated);
  EXPECT_FALSE(rows[1].GridRecalculated);
}

// All four reasons hold at once: empty history, price 2300 above the top level of 2100, and both
// sides filled. They are joined with a comma and a blank, and since the midpoint reason has no
// percentage here, its text runs into the comma.
TEST_F(SRSchedulerTest, BotReasonsFollowTheMidpointInOrder) {
  dune.Rows(R"([{"support":1900,"resistance":2100,"midpoint":2000,"avg_price":2000}])");
  auto cfg = Config();
  // Every level filled and the price above the grid.
  cfg.GetBotState = [] { return std::optional(rules::BotState{TestGrid(true, true), 2300}); };
  auto sched = Scheduler(cfg);
  ASSERT_TRUE(sched->fetchAndProcess(ctx).has_value());
  EXPECT_THAT(logs.OutLines(),
              Contains("[SR-SCHEDULER] RECALCULATING GRID - Reasons: S/R midpoint changed , "
                       "Price $2300.00 outside grid range ($1900.00 - $2100.00), All buy levels "
                       "filled - opportunity to reset, All sell levels filled - opportunity to "
                       "reset"));
}

// A provider may have no snapshot to give. The bot tests then add no reason, and the midpoint
// decides alone: 2001 against 2000 is 0.05 %, far below the threshold.
TEST_F(SRSchedulerTest, ProviderWithoutSnapshotLeavesTheMidpointAlone) {
  StorePrevious(2000);
  dune.Rows(R"([{"support":1950,"resistance":2050,"midpoint":2001,"avg_price":2000}])");
  auto cfg = Config();
  int asked = 0;
  cfg.GetBotState = [&asked]() -> std::optional<rules::BotState> {
    ++asked;
    return std::nullopt;
  };
  auto sched = Scheduler(cfg);
  ASSERT_TRUE(sched->fetchAndProcess(ctx).has_value());
  // One refresh asks the provider exactly once.
  EXPECT_EQ(asked, 1);
  EXPECT_THAT(logs.OutLines(), Contains("  S/R change: 0.05% (threshold: 5%)"));
  EXPECT_EQ(calls.Names(), std::vector<std::string>{"update"});
}

// Without an analytics client: the bot tests alone decide, nothing is fetched or stored, and a
// rebuild is a recentring on the price, never a recalculation with an analysis.
TEST_F(SRSchedulerTest, WithoutAnAnalyticsClientTheGridFollowsThePrice) {
  struct Case {
    const char* name;
    std::optional<rules::BotState> state;
    const char* reasons;  // nullptr: stable
  };
  // A last price of 0 means none is known yet, so it is not taken as lying below the grid. In the
  // last case the price of 1900 equals the lowest level and still counts as inside, which leaves
  // the filled buys as the only reason.
  const Case cases[] = {
      {"inside", rules::BotState{TestGrid(false, false), 2000}, nullptr},
      {"no snapshot", std::nullopt, nullptr},
      {"no price yet", rules::BotState{TestGrid(false, false), 0}, nullptr},
      {"above", rules::BotState{TestGrid(false, false), 2300},
       "Price $2300.00 outside grid range ($1900.00 - $2100.00)"},
      {"buys exhausted", rules::BotState{TestGrid(true, false), 1900},
       "All buy levels filled - opportunity to reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    int recentred = 0;
    auto cfg = Config();
    cfg.GetBotState = [&c] { return c.state; };
    cfg.OnGridRecentre = [&recentred] { ++recentred; };
    auto sched = NewSRScheduler(nullptr, repo, cfg);
    ASSERT_TRUE(sched->fetchAndProcess(ctx).has_value());
    std::vector<std::string> want = {
        "[SR-SCHEDULER] Checking the grid against the price (no Dune API key)..."};
    want.push_back(c.reasons ? std::string("[SR-SCHEDULER] RECALCULATING GRID - Reasons: ") + c.reasons
                             : "[SR-SCHEDULER] Grid stable - no recalculation needed");
    // The whole output is compared, so a fetch line, a stored line or a change percentage would
    // fail the case.
    EXPECT_EQ(logs.OutLines(), want);
    EXPECT_EQ(recentred, c.reasons ? 1 : 0);
  }
  // The recorder is not cleared between the cases, so this covers all of them: neither the update
  // nor the recalculation callback ran, although Config() wires both.
  EXPECT_THAT(calls.Names(), IsEmpty());
  EXPECT_THAT(History(), IsEmpty());

  // This configuration has neither a provider nor a recentring callback, and starting without them
  // must work.
  auto sched = NewSRScheduler(nullptr, repo, Config(90s));
  logs.Clear();
  sched->Start();
  sched->Stop();
  EXPECT_THAT(logs.OutLines(),
              Contains("[SR-SCHEDULER] Started (every 1m30s, following the price without a Dune "
                       "API key)"));
}

// The insert comes before the callbacks and the rebuild line, so nobody acts on a result that is
// not in the history. On an empty history this result would otherwise have asked for a rebuild.
TEST_F(SRSchedulerTest, FailedInsertCallsNoCallback) {
  repo->recordError = Error("permission denied for table support_resistance_history");
  dune.Rows(R"([{"support":2200,"resistance":2800,"midpoint":2500,"avg_price":2450}])");
  auto sched = Scheduler();
  auto st = sched->fetchAndProcess(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "record S/R: permission denied for table support_resistance_history");
  EXPECT_THAT(calls.Calls(), IsEmpty());
  EXPECT_THAT(logs.Out(), Not(HasSubstr("S/R stored")));
  EXPECT_THAT(logs.Out(), Not(HasSubstr("RECALCULATING")));
  EXPECT_THAT(History(), IsEmpty());
}

TEST_F(SRSchedulerTest, FailedFetchStoresNothing) {
  dune.server.Handle("/sql/execute", FakeResponse::Json(503, "{}"));
  auto sched = Scheduler();
  auto st = sched->fetchAndProcess(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "fetch S/R: dune query execution failed: status 503");
  EXPECT_THAT(History(), IsEmpty());
  EXPECT_THAT(calls.Calls(), IsEmpty());
}

TEST_F(SRSchedulerTest, AbsurdAnalysisIsAFailedRefresh) {
  // A range around $2 while ETH trades near 2000: neither stored nor used to rebuild the grid.
  dune.Rows(R"([{"support":1,"resistance":3,"midpoint":2,"avg_price":2}])");
  auto sched = Scheduler();
  auto st = sched->fetchAndProcess(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "fetch S/R: invalid S/R range: support 1.00 - resistance 3.00 outside $100 - $100000");
  EXPECT_THAT(History(), IsEmpty());
  EXPECT_THAT(calls.Calls(), IsEmpty());
}

// An error text may quote a line feed. Printed raw, the rest would start a new line that looks
// like a trade message, so the feed must come out as a backslash and an n.
TEST_F(SRSchedulerTest, FailureLineKeepsAQuotedLineFeedInside) {
  dune.Rows(R"([{"support":2200,"resistance":2800,"midpoint":2500,"avg_price":2450}])");
  repo->recordError = Error("bad value \"x\n[PAPER] BUY executed\"");
  auto sched = Scheduler();
  sched->Start();
  // The refresh runs on a task and Stop does not wait for it, so the line must be seen before
  // stopping.
  ASSERT_TRUE(WaitUntil([&] { return logs.Out().find("Initial S/R fetch failed") != std::string::npos; }));
  sched->Stop();
  auto lines = logs.OutLines();
  EXPECT_THAT(lines, Contains("[SR-SCHEDULER] Initial S/R fetch failed: record S/R: bad value "
                              "\"x\\n[PAPER] BUY executed\""));
  for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("[PAPER]")) << line;
}

TEST_F(SRSchedulerTest, ResultWithoutAverageIsStoredAsNull) {
  dune.Rows(R"([{"support":2200,"resistance":2800,"midpoint":2500,"avg_price":null}])");
  auto sched = Scheduler();
  ASSERT_TRUE(sched->fetchAndProcess(ctx).has_value());
  // Asking the database directly proves the column is NULL; a stored NaN would be a value and
  // would not be counted.
  EXPECT_EQ(QueryInt("SELECT count(*) FROM support_resistance_history WHERE avg_price IS NULL"),
            1);
  auto rows = History();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].AvgPrice.has_value());
}

TEST_F(SRSchedulerTest, ConstructionDefaults) {
  struct Case {
    std::chrono::nanoseconds interval;
    double threshold;
    std::chrono::nanoseconds wantInterval;
    double wantThreshold;
  };
  // Zero and negative values both take the defaults. Small positive ones are kept as they are:
  // there is no lower limit that would raise 250 ms or 0.1 %.
  for (const Case& c : std::vector<Case>{{0ns, 0, 1h, 5},
                                         {-5min, -1, 1h, 5},
                                         {90min, 2.5, 90min, 2.5},
                                         {250ms, 0.1, 250ms, 0.1}}) {
    SCOPED_TRACE(c.interval.count());
    SRSchedulerConfig cfg;
    cfg.CronInterval = c.interval;
    cfg.SRChangeThreshold = c.threshold;
    auto sched = Scheduler(cfg);
    EXPECT_EQ(sched->Config().CronInterval, c.wantInterval);
    EXPECT_EQ(sched->Config().SRChangeThreshold, c.wantThreshold);
    EXPECT_FALSE(sched->Running());
  }
}

TEST_F(SRSchedulerTest, StartTwiceStopTwiceThenANewRun) {
  dune.Rows(R"([{"support":2200,"resistance":2800,"midpoint":2500,"avg_price":2450}])");
  SRSchedulerConfig cfg = Config();
  cfg.CronInterval = 90min;
  auto sched = Scheduler(cfg);

  sched->Start();
  sched->Start();
  ASSERT_TRUE(WaitUntil([&] { return History().size() == 1; }));
  EXPECT_TRUE(sched->Running());
  sched->Stop();
  sched->Stop();
  EXPECT_FALSE(sched->Running());

  // The lines are taken before the next Start, so the counts cover the first run alone: the second
  // Start adds only its notice, and the second Stop prints nothing.
  auto lines = logs.OutLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[SR-SCHEDULER] Started (every 1h30m0s with intelligent recalculation)"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[SR-SCHEDULER] Already running"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[SR-SCHEDULER] Stopped"), 1);

  // A new run makes its own initial fetch.
  sched->Start();
  EXPECT_TRUE(sched->Running());
  ASSERT_TRUE(WaitUntil([&] { return History().size() == 2; }));
  sched->Stop();
  // The second Start of the first run launched nothing: two runs, two initial fetches.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(History().size(), 2u);
  // Requests are counted besides rows because a surplus fetch that stored nothing would not show
  // in the history.
  EXPECT_EQ(dune.server.RequestsTo("/sql/execute").size(), 2u);
}

TEST_F(SRSchedulerTest, PeriodicRunsEndWithTheirRun) {
  dune.Rows(R"([{"support":2200,"resistance":2800,"midpoint":2500,"avg_price":2450}])");
  auto sched = Scheduler(Config(100ms));
  sched->Start();
  // The initial fetch and at least two ticks.
  ASSERT_TRUE(WaitUntil([&] { return dune.server.RequestsTo("/sql/execute").size() >= 3; }));
  sched->Stop();
  // Let a refresh that was already under way finish, then nothing more may come.
  std::this_thread::sleep_for(300ms);
  // The count is taken only after the grace period, since Stop lets a running refresh finish. The
  // 500 ms that follow span five intervals, enough for a loop that was still alive to show itself.
  size_t afterStop = dune.server.RequestsTo("/sql/execute").size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(dune.server.RequestsTo("/sql/execute").size(), afterStop);

  // A new run ticks again; the first run's loop, stopped, stays ended.
  sched->Start();
  ASSERT_TRUE(WaitUntil(
      [&] { return dune.server.RequestsTo("/sql/execute").size() >= afterStop + 3; }));
  sched->Stop();
}

TEST_F(SRSchedulerTest, FailuresArePrintedAndTheScheduleGoesOn) {
  dune.server.Handle("/sql/execute", FakeResponse::Json(500, "{}"));
  auto sched = Scheduler(Config(100ms));
  sched->Start();
  // A start makes one initial fetch, so three requests include at least two ticks: the loop went
  // on after a tick that failed.
  ASSERT_TRUE(WaitUntil([&] { return dune.server.RequestsTo("/sql/execute").size() >= 3; }));
  sched->Stop();
  auto lines = logs.OutLines();
  EXPECT_THAT(lines, Contains("[SR-SCHEDULER] Initial S/R fetch failed: fetch S/R: dune query "
                              "execution failed: status 500"));
  EXPECT_THAT(lines, Contains("[SR-SCHEDULER] S/R fetch failed: fetch S/R: dune query execution "
                              "failed: status 500"));
  EXPECT_THAT(History(), IsEmpty());
}

TEST_F(SRSchedulerTest, DestroyingWhileARefreshHangsCancelsIt) {
  // The server never answers, so without cancellation the refresh would hold the destructor's join
  // until its own 90-second limit.
  dune.server.Handle("/sql/execute", FakeResponse::Hang());
  auto sched = Scheduler();
  sched->Start();
  // Waiting for the request to arrive makes sure that the refresh is really in progress when it is
  // cancelled, not still about to begin.
  ASSERT_TRUE(dune.server.WaitForRequests(1, 10s));
  // Stop does not wait for the hung refresh; destruction cancels and joins it.
  sched->Stop();
  sched.reset();
  // A refresh cancelled by destruction ends silently; it is not reported as a failure.
  EXPECT_THAT(logs.Out(), Not(HasSubstr("fetch failed")));
  EXPECT_THAT(History(), IsEmpty());
}

}  // namespace
}  // namespace morva::scheduler
