/*
 * Pins down how outside text is made fit for a log line, with tables of inputs and the exact
 * output expected. The first table covers the escaping, the second the cut at a byte limit, which
 * comes before the escaping.
 */
#include "internal/platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace morva {
namespace {

TEST(EscapeControlTest, OnlyWhatCouldBreakOrForgeALineChanges) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, so the row with a NUL can state its length, 8, and
    // keep the bytes after it.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "Error fetching prices for 2024-01-15", "Error fetching prices for 2024-01-15"},
      {"forged line", "x\n[PAPER] BUY executed", "x\\n[PAPER] BUY executed"},
      {"carriage return", "a\r\nb", "a\\r\\nb"},
      {"tab kept", "a\tb", "a\tb"},
      {"NUL, escape and DEL", std::string("a\0b\x1b[2J\x7f", 8), "a\\x00b\\x1b[2J\\x7f"},
      {"backslashes kept", R"(C:\n "quoted")", R"(C:\n "quoted")"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\x88", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\x88"},
      {"next line U+0085", "a\xc2\x85" "b", "a\\u0085b"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
      {"lone continuation byte", "a\x85" "b", "a\\x85b"},
      {"8-bit CSI", "\x9b" "31m", "\\x9b31m"},
      {"truncated sequence at the end", "a\xe2\x80", "a\\xe2\\x80"},
      {"truncated sequence before ASCII", "\xe2\nb", "\\xe2\\nb"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong line feed", "\xe0\x80\x8a", "\\xe0\\x80\\x8a"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeControl(c.in), c.out);
  }
}

TEST(ForLogTest, LongTextIsCutWithItsLengthSaid) {
  struct Case {
    const char* name;
    std::string in;
    // Counted in bytes before escaping: with limit 4, "a\nb\ncdef" keeps four bytes that print as
    // six characters. With limit 3, the cut after "ab" and one byte of the dash moves back to 2.
    // Stray continuation bytes have no lead byte to go back to, so their cut stays at 4.
    size_t limit;
    std::string out;
  } cases[] = {
      {"at the limit", "2024-01-15", 10, "2024-01-15"},
      {"one past", "2024-01-15x", 10, "2024-01-15... (11 bytes)"},
      {"escaped, then cut", "a\nb\ncdef", 4, "a\\nb\\n... (8 bytes)"},
      {"never inside a sequence", "ab\xe2\x80\x94" "cd", 3, "ab... (7 bytes)"},
      {"stray continuation bytes", std::string(8, '\x85'), 4, "\\x85\\x85\\x85\\x85... (8 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ForLog(c.in, c.limit), c.out);
  }
  // A megabyte from a client stays a short line.
  EXPECT_LT(ForLog(std::string(1 << 20, '\n')).size(), 4 * kQuoteLimit);
}

}  // namespace
}  // namespace morva
