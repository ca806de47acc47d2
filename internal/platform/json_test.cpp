/*
 * Pins down the exact text that Encode and FormatNumber produce and how strict each parsing
 * function is. The expected strings are compared byte for byte, so a change in number format,
 * member order or escaping fails here.
 */
#include "internal/platform/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace morva::json {
namespace {

// 1e20 and 1e21 sit on either side of the switch to exponent form, and 1e-7 covers the dropped
// zero in the exponent.
TEST(JsonTest, NumbersAsTheFrontEndExpects) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1000.0, "1000"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {0, "0"},
               {1e21, "1e+21"},  {1e-7, "1e-7"}, {1e20, "100000000000000000000"},
               {826.4462809917355, "826.4462809917355"}, {NAN, "null"}, {INFINITY, "null"}};
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.v), c.text);
}

TEST(JsonTest, EncodeKeepsOrderEscapesHtmlAndReplacesBadUtf8) {
  Value v;
  v["z"] = "<a href='x'>&</a>";
  v["a"] = std::string("bad \xff byte\n");
  v["n"] = nullptr;
  v["list"] = Value::array({1, 2.5, true});
  EXPECT_EQ(Encode(v),
            R"({"z":"\u003ca href='x'\u003e\u0026\u003c/a\u003e","a":"bad \ufffd byte\n","n":null,"list":[1,2.5,true]})");
  EXPECT_EQ(Encode(Value("<"), {.escape_html = false}), R"("<")");
}

TEST(JsonTest, ParseFirstIgnoresTrailingText) {
  auto v = ParseFirst(R"({"ethereum":{"usd":2000.5}} trailing garbage)");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["ethereum"]["usd"].get<double>(), 2000.5);
  EXPECT_FALSE(Parse(R"({"a":1} x)").has_value());
  // Ignoring trailing text does not excuse a missing or unfinished first value.
  EXPECT_FALSE(ParseFirst("").has_value());
  EXPECT_FALSE(ParseFirst("{").has_value());
}

TEST(JsonTest, CompactValidates) {
  EXPECT_EQ(*Compact(" [ {\"a\" : 1} ] "), R"([{"a":1}])");
  EXPECT_FALSE(Compact("not json").has_value());
}

}  // namespace
}  // namespace morva::json
