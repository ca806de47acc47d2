/*
 * Covers the accepted dialect in one text, compared entry by entry and in order, and two inputs
 * that must fail.
 */
#include "internal/platform/dotenv.h"

#include <gtest/gtest.h>

namespace morva::dotenv {
namespace {

TEST(DotenvTest, ParsesTheCommonDialect) {
  auto entries = Parse(
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "export EXPORTED=yes\n"
      "SPACED = padded  # trailing comment\n"
      "SINGLE='raw \\n $x # kept'\n"
      "DOUBLE=\"line\\nbreak \\\"q\\\"\"\n"
      "EMPTY=\n"
      "URL=postgres://u:p@h:5432/db?sslmode=disable\n");
  ASSERT_TRUE(entries) << entries.error().message();
  Entries want = {{"PLAIN", "value"},
                  {"EXPORTED", "yes"},
                  {"SPACED", "padded"},
                  {"SINGLE", "raw \\n $x # kept"},
                  {"DOUBLE", "line\nbreak \"q\""},
                  {"EMPTY", ""},
                  {"URL", "postgres://u:p@h:5432/db?sslmode=disable"}};
  EXPECT_EQ(*entries, want);
}

TEST(DotenvTest, MalformedFileIsAnError) {
  // The first input has no separator, the second no closing quote.
  EXPECT_FALSE(Parse("JUSTAWORD\n").has_value());
  EXPECT_FALSE(Parse("A=\"unterminated\n").has_value());
}

}  // namespace
}  // namespace morva::dotenv
