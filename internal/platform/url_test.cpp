/*
 * Tests the percent encoder and decoder by literal pairs and a round trip, and also the trimming,
 * comparing and lower-casing helpers from text.h.
 */
#include "internal/platform/url.h"

#include <gtest/gtest.h>

#include "internal/platform/text.h"

namespace morva {
namespace {

TEST(PercentEncodeTest, EscapesAllButLettersDigitsAndTheKeptCharacters) {
  EXPECT_EQ(PercentEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(PercentEncode("p@ss:w/rd?x#y%z&a=b +"), "p%40ss%3Aw%2Frd%3Fx%23y%25z%26a%3Db%20%2B");
  EXPECT_EQ(PercentEncode("na\xC3\xAFve"), "na%C3%AFve") << "bytes above 0x7F, upper-case hex";
  // The explicit length keeps the NUL, at which a plain literal would end.
  EXPECT_EQ(PercentEncode(std::string_view("\0\x7F", 2)), "%00%7F");
  EXPECT_EQ(PercentEncode("a.b", "-_~"), "a%2Eb") << "a narrower set escapes the dot too";
}

TEST(PercentDecodeTest, StrictAndLenientForms) {
  // `want` is nullopt where strict decoding must fail the whole text. The "100%" input appears
  // twice to show that keep_malformed alone turns the failure into a kept '%'.
  struct Case {
    const char* in;
    PercentDecodeOptions options;
    std::optional<std::string> want;
  } cases[] = {
      {"a%2Fb%2fc", {}, "a/b/c"},
      {"a+b", {}, "a+b"},
      {"a+b%2B", {.plus_is_space = true}, "a b+"},
      {"%C3%A9", {}, "\xC3\xA9"},
      {"", {}, ""},
      {"%", {}, std::nullopt},
      {"%4", {}, std::nullopt},
      {"%zz", {}, std::nullopt},
      {"%-1", {}, std::nullopt},
      {"100%", {}, std::nullopt},
      {"100%", {.keep_malformed = true}, "100%"},
      {"%zz%41+", {.plus_is_space = true, .keep_malformed = true}, "%zzA "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in, c.options), c.want);
  }
}

TEST(PercentDecodeTest, UndoesEncode) {
  // Holds both '%' and '+'. Encoding turns them into %25 and %2B, so decoding cannot mistake them
  // for an escape or a blank.
  const std::string text = "us@er:name/db?odd#chars %+\xC3\xA9";
  EXPECT_EQ(PercentDecode(PercentEncode(text)), text);
}

TEST(TextTest, TrimCompareLower) {
  EXPECT_EQ(Trim(" \t value  x \r\n"), "value  x");
  EXPECT_EQ(Trim(" \r\n\t"), "");
  EXPECT_EQ(Trim(""), "");
  EXPECT_TRUE(EqualsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualsIgnoreCase("chunked", "chunked "));
  EXPECT_FALSE(EqualsIgnoreCase("a", "b"));
  // The two bytes after the blank are a capital É in UTF-8; they stay, as only A to Z are lowered.
  EXPECT_EQ(ToLower("Transfer-Encoding: CHUNKED \xC3\x89"), "transfer-encoding: chunked \xC3\x89");
}

}  // namespace
}  // namespace morva
