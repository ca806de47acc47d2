#include "internal/platform/error.h"

#include <gtest/gtest.h>

namespace morva {
namespace {

const Error kSentinel = Error::Sentinel("no rows in result set");

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Errorf("odd value %d", v));
  return v / 2;
}

Result<int> Quarter(int v) {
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

TEST(ErrorTest, TryPropagatesTheFirstError) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().message(), "odd value 3");
}

}  // namespace
}  // namespace morva

namespace morva {
namespace {

TEST(FormatTest, AcceptsPercentVAndNeverThrows) {
  EXPECT_EQ(Sprintf("Failed: %v (%d%%)", std::string("boom"), 5), "Failed: boom (5%)");
  EXPECT_EQ(Sprintf("%v", true), "true");
  EXPECT_NE(Sprintf("%d", std::string("x")).find("format error"), std::string::npos);
}

}  // namespace
}  // namespace morva
