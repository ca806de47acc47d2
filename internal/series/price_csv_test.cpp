#include "internal/series/price_csv.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morva::series {
namespace {

using ::testing::HasSubstr;

TEST(ParsePriceCsv, AcceptsTheUsualTimestampFormsAndAnOptionalHeader) {
  struct Case {
    const char* text;
    std::vector<int64_t> at_ms;  // Unix milliseconds
  };
  const Case cases[] = {
      {"timestamp,price\n1700000000,2000\n1700000060.5,2010.5\n",
       {1'700'000'000'000, 1'700'000'060'500}},
      {"1700000000000,2000\r\n\r\n# comment\n1700000060000,2001\r\n",
       {1'700'000'000'000, 1'700'000'060'000}},
      {"time, price\n2024-01-15T14:00:00Z,2000\n2024-01-15T15:00:00+01:00,2000\n2024-01-16,3\n",
       {1'705'327'200'000, 1'705'327'200'000, 1'705'363'200'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rows = ParsePriceCsv(c.text);
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<int64_t> got;
    for (const Tick& row : *rows) got.push_back(row.at / 1'000'000);
    EXPECT_EQ(got, c.at_ms);
  }
  EXPECT_EQ(ParsePriceCsv("1700000000,2000.25\n")->front().price, 2000.25);
}

TEST(ParsePriceCsv, NamesTheLineOfABadRow) {
  const char* kOutOfRange =
      "line 1: bad timestamp: out of range (1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z)";
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"timestamp,price\n", "no price rows"},
      {"", "no price rows"},
      {"1700000000,2000\n1700000060,abc\n", "line 2: price is not a positive number"},
      {"1700000000,0\n", "line 1: price is not a positive number"},
      {"1700000000,-3\n", "line 1: price is not a positive number"},
      {"1700000000,2000\nyesterday,2000\n", "line 2: bad timestamp"},
      {"1700000000,2000\n1700000060,2000,7\n", "line 2: want two fields"},
      // A first line of other than two fields is a header or the file's columns are unknown.
      {"1700000000,2000,7\n", "line 1: want a header naming the time column"},
      {"2000\n", "line 1: want a header naming the time column"},
      {"1700000060,2000\n1700000000,2000\n", "line 2: timestamp earlier than the row before"},
      {"a,b\nc,d\n", "line 2: bad timestamp"},  // only the first line may be a header
      // Times whose nanoseconds an int64 does not hold, in every form: an error, not a wrap.
      {"9223372036855,2000\n", kOutOfRange},
      {"99999999999,2000\n", kOutOfRange},  // seconds of the year 5138
      {"1e300,2000\n", kOutOfRange},
      {"9999-12-31T23:59:59Z,2000\n", "line 1: bad timestamp: parse time 9999-12-31T23:59:59Z: "
                                      "value out of range"},
      {"1600-01-01,2000\n", "line 1: bad timestamp: parse time 1600-01-01: value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rows = ParsePriceCsv(c.text);
    ASSERT_FALSE(rows);
    EXPECT_THAT(rows.error().message(), HasSubstr(c.error));
  }
  std::string longLine = "1700000000," + std::string(kMaxCsvLine, '1') + "\n";
  EXPECT_THAT(ParsePriceCsv(longLine).error().message(),
              HasSubstr("line 1: longer than 4096 bytes"));
  // The extremes that still fit.
  auto edges = ParsePriceCsv("1677-09-21T00:12:44Z,1\n9223372036854,1\n");
  ASSERT_TRUE(edges) << edges.error().message();
  EXPECT_EQ(edges->front().at, -9'223'372'036'000'000'000);
  EXPECT_EQ(edges->back().at, kMaxCsvMs * 1'000'000);
}

}  // namespace
}  // namespace morva::series
