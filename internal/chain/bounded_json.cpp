/*
 * Measures the nesting of a JSON text in one pass without allocating, and parses it only when the
 * depth is within the caller's limit; the scan does not validate, leaving malformed text to
 * json::Parse.
 */
#include "internal/chain/bounded_json.h"

namespace morva::chain {

size_t JsonDepth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // Skips the character after a backslash, so an escaped quote does not end the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned depth.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

Result<json::Value> ParseBoundedJson(std::string_view text, size_t max_depth) {
  if (JsonDepth(text, max_depth) > max_depth)
    return Fail(Errorf("JSON nested more than %d deep", static_cast<int>(max_depth)));
  return json::Parse(text);
}

}  // namespace morva::chain
