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

// Files as spreadsheets and exchanges write them: a byte-order mark, ';' or tabs between the
// fields; and what is refused with a reason rather than misread.
TEST(ParsePriceCsv, ReadsExchangeExportsAndSaysWhatItCannotRead) {
  struct Case {
    std::string text;
    std::vector<int64_t> at_ms;  // empty: refused
    const char* error = "";
  };
  const Case cases[] = {
      {"\xEF\xBB\xBFtimestamp,price\n1700000000,2000\n", {1'700'000'000'000}},
      {"\xEF\xBB\xBF" "1700000000,2000\n", {1'700'000'000'000}},
      {"# exported\ntime;close\n1700000000;2000\n1700000060;2001.5\n",
       {1'700'000'000'000, 1'700'000'060'000}},
      {"Date;Open;High;Low;Close\n2024-01-15;1;2;0.5;2000\n", {1'705'276'800'000}},
      {"timestamp\tprice\r\n1700000000\t2000\r\n", {1'700'000'000'000}},
      {"1700000000;2000,5\n", {}, "line 1: a comma in a file separated by ';': decimal commas"},
      {"1.73042e+12,2000\n", {}, "line 1: bad timestamp: a time in exponent form has lost its digits"},
      {"time,price\n1700000060,2000\n1700000000,1990\n", {},
       "line 3: timestamp earlier than the row before: the file runs newest first"},
      // A mark anywhere but at the start is not skipped.
      {"1700000000,2000\n\xEF\xBB\xBF" "1700000060,2000\n", {}, "line 2: bad timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rows = ParsePriceCsv(c.text);
    if (c.at_ms.empty()) {
      ASSERT_FALSE(rows);
      EXPECT_THAT(rows.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<int64_t> got;
    for (const Tick& row : *rows) got.push_back(row.at / 1'000'000);
    EXPECT_EQ(got, c.at_ms);
  }
  // Only a file that goes back in time from its first rows is taken for newest first.
  auto late = ParsePriceCsv("1,2000\n3,2000\n2,2000\n");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "line 3: timestamp earlier than the row before");
}

// Candles stamped at their open time: each close one candle later, the length the first two
// rows' spacing; a gap of whole candles is candles missing, anything else is refused.
TEST(ParsePriceCsv, PlacesACloseOneCandleAfterItsOpenTime) {
  struct Case {
    std::string text;
    std::vector<int64_t> at_ms;  // empty: refused
    const char* error = "";
  };
  const Case cases[] = {
      {"time,close\n2024-01-15 00:00:00,1\n2024-01-15 01:00:00,2\n2024-01-15 02:00:00,3\n",
       {1'705'280'400'000, 1'705'284'000'000, 1'705'287'600'000}},
      // Two candles missing after the first: its close is still an hour after its open.
      {"1700000000,1\n1700003600,2\n1700014400,3\n",
       {1'700'003'600'000, 1'700'007'200'000, 1'700'018'000'000}},
      {"time,price\n1700000000,1\n", {}, "one candle: its length cannot be told"},
      {"1700000000,1\n1700000000,2\n", {}, "line 2: two candles at one time"},
      {"1700000000,1\n1700000060,2\n1700000150,3\n", {},
       "line 3: candles 90000 ms apart here, 60000 ms at the start"},
      {"1700000000,1\n1700000060,2\n1700000060,3\n", {}, "line 3: candles 0 ms apart here"},
      // Newest first is told as such before any spacing.
      {"1700000060,1\n1700000000,2\n", {}, "line 2: timestamp earlier than the row before"},
      {"9223372036000,1\n9223372036800,2\n", {}, "the last candle's close: out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rows = ParsePriceCsv(c.text, CandleTime::kOpen);
    if (c.at_ms.empty()) {
      ASSERT_FALSE(rows);
      EXPECT_THAT(rows.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<int64_t> got;
    std::vector<double> prices;
    for (const Tick& row : *rows) {
      got.push_back(row.at / 1'000'000);
      prices.push_back(row.price);
    }
    EXPECT_EQ(got, c.at_ms);
    EXPECT_EQ(prices, (std::vector<double>{1, 2, 3}));
  }
  // The close convention keeps a single row, and the times as written.
  EXPECT_EQ(ParsePriceCsv("1700000000,1\n", CandleTime::kClose)->front().at,
            1'700'000'000'000'000'000);
  EXPECT_EQ(ParseCandleTime("open"), CandleTime::kOpen);
  EXPECT_EQ(ParseCandleTime("close"), CandleTime::kClose);
  EXPECT_THAT(ParseCandleTime("Open").error().message(), HasSubstr("want open or close"));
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
      {"300000000000000000000,2000\n", kOutOfRange},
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
