// Parameter sweeps: the axes given as KEY=FROM:TO:STEP, every combination of their values, the
// replays of all combinations fed from one read of the series streamed in batches shared by the
// worker threads (a series held in memory goes to RunInMemory instead), and the ranking by final
// value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/backtest/replay/replay.h"
#include "internal/backtest/research/overrides.h"
#include "internal/series/tick.h"

namespace morva::backtest {

struct SweepAxis {
  std::string key;
  std::vector<std::string> values;  // as the environment would hold them
};

// The most combinations one sweep runs: every one is a replay held in memory for the whole read
// of the series.
inline constexpr size_t kMaxCombinations = 1'000'000;

// An error naming the axes when they multiply to more than kMaxCombinations, before anything is
// built for them.
Status CheckCombinationCount(const std::vector<SweepAxis>& axes);

// Every combination, the first axis varying slowest; each is the overrides of one run.
std::vector<Overrides> Combinations(const std::vector<SweepAxis>& axes);

// The cores this process may run on: its CPU affinity (taskset, a container's cpuset), which can
// be fewer than the machine has; the default number of sweep threads.
int UsableCores();

// Feeds the whole series to every replay on `jobs` threads (1: the calling thread alone) and
// calls `progress` with the prices read so far after each batch. The first error of the source
// or of a replay stops the run. A BatchRunner's Run.
Status RunAll(series::PriceSource& source, std::vector<Replay>& replays, int jobs,
              const std::function<void(int64_t)>& progress = {});

// Positions of `summaries` by final value, highest first (ties keep their combination order).
std::vector<size_t> Ranking(const std::vector<Summary>& summaries);

}  // namespace morva::backtest
