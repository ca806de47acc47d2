// The replays a backtest runs: one, or every combination of a sweep (a shard's share of them),
// each with the settings laid over the configuration and the replay options drawn from them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/backtest/research/shard.h"
#include "internal/backtest/research/sweep.h"
#include "internal/backtest/settings/settings.h"

namespace morva::backtest {

// One combination: its sweep values and its replay options.
struct Run {
  Overrides swept;
  ReplayOptions options;
};

// What decides the runs: --set, --sweep and --shard, the re-centring and the seed.
struct RunPlan {
  Overrides overrides;
  std::vector<SweepAxis> sweep;
  std::optional<Shard> shard;
  SrMode sr = SrMode::kNone;
  uint64_t seed = 1;
  bool enforceLimits = false;  // --enforce-limits
};

// The runs of `plan` over `settings` (config::ProcessSettings for the process's), in combination
// order, and in `first` the configuration of the first: the one the series is opened with. An
// error names the combination whose settings cannot be replayed, or a shard that holds none.
Result<std::vector<Run>> PlanRuns(const config::Lookup& settings, const RunPlan& plan,
                                  config::Config& first);

// The sweep values of each run.
std::vector<Overrides> SweptOf(const std::vector<Run>& runs);

}  // namespace morva::backtest
