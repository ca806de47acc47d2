// Small ASCII text helpers shared by the modules that read protocol text (HTTP headers, libpq
// messages, flag values). They never look at the locale: protocol text is ASCII.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morva {

// `text` without leading and trailing blanks, tabs, carriage returns and line feeds.
std::string_view Trim(std::string_view text);

// True when `a` and `b` are equal after ASCII lower-casing ("Content-Length" == "content-length").
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// `text` with its ASCII capitals lower-cased.
std::string ToLower(std::string_view text);

// The value of one hex digit of either case (0 to 15), or -1 for any other character.
int HexValue(char c);

// `text` made safe to print inside one log line: a line feed becomes the two characters \n, a
// carriage return \r, every other C0 control, DEL and byte that is not part of valid UTF-8
// becomes \xNN, and the Unicode line breaks and C1 controls (U+0085, U+2028, ...) become \uNNNN.
// Tabs and printable UTF-8 stay as they are. For text that came from outside (request paths,
// upstream answers, database messages), so that it can never start a line of its own.
std::string EscapeControl(std::string_view text);

// The most of one outside text that a log line (or an error that may be logged) quotes, in
// bytes before escaping.
inline constexpr size_t kQuoteLimit = 512;

// `text` escaped as EscapeControl does and, when it is longer than `limit` bytes, cut there
// (never inside a UTF-8 sequence) with its whole length said: "2024-01-1... (1048576 bytes)".
// For every outside text that goes into a log line: a client or an upstream that sends a
// megabyte must not make a line of two.
std::string ForLog(std::string_view text, size_t limit = kQuoteLimit);

}  // namespace morva
