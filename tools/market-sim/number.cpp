/*
 * Turns text into numbers on an all-or-nothing basis: blanks are trimmed from both ends, then
 * std::from_chars has to consume every remaining character, so "12x" or an empty text gives
 * nullopt and not a partial value.
 */
#include "tools/market-sim/number.h"

#include <charconv>
#include <cmath>

namespace morva::marketsim {

std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::optional<double> ParseNumber(std::string_view text) {
  text = Trim(text);
  // from_chars takes no leading plus sign, so it is dropped here to let "+5" read as 5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan", hence the finiteness test; "1e999" already fails
  // through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<uint64_t> ParseUnsigned(std::string_view text) {
  text = Trim(text);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace morva::marketsim
