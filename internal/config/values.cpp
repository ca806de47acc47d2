#include "internal/config/values.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/text.h"

namespace morva::config {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isDecimalReal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<int64_t> ParseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate towards the negative side: its range is one larger, so INT64_MIN parses too.
  int64_t acc = 0;
  constexpr int64_t kMin = INT64_MIN;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    int digit = c - '0';
    if (acc < (kMin + digit) / 10) return std::nullopt;
    acc = acc * 10 - digit;
  }
  if (negative) return acc;
  if (acc == kMin) return std::nullopt;
  return -acc;
}

std::optional<double> ParseReal(std::string_view s) {
  if (!isDecimalReal(s)) return std::nullopt;
  // The process never changes its locale, so strtod reads "." as the decimal point.
  const std::string text(s);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

std::optional<bool> ParseBool(std::string_view s) {
  const std::string lower = ToLower(s);
  if (lower == "true" || lower == "1" || lower == "yes") return true;
  if (lower == "false" || lower == "0" || lower == "no") return false;
  return std::nullopt;
}

std::optional<std::string> OutOfRange(std::string_view key, double min, double max, double value) {
  if (value >= min && value <= max) return std::nullopt;
  const std::string low = json::FormatNumber(min), high = json::FormatNumber(max);
  if (min == -kUnbounded) return morva::Sprintf("%s must be at most %s", key, high);
  if (max == kUnbounded) return morva::Sprintf("%s must be at least %s", key, low);
  return morva::Sprintf("%s must be between %s and %s", key, low, high);
}

}  // namespace morva::config
