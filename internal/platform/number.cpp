/*
 * Both parsers trim the text, run std::from_chars and accept the result only if it used up every
 * remaining character.
 */
#include "internal/platform/number.h"

#include <charconv>
#include <cmath>

#include "internal/platform/text.h"

namespace morva {

std::optional<double> ParseNumber(std::string_view text) {
  text = Trim(text);
  // std::from_chars accepts no leading plus, so "+2.5" is read as "2.5".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // std::from_chars also reads "inf" and "nan", hence the finiteness test.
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

}  // namespace morva
