#include "cmd/backtest/settings.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "internal/engine/engine.h"

namespace morva::backtest {
namespace {

constexpr SettingKey kKeys[] = {
    {"GRID_LEVELS", SettingKind::kInteger, true},
    {"GRID_SPACING_PERCENT", SettingKind::kReal, true},
    {"AMOUNT_PER_GRID", SettingKind::kReal, true},
    {"PAPER_INITIAL_ETH", SettingKind::kReal, true},
    {"PAPER_INITIAL_USDC", SettingKind::kReal, true},
    {"PAPER_SLIPPAGE_PERCENT", SettingKind::kReal, true},
    {"POST_TRADE_COOLDOWN_SECONDS", SettingKind::kInteger, true},
    {"SR_LOOKBACK_DAYS", SettingKind::kInteger, true},
    // The spacing of a simulated series.
    {"PRICE_CHECK_INTERVAL_SECONDS", SettingKind::kInteger, false},
    {"PAPER_TRADING_ENABLED", SettingKind::kBool, false},
    {"DB_HOST", SettingKind::kText, false},
    {"DB_PORT", SettingKind::kInteger, false},
    {"DB_NAME", SettingKind::kText, false},
    {"DB_USER", SettingKind::kText, false},
    {"DB_PASSWORD", SettingKind::kText, false},
    {"DB_SSLMODE", SettingKind::kText, false},
};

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

Result<std::pair<std::string, std::string>> ParseOverride(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return Fail(Errorf("bad --set %s: want KEY=VALUE", text));
  }
  std::string key(text.substr(0, eq));
  std::string value(text.substr(eq + 1));
  const SettingKey* k = FindSetting(key);
  if (k == nullptr) return Fail(Errorf("bad --set %s: %s is not a setting the backtest reads", text, key));
  bool ok = true;
  const char* want = "";
  switch (k->kind) {
    case SettingKind::kInteger:
      ok = isInteger(value);
      want = "an integer";
      break;
    case SettingKind::kReal:
      ok = isReal(value);
      want = "a decimal number";
      break;
    case SettingKind::kBool:
      ok = isBool(value);
      want = "true or false";
      break;
    case SettingKind::kText:
      break;
  }
  if (!ok) return Fail(Errorf("bad --set %s: %s must be %s", text, key, want));
  return std::pair{std::move(key), std::move(value)};
}

Result<config::Config> LoadSettings(const Overrides& overrides) {
  // The service reads its settings from the environment only; the overrides stand in the
  // environment while it reads them and the earlier values come back afterwards.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [key, value] : overrides) {
    const char* old = std::getenv(key.c_str());
    saved.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  auto cfg = config::Load();
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  return cfg;
}

uint64_t SlippageSeed(uint64_t seed) {
  // Another stream than the walk's, so slippage and price steps do not draw the same bits.
  return seed ^ 0xd1b54a32d192ed03ULL;
}

Result<ReplayOptions> ReplayOptionsFrom(const config::Config& cfg, SrMode sr, uint64_t seed) {
  if (!cfg.PaperTradingEnabled) {
    return Fail("the backtest trades on paper only: PAPER_TRADING_ENABLED must be true");
  }
  ReplayOptions o;
  o.settings = engine::SettingsFromConfig(cfg);
  o.initialETH = cfg.PaperInitialETH;
  o.initialUSDC = cfg.PaperInitialUSDC;
  if (o.initialETH < 0 || o.initialUSDC < 0) {
    return Fail("PAPER_INITIAL_ETH and PAPER_INITIAL_USDC must not be negative");
  }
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
