/*
 * Runs the same replays over the same prices with different thread counts and compares the
 * outcomes, so the serial and the ring-of-slots paths of the runner are held to one behaviour.
 * Each run builds new replays and a new source, because a run advances both. Results are read from
 * the replay vector only after Run returns, when the replays have been moved back into it.
 */
#include "internal/backtest/research/batch_runner.h"

#include <set>

#include <gtest/gtest.h>

#include "internal/series/sim_source.h"
#include "internal/series/test_support.h"

namespace morva::backtest {
namespace {

// Many replays on several threads give what each gives alone on one thread.
TEST(BatchRunner, ParallelRunsMatchSerialRuns) {
  std::vector<ReplayOptions> options;
  for (int levels = 4; levels <= 12; levels += 2) {
    for (double spacing : {0.5, 1.0, 2.0}) {
      ReplayOptions o;
      o.settings.LevelCount = levels;
      o.settings.SpacingPercent = spacing;
      o.slippageSeed = 3;
      options.push_back(o);
    }
  }
  auto runAll = [&](int jobs) {
    std::vector<Replay> replays;
    for (const auto& o : options) replays.push_back(*Replay::Create(o));
    series::SimOptions sim;
    // At no more than 16384 ticks a read, this takes at least seven batches.
    sim.count = 100'000;  // several batches
    series::SimSource src(sim);
    int64_t last = 0;
    // Run calls progress on the calling thread even with workers, so last needs no lock.
    EXPECT_TRUE(BatchRunner(src, replays, jobs).Run([&](int64_t n) { last = n; }));
    EXPECT_EQ(last, 100'000);
    std::vector<Summary> out;
    for (const auto& r : replays) out.push_back(r.Finish());
    return out;
  };
  auto serial = runAll(1);
  auto parallel = runAll(4);
  ASSERT_EQ(serial.size(), parallel.size());
  std::set<int64_t> tradeCounts;
  for (size_t i = 0; i < serial.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(serial[i].prices, 100'000);
    EXPECT_EQ(serial[i].trades, parallel[i].trades);
    EXPECT_EQ(serial[i].refused, parallel[i].refused);
    // Exact equality holds because one worker at a time has a replay and feeds it the batches in
    // series order, so the arithmetic runs in the same sequence.
    EXPECT_EQ(serial[i].finalETH, parallel[i].finalETH);
    EXPECT_EQ(serial[i].finalUSDC, parallel[i].finalUSDC);
    EXPECT_EQ(serial[i].maxDrawdownUSD, parallel[i].maxDrawdownUSD);
    tradeCounts.insert(serial[i].trades);
  }
  EXPECT_GT(tradeCounts.size(), 3u);  // the settings really differ
}

// A source that fails after its first batch.
class FailingSource final : public series::PriceSource {
 public:
  Result<size_t> Read(std::span<series::Tick> out) override {
    if (calls_++ > 0) return Fail("prices.csv line 9: bad");
    out[0] = series::Tick{series::kT0, 2000};
    return 1;
  }

 private:
  int calls_ = 0;
};

TEST(BatchRunner, ASourceErrorStopsTheRun) {
  // One job takes the serial path; three replays let three jobs stand unclamped.
  for (int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    std::vector<Replay> replays;
    for (int i = 0; i < 3; ++i) replays.push_back(*Replay::Create(ReplayOptions{}));
    FailingSource src;
    auto st = BatchRunner(src, replays, jobs).Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "prices.csv line 9: bad");
  }
}

// Replays come back in their own places, each having seen every batch, however many threads
// shared them; a series with no price leaves every replay unstarted.
TEST(BatchRunner, ReplaysComeBackInOrderHavingSeenEveryBatch) {
  std::vector<double> prices;
  for (int i = 0; i < 50; ++i) prices.push_back(i % 2 == 0 ? 2000 : 1950);
  // Two threads must share three replays; eight are cut to three.
  for (int jobs : {1, 2, 8}) {
    SCOPED_TRACE(jobs);
    // The first dip to 1950 buys one level of 100, 200 or 300 USDC.
    std::vector<Replay> replays;
    for (double amount : {100, 200, 300}) {
      ReplayOptions o;
      o.settings.AmountPerGrid = amount;
      o.settings.SlippageMaxPercent = 0;
      replays.push_back(*Replay::Create(o));
    }
    series::FixedSource src(series::MinuteTicks(prices), 7);
    std::vector<int64_t> progress;
    ASSERT_TRUE(BatchRunner(src, replays, jobs).Run([&](int64_t n) { progress.push_back(n); }));
    // Seven reads of 7 and one of 1; the empty read that ends the series reports nothing.
    EXPECT_EQ(progress, (std::vector<int64_t>{7, 14, 21, 28, 35, 42, 49, 50}));
    for (size_t i = 0; i < replays.size(); ++i) {
      Summary s = replays[i].Finish();
      EXPECT_EQ(s.prices, 50);
      EXPECT_EQ(s.trades, 1);
      // The quantity is sized at the level price but paid for at 1950: for 100 USDC, 100 / 1960.78
      // = 0.051, costing 99.45 and leaving 900.55. The differing amounts would expose replays
      // returned in the wrong places.
      const double bought = 100.0 * static_cast<double>(i + 1) / (2000 / 1.02);
      EXPECT_DOUBLE_EQ(s.finalUSDC, 1000 - bought * 1950);
    }

    std::vector<Replay> idle;
    idle.push_back(*Replay::Create(ReplayOptions{}));
    idle.push_back(*Replay::Create(ReplayOptions{}));
    series::FixedSource empty({});
    ASSERT_TRUE(BatchRunner(empty, idle, jobs).Run());
    for (const Replay& r : idle) EXPECT_FALSE(r.started());
  }
}

}  // namespace
}  // namespace morva::backtest
