#include "internal/backtest/research/memory_runner.h"

#include <set>

#include <gtest/gtest.h>

#include "internal/backtest/output/report.h"
#include "internal/backtest/research/batch_runner.h"
#include "internal/platform/json.h"
#include "internal/series/sim_source.h"
#include "internal/series/test_support.h"

namespace morva::backtest {
namespace {

std::vector<Replay> replaysOf(const std::vector<ReplayOptions>& options) {
  std::vector<Replay> out;
  for (const auto& o : options) out.push_back(*Replay::Create(o));
  return out;
}

std::vector<std::string> summariesOf(const std::vector<Replay>& replays) {
  std::vector<std::string> out;
  for (const Replay& r : replays) out.push_back(json::Encode(SummaryJSON(r.Finish())));
  return out;
}

// Replays of unequal cost taken in groups by however many threads, over a series of several
// chunks, end exactly as when one thread streams the series to them all, each in its own place;
// the progress counts every replay once.
TEST(RunInMemory, MatchesOneStreamedReadWhateverTheThreads) {
  std::vector<ReplayOptions> options;
  for (int levels = 4; levels <= 16; levels += 2) {
    for (double spacing : {0.3, 0.7, 1.5, 3.0}) {
      ReplayOptions o;
      o.settings.LevelCount = levels;
      o.settings.SpacingPercent = spacing;
      o.cooldownSeconds = levels % 4 == 0 ? 300 : 0;
      o.slippageSeed = 5;
      options.push_back(o);
    }
  }
  series::SimOptions sim;
  sim.count = 70'000;  // five chunks, the last one short
  sim.walk.volatility = 0.002;
  std::vector<series::Tick> ticks(static_cast<size_t>(sim.count));
  series::SimSource src(sim);
  ASSERT_EQ(*src.Read(ticks), ticks.size());

  std::vector<Replay> streamed = replaysOf(options);
  series::FixedSource fixed(ticks, 1 << 14);
  ASSERT_TRUE(BatchRunner(fixed, streamed, 1).Run());
  const std::vector<std::string> want = summariesOf(streamed);
  EXPECT_GT(std::set<std::string>(want.begin(), want.end()).size(), options.size() / 2);

  for (int jobs : {1, 2, 5, 64}) {
    SCOPED_TRACE(jobs);
    std::vector<Replay> replays = replaysOf(options);
    std::vector<size_t> progress;
    ASSERT_TRUE(RunInMemory(ticks, replays, jobs, [&](size_t n) { progress.push_back(n); }));
    EXPECT_EQ(summariesOf(replays), want);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), options.size());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  }
}

TEST(RunInMemory, AnEmptySeriesLeavesEveryReplayUnstarted) {
  std::vector<Replay> replays = replaysOf({ReplayOptions{}, ReplayOptions{}, ReplayOptions{}});
  ASSERT_TRUE(RunInMemory({}, replays, 2));
  for (const Replay& r : replays) EXPECT_FALSE(r.started());
}

}  // namespace
}  // namespace morva::backtest
