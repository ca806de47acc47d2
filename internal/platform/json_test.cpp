/*
 * Checks the JSON helpers by exact text: what Encode and FormatNumber write, and what Parse,
 * ParseFirst and Compact accept or refuse. Nested builds bracket towers for the depth limit, which
 * binds parsing but not encoding.
 */
#include "internal/platform/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace morva::json {
namespace {

// The cases straddle the switch to exponent form: 1e20 is written out in full and 1e21 is not.
// 1e-7 also covers dropping the padding zero that std::to_chars writes in "1e-07".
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
  // The contrast to ParseFirst: Parse refuses a valid value with text after it.
  EXPECT_FALSE(Parse(R"({"a":1} x)").has_value());
  EXPECT_FALSE(ParseFirst("").has_value());
  EXPECT_FALSE(ParseFirst("{").has_value());
}

// Wraps `inside` in `depth` arrays: Nested(2, "1") is "[[1]]".
std::string Nested(int depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

TEST(JsonTest, NestingDeeperThanTheLimitIsRefused) {
  // The 64 is spelled out, so changing kMaxDepth means changing this text as well.
  const std::string refused = "JSON nested deeper than 64 levels";
  struct Case {
    const char* name;
    std::string text;
    bool parses;  // by Parse and ParseFirst alike
  } cases[] = {
      {"at the limit", Nested(kMaxDepth), true},
      {"objects and arrays at the limit", Nested(kMaxDepth - 1, R"({"a":1})"), true},
      {"one past it", Nested(kMaxDepth + 1), false},
      {"objects count too", Nested(kMaxDepth, R"({"a":1})"), false},
      {"100,000 deep", Nested(100'000), false},
      {"brackets inside a text do not count", Nested(1, '"' + Nested(100) + '"'), true},
      {"nor after an escaped quote", Nested(1, R"("\"[[[[" ,"\\")"), true},
      {"a quote after an escaped backslash ends the text", Nested(1, R"("\\",)" + Nested(100)),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto parse : {Parse, ParseFirst}) {
      auto v = parse(c.text);
      EXPECT_EQ(v.has_value(), c.parses);
      // The error is read only when there is one; a wrongly accepted text has already failed the
      // check above.
      if (!c.parses && !v) {
        EXPECT_EQ(v.error().message(), refused);
      }
    }
  }
  // ParseFirst reads only the first value, so what follows it is not held against it.
  EXPECT_TRUE(ParseFirst(R"({"a":1} )" + Nested(100)).has_value());
}

TEST(JsonTest, EncodeWritesAnyDepthWithoutRecursing) {
  // Built in place: copying such a value would itself recurse that deep.
  Value deep = Value::array();
  Value* inner = &deep;
  // Starts at 1 because `deep` is itself the first level, which gives 100,000 arrays in all. Each
  // step moves `inner` to the array just added.
  for (int i = 1; i < 100'000; ++i) inner = &inner->emplace_back(Value::array());
  inner->push_back(Value::object({{"k", Value::array({1, "<"})}, {"e", Value::object()}}));
  std::string want = std::string(100'000, '[') + R"({"k":[1,"\u003c"],"e":{}})" +
                     std::string(100'000, ']');
  EXPECT_EQ(Encode(deep), want);
}

TEST(JsonTest, CompactValidates) {
  EXPECT_EQ(*Compact(" [ {\"a\" : 1} ] "), R"([{"a":1}])");
  EXPECT_FALSE(Compact("not json").has_value());
}

}  // namespace
}  // namespace morva::json
