/*
 * Expands the sweep into its combinations, keeps those the shard holds, and loads and validates
 * the settings of each. The first combination that fails ends the planning, so a caller gets a
 * complete list of runs or an error.
 */
#include "internal/backtest/settings/runs.h"

#include "internal/platform/format.h"

namespace morva::backtest {

Result<std::vector<Run>> PlanRuns(const config::Lookup& settings, const RunPlan& plan,
                                  config::Config& first) {
  std::vector<Run> runs;
  std::vector<Overrides> combinations = Combinations(plan.sweep);
  for (size_t i = 0; i < combinations.size(); ++i) {
    // `i` counts over the whole sweep, not over `runs`, so a combination keeps its number in any
    // shard.
    if (plan.shard && !plan.shard->Holds(i)) continue;
    Overrides swept = std::move(combinations[i]);
    Overrides all = plan.overrides;
    // Swept values go last because LoadSettings lets the later entry win: GRID_LEVELS=8 from --set
    // and 10 from the sweep gives 10.
    all.insert(all.end(), swept.begin(), swept.end());
    auto cfg = LoadSettings(settings, all);
    if (!cfg) return Fail(Error::Wrap("load settings", cfg.error()));
    auto options = ReplayOptionsFrom(*cfg, plan.sr, plan.seed, plan.enforceLimits);
    if (!options) {
      std::string where;
      for (const auto& [k, v] : swept) where += (where.empty() ? "" : " ") + k + "=" + v;
      return Fail(where.empty() ? Error::Wrap("invalid settings", options.error())
                                : Error::Wrap("invalid settings at " + where, options.error()));
    }
    if (runs.empty()) first = *cfg;
    runs.push_back(Run{std::move(swept), std::move(*options)});
  }
  if (runs.empty()) {
    return Fail(Errorf("--shard %d/%d holds no combination: the sweep has %d", plan.shard->index,
                       plan.shard->count, combinations.size()));
  }
  return runs;
}

std::vector<Overrides> SweptOf(const std::vector<Run>& runs) {
  std::vector<Overrides> swept;
  for (const Run& r : runs) swept.push_back(r.swept);
  return swept;
}

}  // namespace morva::backtest
