// printf-style formatting for log lines and error texts. Accepts %v (a value's plain text,
// written as %s) besides the usual verbs, and never throws: a format that does not fit its
// arguments yields the format text with a marker, so a bad log line cannot end the process.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <fmt/printf.h>

namespace morva {

namespace detail {
// Rewrites %v to %s (leaving %% alone).
std::string TranslateVerbs(std::string_view format);
}  // namespace detail

template <typename... Args>
std::string Sprintf(const char* format, const Args&... args) {
  std::string translated = detail::TranslateVerbs(format);
  try {
    return fmt::sprintf(translated, args...);
  } catch (const std::exception& e) {
    return translated + " [format error: " + e.what() + "]";
  }
}

}  // namespace morva
