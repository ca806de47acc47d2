/*
 * Rewrites %v in a single left-to-right pass, copying other text unchanged.
 */
#include "internal/platform/format.h"

namespace morva::detail {

std::string TranslateVerbs(std::string_view format) {
  std::string out;
  out.reserve(format.size());
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    out += c;
    if (c != '%' || i + 1 >= format.size()) continue;
    char next = format[i + 1];
    if (next == '%') {
      out += next;
      // Steps over the second percent sign, so "%%v" keeps its literal v.
      ++i;
    } else if (next == 'v') {
      out += 's';
      ++i;
    }
  }
  return out;
}

}  // namespace morva::detail
