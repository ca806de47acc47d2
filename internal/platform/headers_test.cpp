/*
 * Checks that lookup ignores case and returns the first of two same-named fields, while iteration
 * still yields both as added.
 */
#include "internal/platform/headers.h"

#include <gtest/gtest.h>

namespace morva {
namespace {

TEST(HeadersTest, NamesMatchInAnyCaseAndTheFirstOfTwoAnswers) {
  Headers h{{"Content-Type", "application/json"}, {"X-Twice", "first"}};
  h.Add("x-twice", "second");
  EXPECT_EQ(h.Get("content-type"), "application/json");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(h.Get("X-TWICE"), "first");
  // One letter short: a prefix of a stored name must not match.
  EXPECT_EQ(h.Get("Content-Typ"), std::nullopt);
  EXPECT_FALSE(h.Has("Content-Length"));

  // Order and spelling stay as sent.
  std::vector<Headers::Field> fields(h.begin(), h.end());
  // ASSERT, since fields[2] below needs three elements.
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[2], (Headers::Field{"x-twice", "second"}));
  h.Clear();
  EXPECT_TRUE(h.empty());
}

}  // namespace
}  // namespace morva
