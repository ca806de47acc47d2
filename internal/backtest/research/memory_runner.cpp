#include "internal/backtest/research/memory_runner.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <numeric>

#include "internal/backtest/research/parallel.h"

namespace morva::backtest {
namespace {

// 16K ticks are 256 KiB: a chunk stays in the core's own cache while its group goes through it.
constexpr size_t kChunk = 1 << 14;
constexpr size_t kMaxGroup = 8;
constexpr size_t kGroupsPerThread = 4;
// The share of the series every replay is first run over to learn what it costs.
constexpr size_t kSampleShare = 16;

}  // namespace

size_t ReplayGroupSize(size_t replays, int jobs) {
  const size_t threads = static_cast<size_t>(std::max(jobs, 1));
  return std::clamp<size_t>(replays / (threads * kGroupsPerThread), 1, kMaxGroup);
}

// Combinations differ in cost by an order of magnitude or more (one that has run out of USDC
// refuses at every price below its level), and one that starts last can end long after the
// others: the replays are run over the first part of the series in their own order, then over
// the rest costliest first, so the long ones start early and the short ones fill in behind them.
// Either way each replay sees every price once and in order, so its results are the same.
Status RunInMemory(std::span<const series::Tick> ticks, std::vector<Replay>& replays, int jobs,
                   const std::function<void(size_t)>& progress) {
  const size_t group = ReplayGroupSize(replays.size(), jobs);
  const size_t groups = (replays.size() + group - 1) / group;
  const size_t sample =
      std::min(ticks.size(), (ticks.size() / kSampleShare + kChunk - 1) / kChunk * kChunk);
  std::vector<size_t> order(replays.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<double> cost(replays.size());  // each written by the thread running its replay
  std::mutex mu;
  size_t finished = 0;  // guarded by mu
  auto feed = [&](size_t g, std::span<const series::Tick> span, bool last) -> Status {
    std::span<const size_t> mine(order.data() + g * group,
                                 std::min(group, order.size() - g * group));
    for (size_t from = 0; from < span.size(); from += kChunk) {
      auto chunk = span.subspan(from, std::min(kChunk, span.size() - from));
      for (size_t i : mine) {
        auto start = std::chrono::steady_clock::now();
        MORVA_RETURN_IF_ERROR(replays[i].Feed(chunk));
        cost[i] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
    if (last && progress) {
      std::lock_guard lock(mu);
      finished += mine.size();
      progress(finished);
    }
    return Ok();
  };
  MORVA_RETURN_IF_ERROR(ParallelFor(groups, jobs, [&](size_t g) {
    return feed(g, ticks.first(sample), sample == ticks.size());
  }));
  if (sample == ticks.size()) return Ok();
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return cost[a] > cost[b]; });
  return ParallelFor(groups, jobs, [&](size_t g) { return feed(g, ticks.subspan(sample), true); });
}

}  // namespace morva::backtest
