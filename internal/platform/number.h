// Strict text-to-number helpers for flags and files: the whole text must be the number, so
// "12abc" or "" is an error rather than a silent 12 or 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morva {

// A finite decimal number (blanks around it allowed).
std::optional<double> ParseNumber(std::string_view text);
// A decimal integer without sign (blanks around it allowed).
std::optional<uint64_t> ParseUnsigned(std::string_view text);

}  // namespace morva
