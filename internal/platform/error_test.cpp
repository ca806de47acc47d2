/*
 * Tests how errors gain context, keep their sentinels and leave a function through MORVA_TRY, then
 * how formats are matched to arguments. The tests build short chains and compare both text and
 * identity. The static_asserts evaluate FormatFits during compilation, so a regression there
 * breaks the build rather than a test run.
 */
#include "internal/platform/error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace morva {
namespace {

const Error kSentinel = Error::Sentinel("no rows in result set");

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Errorf("odd value %d", v));
  return v / 2;
}

Result<int> Quarter(int v) {
  // The macro names its temporary after __LINE__, so two uses in one scope must stay on separate
  // lines.
  MORVA_TRY(int h, Half(v));
  MORVA_TRY(int q, Half(h));
  return q;
}

TEST(ErrorTest, WrapPrefixesAndKeepsTheChain) {
  Error wrapped = Error::Wrap("bot init", Error::Wrap("load", kSentinel));
  EXPECT_EQ(wrapped.message(), "bot init: load: no rows in result set");
  EXPECT_TRUE(wrapped.Is(kSentinel));
  EXPECT_FALSE(Error("no rows in result set").Is(kSentinel)) << "same text is not the sentinel";
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "load: no rows in result set");
}

TEST(ErrorTest, MarkKeepsTheTextAndAddsTheKind) {
  const Error kind = Error::Sentinel("database unavailable");
  // Mark sits between two Wraps, so Is(kind) has to look past the outer one and Is(kSentinel) past
  // the mark too; the kind's own text stays out of the message.
  Error marked = Error::Wrap("query", Error::Mark(Error::Wrap("connect", kSentinel), kind));
  EXPECT_EQ(marked.message(), "query: connect: no rows in result set");
  EXPECT_TRUE(marked.Is(kind));
  EXPECT_TRUE(marked.Is(kSentinel));
  EXPECT_FALSE(Error::Wrap("x", kSentinel).Is(kind));
}

TEST(ErrorTest, TryPropagatesTheFirstError) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3, then Half(3) fails, so the second MORVA_TRY returns that error before q is
  // bound.
  EXPECT_EQ(Quarter(6).error().message(), "odd value 3");
}

}  // namespace
}  // namespace morva

namespace morva {
namespace {

TEST(FormatTest, AcceptsPercentVAndNeverThrows) {
  EXPECT_EQ(Sprintf("Failed: %v (%d%%)", std::string("boom"), 5), "Failed: boom (5%)");
  EXPECT_EQ(Sprintf("%v", true), "true");
  // Only a format made at run time can reach the formatter unfitting.
  EXPECT_NE(Sprintf(RuntimeFormat("%d"), std::string("x")).find("format error"), std::string::npos);
}

// What a literal format is checked for at compile time (FormatString refuses what fails here).
static_assert(detail::FormatFits<int, double, std::string>("%d %.2f %s"));
static_assert(detail::FormatFits<int64_t, size_t, const char*, bool>("%lld %zu %-8s %v"));
// The width star takes the int, then the precision star meets the double and fails; the second int
// below makes it fit.
static_assert(detail::FormatFits<int, double>("%*.*f") == false);
static_assert(detail::FormatFits<int, int, double>("%*.*f"));
static_assert(detail::FormatFits<>("100%% done"));
// char[4] decays to a char pointer, which counts as text.
static_assert(detail::FormatFits<char[4], unsigned>("%s %08x"));
static_assert(!detail::FormatFits<std::string>("%d"), "a string for an integer");
static_assert(!detail::FormatFits<int>("%.2f"), "an integer for a float");
static_assert(!detail::FormatFits<double>("%d"), "a float for an integer");
static_assert(!detail::FormatFits<int>("%d %d"), "too few arguments");
static_assert(!detail::FormatFits<int, int>("%d"), "too many arguments");
static_assert(!detail::FormatFits<int>("%y"), "an unknown conversion");
static_assert(!detail::FormatFits<int>("%"), "a lone percent sign");

}  // namespace
}  // namespace morva
