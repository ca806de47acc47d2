// Monte Carlo robustness: one configuration replayed on many price paths that the series could
// as well have taken, and the spread of what it ends with. Paths are either a circular block
// bootstrap of the series' log returns (blocks keep the returns' short-range dependence, the
// volatility clusters a grid lives on) or fresh random walks of a stated volatility. Path i is a
// function of the seed and i alone, so the result is the same whatever the number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "internal/backtest/replay/replay.h"
#include "internal/series/sim_source.h"
#include "internal/series/tick.h"

namespace morva::backtest {

// The percentiles reported of every distribution, in this order.
inline constexpr std::array<double, 5> kPercentileLevels = {5, 25, 50, 75, 95};
using Percentiles = std::array<double, 5>;

// The p-th percentile (0..100) of `values` by linear interpolation between the closest ranks
// (the common "type 7" rule: p50 of {1, 2, 3, 4} is 2.5); `values` is sorted in place. Needs at
// least one value.
double Percentile(std::vector<double>& values, double p);
Percentiles PercentilesOf(std::vector<double> values);

// Fills `out` with path `index` (any previous content is replaced).
using PathMaker = std::function<void(uint64_t index, std::vector<series::Tick>& out)>;

// The seed of path `index` under `seed`: well mixed, so neighbouring paths share no stream.
uint64_t PathSeed(uint64_t seed, uint64_t index);

// Paths of the series' own times whose log returns are `blockLength` consecutive returns of the
// series at a time, from starts drawn uniformly (wrapping round at the end), from the first
// price. Only sane prices of `ticks` are used. The returned maker holds a copy of what it needs.
PathMaker BootstrapPaths(std::span<const series::Tick> ticks, int64_t blockLength, uint64_t seed);
// Random walks as --sim draws them, each seeded with PathSeed(seed, index).
PathMaker WalkPaths(const series::SimOptions& walk, uint64_t seed);

// The default spacing of the equity fan; wider on a long series so the fan keeps at most
// kMaxFanPoints points.
inline constexpr int64_t kFanIntervalNanos = 3'600'000'000'000;
inline constexpr int64_t kMaxFanPoints = 1000;

// The most paths one run draws: each keeps its fan values until the end (at most 80 MB in all),
// and far fewer already pin a 5th percentile down.
inline constexpr int64_t kMaxPaths = 10'000;

struct MonteCarloInput {
  ReplayOptions options;  // each path's slippage stream is drawn from options.slippageSeed and i
  int64_t paths = 0;      // 1 to kMaxPaths
  PathMaker makePath;
  int jobs = 1;
};

// What one path ended with.
struct PathOutcome {
  double startValue = 0;
  double finalValue = 0;
  double maxDrawdownPercent = 0;
  int64_t roundTrips = 0;
  int64_t trades = 0;
};

struct MonteCarloResult {
  std::vector<PathOutcome> outcomes;  // in path order
  Percentiles finalValue{};
  Percentiles maxDrawdownPercent{};
  Percentiles roundTrips{};
  double lossProbability = 0;  // the share of paths (0..1) that end below their start value
  double startValue = 0;       // path 0's; every path starts at the same price
  // The equity fan: at fanTimes[k] (from the first price, every fanIntervalNanos), the
  // percentiles across paths of the value at the last equity sample at or before that time.
  int64_t fanIntervalNanos = 0;
  std::vector<int64_t> fanTimes;
  std::vector<Percentiles> fan;
};

// Fails on the first path whose replay fails, or when a path has no sane price.
Result<MonteCarloResult> RunMonteCarlo(const MonteCarloInput& in);

}  // namespace morva::backtest
