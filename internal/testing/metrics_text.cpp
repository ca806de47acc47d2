/*
 * Finds a sample by its exact series text and parses the number that follows.
 */
#include "internal/testing/metrics_text.h"

#include <cstdlib>

namespace morva::testing {

std::optional<double> MetricSample(std::string_view text, std::string_view series) {
  // The added space keeps "a_total" from matching "a_total_x 5", and the line-start check below
  // rejects matches inside longer names or comment lines.
  const std::string key = std::string(series) + " ";
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    size_t from = at + key.size();
    size_t end = text.find('\n', from);
    std::string value(text.substr(from, end == std::string_view::npos ? end : end - from));
    char* stop = nullptr;
    double v = std::strtod(value.c_str(), &stop);
    if (stop == value.c_str()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

}  // namespace morva::testing
