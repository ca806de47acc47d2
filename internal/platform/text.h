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

// `text` made safe to print inside one log line: a line feed becomes the two characters \n, a
// carriage return \r, every other C0 control, DEL and byte that is not part of valid UTF-8
// becomes \xNN, and the Unicode line breaks and C1 controls (U+0085, U+2028, ...) become \uNNNN.
// Tabs and printable UTF-8 stay as they are. For text that came from outside (request paths,
// upstream answers, database messages), so that it can never start a line of its own.
std::string EscapeControl(std::string_view text);

}  // namespace morva
