#include "internal/backtest/settings/settings.h"

#include <map>
#include <optional>

#include "internal/engine/engine.h"
#include "internal/engine/from_config.h"
#include "internal/platform/json.h"

namespace morva::backtest {
namespace {

using config::Config;

constexpr SettingKey kKeys[] = {
    {"GRID_LEVELS", SettingKind::kInteger, true, -kUnbounded, kMaxGridLevels},
    {"GRID_SPACING_PERCENT", SettingKind::kReal, true, -kUnbounded, 100},
    {"AMOUNT_PER_GRID", SettingKind::kReal, true, -kUnbounded, 1e12},
    {"PAPER_INITIAL_ETH", SettingKind::kReal, true, 0, 1e12},
    {"PAPER_INITIAL_USDC", SettingKind::kReal, true, 0, 1e12},
    {"PAPER_SLIPPAGE_PERCENT", SettingKind::kReal, true, 0, 100},
    {"PAPER_GAS_ETH", SettingKind::kReal, true, 0, kMaxPaperGasETH},
    {"POST_TRADE_COOLDOWN_SECONDS", SettingKind::kInteger, true, 0, kMaxCooldownSeconds},
    // Checked by the replay when it re-centres, and only then.
    {"SR_LOOKBACK_DAYS", SettingKind::kInteger, true},
    // What a fill re-arms ("neighbour" or "classic"), checked as the service checks it.
    {"GRID_REARM_MODE", SettingKind::kText, true, -kUnbounded, kUnbounded, "classic,neighbour"},
    // The live bot's limits, which a replay keeps only with --enforce-limits (ReplayOptionsFrom);
    // 0 or less is off, as in the service.
    {"MAX_DAILY_TRADES", SettingKind::kInteger, true},
    {"MAX_POSITION_SIZE_USD", SettingKind::kReal, true},
    {"MIN_ETH_FOR_GAS", SettingKind::kReal, true, 0, 1e9},
    {"STOP_LOSS_PERCENT", SettingKind::kReal, true},
    {"TAKE_PROFIT_PERCENT", SettingKind::kReal, true},
    // The spacing of a simulated series.
    {"PRICE_CHECK_INTERVAL_SECONDS", SettingKind::kInteger, false, -kUnbounded, 86400},
    {"PAPER_TRADING_ENABLED", SettingKind::kBool, false},
    {"DB_HOST", SettingKind::kText, false},
    // One port or a list of them, one per host of DB_HOST: checked with the rest of the connection
    // settings.
    {"DB_PORT", SettingKind::kText, false},
    {"DB_NAME", SettingKind::kText, false},
    {"DB_USER", SettingKind::kText, false},
    {"DB_PASSWORD", SettingKind::kText, false},
    {"DB_SSLMODE", SettingKind::kText, false},
};

// A ranged key and its value in a loaded configuration, as a number and as text.
struct RangedValue {
  std::string_view name;
  double value;
  std::string text;
};

RangedValue integer(std::string_view name, int64_t v) {
  return {name, static_cast<double>(v), std::to_string(v)};
}
RangedValue real(std::string_view name, double v) { return {name, v, json::FormatNumber(v)}; }

std::vector<RangedValue> rangedValues(const BacktestConfig& c) {
  return {
      integer("GRID_LEVELS", c.GridLevels),
      real("GRID_SPACING_PERCENT", c.GridSpacingPercent),
      real("AMOUNT_PER_GRID", c.AmountPerGrid),
      real("PAPER_INITIAL_ETH", c.PaperInitialETH),
      real("PAPER_INITIAL_USDC", c.PaperInitialUSDC),
      real("PAPER_SLIPPAGE_PERCENT", c.PaperSlippagePercent),
      real("PAPER_GAS_ETH", c.PaperGasETH),
      integer("POST_TRADE_COOLDOWN_SECONDS", c.PostTradeCooldownSeconds),
      integer("PRICE_CHECK_INTERVAL_SECONDS", c.PriceCheckIntervalSeconds),
  };
}

}  // namespace

const SettingKey* FindSetting(std::string_view name) {
  for (const SettingKey& k : kKeys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::string SweepableKeys() {
  std::string out;
  for (const SettingKey& k : kKeys) {
    if (!k.sweepable) continue;
    if (!out.empty()) out += ", ";
    out += k.name;
  }
  return out;
}

std::optional<std::string> OutOfRange(const SettingKey& key, double value) {
  return config::OutOfRange(key.name, key.min, key.max, value);
}

namespace {

// Why `value` is not a value of `key`, its kind first, then its range.
std::optional<std::string> badValue(const SettingKey& key, std::string_view value) {
  switch (key.kind) {
    case SettingKind::kInteger: {
      auto n = config::ParseInteger(value);
      if (!n) return Sprintf("%s must be an integer", key.name);
      return OutOfRange(key, static_cast<double>(*n));
    }
    case SettingKind::kReal: {
      auto d = config::ParseReal(value);
      if (!d) return Sprintf("%s must be a decimal number", key.name);
      return OutOfRange(key, *d);
    }
    case SettingKind::kBool:
      if (!config::ParseBool(value)) return Sprintf("%s must be true or false", key.name);
      return std::nullopt;
    case SettingKind::kText:
      if (key.name == "DB_PORT") return config::PortListProblem(value);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<std::pair<std::string, std::string>> ParseOverride(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return Fail(Errorf("bad --set %s: want KEY=VALUE", text));
  }
  std::string key(text.substr(0, eq));
  std::string value(text.substr(eq + 1));
  const SettingKey* k = FindSetting(key);
  if (k == nullptr) return Fail(Errorf("bad --set %s: %s is not a setting the backtest reads", text, key));
  if (auto why = badValue(*k, value)) return Fail(Errorf("bad --set %s: %s", text, *why));
  return std::pair{std::move(key), std::move(value)};
}

Result<BacktestConfig> LoadSettings(const config::Lookup& settings, const Overrides& overrides) {
  std::map<std::string, std::string, std::less<>> front;
  for (const auto& [key, value] : overrides) front[key] = value;
  const config::Lookup all = config::Layered(config::FromMap(std::move(front)), settings);
  // The backtest's own ranges first, then the service's reading of every key: a value there that
  // the service would replace by its default would replay other settings than the ones written.
  for (const SettingKey& k : kKeys) {
    auto v = all(k.name);
    if (!v || v->empty()) continue;
    if (auto why = badValue(k, *v)) {
      return Fail(Sprintf("%s=%s in the environment or .env: %s", k.name, *v, *why));
    }
  }
  MORVA_TRY(config::Config loaded, config::Load(all, config::Mode::kStrict));
  BacktestConfig cfg;
  static_cast<Config&>(cfg) = std::move(loaded);
  return cfg;
}

uint64_t SlippageSeed(uint64_t seed) {
  // Another stream than the walk's, so slippage and price steps do not draw the same bits.
  return seed ^ 0xd1b54a32d192ed03ULL;
}

bool IsLimitSetting(std::string_view name) {
  return name == "MAX_DAILY_TRADES" || name == "MAX_POSITION_SIZE_USD" ||
         name == "MIN_ETH_FOR_GAS" || name == "STOP_LOSS_PERCENT" || name == "TAKE_PROFIT_PERCENT";
}

Result<ReplayOptions> ReplayOptionsFrom(const BacktestConfig& cfg, SrMode sr, uint64_t seed,
                                        bool enforceLimits) {
  for (const RangedValue& v : rangedValues(cfg)) {
    if (auto why = OutOfRange(*FindSetting(v.name), v.value)) {
      return Fail(Errorf("%s, not %s", *why, v.text));
    }
  }
  if (auto target = cfg.CheckDatabaseTarget(); !target) return Fail(target.error());
  if (!cfg.PaperTradingEnabled) {
    return Fail("the backtest trades on paper only: PAPER_TRADING_ENABLED must be true");
  }
  ReplayOptions o;
  o.settings = engine::SettingsFromConfig(cfg);
  o.settings.EnforceLimitsOnPaper = enforceLimits;
  o.initialETH = cfg.PaperInitialETH;
  o.initialUSDC = cfg.PaperInitialUSDC;
  o.cooldownSeconds = cfg.PostTradeCooldownSeconds;
  o.sr = sr;
  o.lookbackDays = cfg.SRLookbackDays;
  if (sr != SrMode::kNone && (o.lookbackDays <= 0 || o.lookbackDays > 100000)) {
    return Fail(Errorf("SR_LOOKBACK_DAYS must be between 1 and 100000, not %d", o.lookbackDays));
  }
  o.slippageSeed = SlippageSeed(seed);
  // A grid these settings cannot build would fail at the first price; say so before reading.
  MORVA_TRY(auto probe, Replay::Create(o));
  (void)probe;
  return o;
}

}  // namespace morva::backtest
