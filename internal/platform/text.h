// Small ASCII text helpers shared by the modules that read protocol text (HTTP headers, libpq
// messages, flag values). They never look at the locale: protocol text is ASCII.
#pragma once

#include <string>
#include <string_view>

namespace morva {

// `text` without leading and trailing blanks, tabs, carriage returns and line feeds.
std::string_view Trim(std::string_view text);

// True when `a` and `b` are equal after ASCII lower-casing ("Content-Length" == "content-length").
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// `text` with its ASCII capitals lower-cased.
std::string ToLower(std::string_view text);

}  // namespace morva
