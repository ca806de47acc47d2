#include "internal/backtest/settings/sweep_axis.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "internal/backtest/settings/settings.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/number.h"

namespace morva::backtest {
namespace {

// Decimal places of a number as written ("0.25" has 2, "3" and "1e-3" none that count: a value
// in exponent form keeps its shortest exact text instead).
int writtenDecimals(std::string_view text) {
  if (text.find_first_of("eE") != std::string_view::npos) return -1;
  size_t dot = text.find('.');
  return dot == std::string_view::npos ? 0 : static_cast<int>(text.size() - dot - 1);
}

// FROM + i*STEP in binary is rarely the decimal the user wrote (0.1 + 2*0.1 is
// 0.30000000000000004): a value is written with the decimals of its bounds and step, trailing
// zeros dropped, so labels, rows and the settings a run is given read as typed.
std::string decimalText(double v, int decimals) {
  if (decimals < 0 || decimals > 15) return json::FormatNumber(v);
  std::string text = Sprintf("%.*f", decimals, v);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  if (text == "-0") text = "0";
  return text;
}

// The comma-separated parts of `list`.
std::vector<std::string_view> commaParts(std::string_view list) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = list.find(',');
    out.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

// "KEY=VALUE,VALUE...": the values of `key` named, in the order of its choices.
Result<SweepAxis> parseChoices(std::string_view text, const SettingKey& key,
                               std::string_view values) {
  const std::vector<std::string_view> choices = commaParts(key.choices);
  std::string choiceList;
  for (std::string_view c : choices) choiceList += (choiceList.empty() ? "" : ", ") + std::string(c);
  auto bad = [&](std::string_view why) { return Fail(Errorf("bad --sweep %s: %s", text, why)); };
  std::vector<bool> named(choices.size(), false);
  for (std::string_view v : commaParts(values)) {
    auto at = std::find(choices.begin(), choices.end(), v);
    if (at == choices.end()) {
      return bad(Sprintf("want %s=VALUE,VALUE... with values of %s", key.name, choiceList));
    }
    if (named[at - choices.begin()]) return bad(Sprintf("%s is named twice", v));
    named[at - choices.begin()] = true;
  }
  SweepAxis axis;
  axis.key = std::string(key.name);
  for (size_t i = 0; i < choices.size(); ++i) {
    if (named[i]) axis.values.emplace_back(choices[i]);
  }
  return axis;
}

}  // namespace

Result<SweepAxis> ParseSweepAxis(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("bad --sweep %s: %s", text, why)); };
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return bad("want KEY=FROM:TO:STEP");
  SweepAxis axis;
  axis.key = std::string(text.substr(0, eq));
  const SettingKey* key = FindSetting(axis.key);
  if (key == nullptr || !key->sweepable) {
    return bad(Sprintf("%s is not a setting a sweep can vary (one of %s)", axis.key,
                       SweepableKeys()));
  }
  if (!key->choices.empty()) return parseChoices(text, *key, text.substr(eq + 1));
  std::string_view range = text.substr(eq + 1);
  std::optional<double> parts[3];
  int decimals = 0;  // the most any of the three is written with; -1 when one has an exponent
  for (int i = 0; i < 3; ++i) {
    size_t colon = i < 2 ? range.find(':') : range.size();
    if (colon == std::string_view::npos) return bad("want KEY=FROM:TO:STEP");
    int written = writtenDecimals(range.substr(0, colon));
    decimals = written < 0 || decimals < 0 ? -1 : std::max(decimals, written);
    parts[i] = ParseNumber(range.substr(0, colon));
    if (!parts[i]) return bad("FROM, TO and STEP must be numbers");
    range = i < 2 ? range.substr(colon + 1) : std::string_view();
  }
  double from = *parts[0], to = *parts[1], step = *parts[2];
  if (!(step > 0)) return bad("STEP must be positive");
  if (to < from) return bad("TO must not be below FROM");
  for (double bound : {from, to}) {
    if (auto why = OutOfRange(*key, bound)) return bad(*why);
  }
  bool integer = key->kind == SettingKind::kInteger;
  if (integer && (from != std::floor(from) || step != std::floor(step))) {
    return bad(Sprintf("%s takes integers", axis.key));
  }
  // Each value is FROM + i*STEP rather than a running sum, so rounding does not accumulate; the
  // tolerance keeps TO itself when it is a whole number of steps away.
  double count = std::floor((to - from) / step + 1e-9) + 1;
  if (count > static_cast<double>(kMaxCombinations)) {
    return bad(Sprintf("more than %d values", kMaxCombinations));
  }
  for (int64_t i = 0; i < static_cast<int64_t>(count); ++i) {
    // TO is inside the key's range; rounding may step just past it, never past the range.
    double v = std::min(from + static_cast<double>(i) * step, key->max);
    axis.values.push_back(integer ? std::to_string(static_cast<int64_t>(std::llround(v)))
                                  : decimalText(v, decimals));
  }
  return axis;
}

}  // namespace morva::backtest
