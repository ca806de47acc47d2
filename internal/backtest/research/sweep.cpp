/*
 * Expands sweep axes into the settings of each run, replays them over one price source and ranks
 * the summaries. Combinations builds the whole product in memory without checking its size, so
 * CheckCombinationCount has to pass first.
 */
#include "internal/backtest/research/sweep.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <thread>

#include <sched.h>

#include "internal/backtest/research/batch_runner.h"
#include "internal/platform/json.h"
#include "internal/platform/number.h"

namespace morva::backtest {
Status CheckCombinationCount(const std::vector<SweepAxis>& axes) {
  uint64_t count = 1;
  std::string shape;
  for (const SweepAxis& a : axes) {
    shape += Sprintf("%s%d %s", shape.empty() ? "" : " x ", a.values.size(), a.key);
    // Each axis has at most kMaxCombinations values, so the product stays far below UINT64_MAX
    // until it passes the cap.
    if (count <= kMaxCombinations) count *= a.values.size();
  }
  if (count <= kMaxCombinations) return Ok();
  return Fail(Errorf("--sweep gives more than %d combinations (%s); narrow an axis or split the "
                     "sweep", kMaxCombinations, shape));
}

std::vector<Overrides> Combinations(const std::vector<SweepAxis>& axes) {
  // Starting from one empty combination means no axes still give one run. The last axis varies
  // fastest: {1, 2} by {a, b} gives 1a, 1b, 2a, 2b. Shards pick by position, so this order must
  // stay the same in every process.
  std::vector<Overrides> out{Overrides{}};
  for (const SweepAxis& axis : axes) {
    std::vector<Overrides> next;
    next.reserve(out.size() * axis.values.size());
    for (const Overrides& prefix : out) {
      for (const std::string& v : axis.values) {
        Overrides o = prefix;
        o.emplace_back(axis.key, v);
        next.push_back(std::move(o));
      }
    }
    out = std::move(next);
  }
  return out;
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the cores this process may run on, which can be fewer than the
  // machine has. The fallback may report 0 when the number is unknown, hence the floor of 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

Status RunAll(series::PriceSource& source, std::vector<Replay>& replays, int jobs,
              const std::function<void(int64_t)>& progress) {
  return BatchRunner(source, replays, jobs).Run(progress);
}

std::vector<size_t> Ranking(const std::vector<Summary>& summaries) {
  std::vector<size_t> order(summaries.size());
  std::iota(order.begin(), order.end(), 0);
  // Highest final value first; the stable sort leaves ties in combination order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return summaries[a].finalValue > summaries[b].finalValue;
  });
  return order;
}

}  // namespace morva::backtest
