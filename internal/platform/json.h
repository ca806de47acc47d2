// JSON reading and writing on nlohmann::ordered_json (members keep their insertion order).
// Encode writes compact text the way the service's peers and front end expect: shortest
// round-trip numbers without a trailing ".0", <, > and & escaped, invalid UTF-8 replaced (never a
// throw). Parsing never throws either: failures come back as errors.
//
// nlohmann copies and compares values recursively, so a value nested deep enough overflows the
// stack wherever it is copied. Parsing therefore refuses text nested deeper than kMaxDepth, and
// Encode walks a value without recursion: whatever the service holds is at most that deep.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/platform/error.h"

namespace morva::json {

using Value = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that Parse and ParseFirst accept. Nothing the service
// reads comes near it (a price answer is two levels deep, a results answer four).
inline constexpr int kMaxDepth = 64;

struct EncodeOptions {
  // Escape <, >, & (and U+2028/U+2029) as \u003c... so answers are safe to embed in HTML.
  bool escape_html = true;
};

// Compact JSON text. NaN and infinities, which JSON cannot hold, are written as null.
std::string Encode(const Value& value, EncodeOptions options = {});
// One number as Encode writes it: 1000 for 1000.0, 0.1, 1e+21, 1e-7.
std::string FormatNumber(double value);
// FormatNumber appended to `out`, for writers that build JSON text themselves.
void AppendNumber(std::string& out, double value);

// The whole text must be one JSON value (surrounding whitespace allowed) nested at most kMaxDepth
// levels deep.
Result<Value> Parse(std::string_view text);
// Reads the first JSON value of the text and ignores whatever follows it.
Result<Value> ParseFirst(std::string_view text);
// Validates a JSON document and returns it compacted; the error says why it is not JSON.
Result<std::string> Compact(std::string_view text);

// Member access that never throws: nullptr when `object` is not an object or lacks `key`.
const Value* Find(const Value& object, std::string_view key);

}  // namespace morva::json
