// The settings of a backtest: the service's own configuration (environment, completed from
// `.env`), with `--set KEY=VALUE` and sweep values laid over it, and the replay options drawn from
// it. Every value is read strictly: one the service would replace by its default with a warning
// is an error here, since a replay that quietly ran other settings misleads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/backtest/replay/replay.h"
#include "internal/backtest/research/overrides.h"
#include "internal/config/config.h"
#include "internal/config/values.h"
#include "internal/engine/engine.h"

namespace morva::backtest {

enum class SettingKind { kInteger, kReal, kBool, kText };

inline constexpr double kUnbounded = config::kUnbounded;

// A key the backtest reads, with the kind of its values. Numbers are range-checked wherever they
// come from (environment, .env, --set, --sweep): an absurd value would otherwise allocate without
// bound or overflow the nanosecond times of the replay. A bound the engine checks itself with a
// message of its own (levels at least 2, a positive spacing) is left to the engine.
struct SettingKey {
  std::string_view name;
  SettingKind kind;
  bool sweepable;  // changes what the replay does: a number, or one of `choices`
  double min = -kUnbounded;
  double max = kUnbounded;
  // The values of a text setting a sweep can vary, comma-separated in alphabetical order, the
  // order a sweep runs them in (as a numeric axis runs its values increasing, so the rows of
  // shards merge into the order one process gives); empty for any other.
  std::string_view choices = {};
};

// The most grid levels a backtest builds, the service's own cap.
inline constexpr int64_t kMaxGridLevels = config::kMaxGridLevels;
// A year of post-trade cooldown: beyond any useful setting, far inside the times a replay holds.
inline constexpr int64_t kMaxCooldownSeconds = config::kMaxPostTradeCooldownSeconds;

// The keys a backtest reads; nullptr for any other.
const SettingKey* FindSetting(std::string_view name);
// The sweepable keys, comma-separated, for messages.
std::string SweepableKeys();

// The most gas a paper trade may cost, in ETH: the service's own bound.
inline constexpr double kMaxPaperGasETH = config::kMaxPaperGasETH;

// The service's configuration, as a backtest reads it.
struct BacktestConfig : config::Config {};

// "KEY=VALUE" for --set: KEY must be one of the keys above and VALUE of its kind and range.
Result<std::pair<std::string, std::string>> ParseOverride(std::string_view text);

// Why `value` lies outside the range of `key` ("GRID_LEVELS must be at most 1000"); none when
// it is inside.
std::optional<std::string> OutOfRange(const SettingKey& key, double value);

// The configuration read from `settings` (the process's: config::ProcessSettings) with
// `overrides` in front of it, the later of two for one key winning. A value that is not of its
// key's kind or lies outside its range is an error, not its default.
Result<BacktestConfig> LoadSettings(const config::Lookup& settings, const Overrides& overrides);

// The replay options of `cfg`, or why it cannot be replayed (a number out of its range, live
// trading, a grid the settings cannot build, a non-positive look-back for a re-centring run).
// With `enforceLimits` the replay keeps the live bot's limits (ReplayOptions); without, it reads
// none of them, as paper trading does.
Result<ReplayOptions> ReplayOptionsFrom(const BacktestConfig& cfg, SrMode sr, uint64_t seed,
                                        bool enforceLimits = false);

// Whether `name` is one of the live limits a replay keeps only with --enforce-limits.
bool IsLimitSetting(std::string_view name);

// The slippage stream of a run seeded with `seed`; the simulated walk draws from `seed` itself.
uint64_t SlippageSeed(uint64_t seed);

}  // namespace morva::backtest
