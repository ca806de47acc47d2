// The spellings a setting's value may take, shared by every reader of settings so that the
// service and the backtest accept and refuse the same texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morva::config {

// An optional sign and decimal digits, nothing around them, within 64 bits.
std::optional<int64_t> ParseInteger(std::string_view text);
// An optional sign, decimal digits with an optional fraction and an optional exponent. Refusing
// inf, nan, hex and surrounding space keeps an odd value from silently becoming a strange
// setting. Overflow is refused; a value too small to represent rounds towards zero and is kept.
std::optional<double> ParseReal(std::string_view text);
// true, 1 or yes; false, 0 or no; in any mix of capitals. Any other word is neither.
std::optional<bool> ParseBool(std::string_view text);

// A bound that leaves a side of a range open.
inline constexpr double kUnbounded = 1e300;

// Why `value` lies outside [min, max] ("GRID_LEVELS must be at most 1000"); none when inside.
std::optional<std::string> OutOfRange(std::string_view key, double min, double max, double value);

}  // namespace morva::config
