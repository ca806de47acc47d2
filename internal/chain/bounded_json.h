// JSON from outside the process (a node's answers, keystore files), parsed only after its
// nesting has been measured: a text nested deeper than the caller allows is refused before a
// parser allocates anything for it.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace morva::chain {

// The deepest nesting of arrays and objects in `text` (strings skipped); stops counting at
// `limit` + 1.
size_t JsonDepth(std::string_view text, size_t limit);

// One whole JSON value nested at most `max_depth` deep.
Result<json::Value> ParseBoundedJson(std::string_view text, size_t max_depth);

}  // namespace morva::chain
