#include "cmd/backtest/settings.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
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
struct Loaded {
  std::string_view name;
  double value;
  std::string text;
};

Loaded integer(std::string_view name, int64_t v) {
  return {name, static_cast<double>(v), std::to_string(v)};
}
Loaded real(std::string_view name, double v) { return {name, v, json::FormatNumber(v)}; }

std::vector<Loaded> rangedValues(const BacktestConfig& c) {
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

bool isInteger(std::string_view v) {
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
  if (v.empty()) return false;
  for (char c : v) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size();
}

bool isReal(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return false;
  // Only decimal spellings: the service's reader refuses inf, nan and hex as well.
  for (char c : v) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != 'e' &&
        c != 'E' && c != '+') {
      return false;
    }
  }
  double out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size() && std::isfinite(out);
}

bool isBool(std::string_view v) {
  std::string lower(v);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true" || lower == "1" || lower == "yes" || lower == "false" || lower == "0" ||
         lower == "no";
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
  if (value >= key.min && value <= key.max) return std::nullopt;
  std::string min = json::FormatNumber(key.min), max = json::FormatNumber(key.max);
  if (key.min == -kUnbounded) return Sprintf("%s must be at most %s", key.name, max);
  if (key.max == kUnbounded) return Sprintf("%s must be at least %s", key.name, min);
  return Sprintf("%s must be between %s and %s", key.name, min, max);
}

namespace {

// Why `value` is not a value of `key`, its kind first, then its range.
std::optional<std::string> badValue(const SettingKey& key, std::string_view value) {
  switch (key.kind) {
    case SettingKind::kInteger: {
      if (!isInteger(value)) return Sprintf("%s must be an integer", key.name);
      int64_t n = std::strtoll(std::string(value).c_str(), nullptr, 10);
      return OutOfRange(key, static_cast<double>(n));
    }
    case SettingKind::kReal:
      if (!isReal(value)) return Sprintf("%s must be a decimal number", key.name);
      return OutOfRange(key, std::strtod(std::string(value).c_str(), nullptr));
    case SettingKind::kBool:
      if (!isBool(value)) return Sprintf("%s must be true or false", key.name);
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

Result<BacktestConfig> LoadSettings(const Overrides& overrides) {
  // The service reads its settings from the environment only; the overrides stand in the
  // environment while it reads them and the earlier values come back afterwards.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [key, value] : overrides) {
    const char* old = std::getenv(key.c_str());
    saved.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  auto loaded = config::Load();
  // Load has laid .env under the environment; a value there that the service would replace by
  // its default would replay other settings than the ones written.
  std::optional<Error> bad;
  for (const SettingKey& k : kKeys) {
    const char* v = std::getenv(std::string(k.name).c_str());
    if (v == nullptr || *v == '\0') continue;
    if (auto why = badValue(k, v); why && !bad) {
      bad = Error(Sprintf("%s=%s in the environment or .env: %s", k.name, v, *why));
    }
  }
  // The service does not read the gas; a value checked above is a decimal number.
  std::optional<double> gas;
  if (const char* v = std::getenv("PAPER_GAS_ETH"); v != nullptr && *v != '\0') {
    gas = std::strtod(v, nullptr);
  }
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  if (bad) return Fail(*bad);
  if (!loaded) return Fail(loaded.error());
  BacktestConfig cfg;
  static_cast<Config&>(cfg) = std::move(*loaded);
  if (gas) cfg.PaperGasETH = *gas;
  return cfg;
}

uint64_t SlippageSeed(uint64_t seed) {
  // Another stream than the walk's, so slippage and price steps do not draw the same bits.
  return seed ^ 0xd1b54a32d192ed03ULL;
}

Result<ReplayOptions> ReplayOptionsFrom(const BacktestConfig& cfg, SrMode sr, uint64_t seed) {
  for (const Loaded& v : rangedValues(cfg)) {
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
  o.settings.GasETH = cfg.PaperGasETH;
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
