/*
 * Checks the CSV price source through real temporary files: which time forms, columns and line
 * lengths it reads, and the exact wording of what it refuses. The tests write a file, open it, and
 * drain it with readAll, whose batch size decides where one Read stops and the next goes on. Times
 * are compared in nanoseconds against kT0, which is 2024-05-10T17:00:00Z, or 1715360400 in
 * seconds. Error texts are mostly matched from their start, the file's path included.
 */
#include "internal/series/csv_source.h"

#include <optional>

#include <gtest/gtest.h>

#include "internal/series/test_support.h"

namespace morva::series {
namespace {

// Drains the source until a Read returns zero. `batch` must be above zero, since an empty buffer
// also reads as zero and would look like the end. The first error is returned alone, and the ticks
// gathered before it are dropped.
Result<std::vector<Tick>> readAll(PriceSource& src, size_t batch) {
  std::vector<Tick> all, buf(batch);
  for (;;) {
    MORVA_TRY(size_t n, src.Read(buf));
    if (n == 0) return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(n));
  }
}

Result<std::vector<Tick>> readFile(const TempFile& f, std::optional<CsvColumns> columns) {
  MORVA_TRY(auto src, CsvSource::Open(f.path(), std::move(columns)));
  return readAll(*src, 16);
}

// The four rows give one instant per form: RFC 3339 in UTC, Unix seconds, Unix milliseconds, and
// an offset with a fraction, where 19:03:00.250+02:00 is 17:03:00.250 UTC. Blank lines, a CRLF
// ending and a last row without a line end lie between them. With batches of two, the third Read
// must return zero and not the error for a file without rows.
TEST(CsvSource, ReadsEveryTimestampFormInBatches) {
  TempFile f(
      "timestamp,price\n"
      "\n"
      "2024-05-10T17:00:00Z,2000\r\n"
      "1715360460,2001.5\n"
      "  \n"
      "1715360520000,2002\n"
      "2024-05-10T19:03:00.250+02:00,2003");  // no line end at the end
  auto src = CsvSource::Open(f.path());
  ASSERT_TRUE(src) << src.error().message();
  auto ticks = readAll(**src, 2);
  ASSERT_TRUE(ticks) << ticks.error().message();
  ASSERT_EQ(ticks->size(), 4u);
  const double prices[] = {2000, 2001.5, 2002, 2003};
  const int64_t at[] = {kT0, kT0 + 60 * kSec, kT0 + 120 * kSec, kT0 + 180 * kSec + kSec / 4};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*ticks)[i].price, prices[i]) << i;
    EXPECT_EQ((*ticks)[i].at, at[i]) << i;
  }
}

TEST(CsvSource, StreamsAFileLargerThanItsReadAhead) {
  std::string text;
  const int rows = 120'000;  // about 2.4 MB, more than one read-ahead chunk
  // Each row is 20 bytes: ten digits, nine characters of comma and price, and the line feed. A row
  // lost or split at a chunk boundary would show in the count or as a parse error.
  for (int i = 0; i < rows; ++i) text += std::to_string(1715360400 + i) + ",2000.125\n";
  TempFile f(text);
  auto src = CsvSource::Open(f.path());
  ASSERT_TRUE(src);
  auto ticks = readAll(**src, 4096);
  ASSERT_TRUE(ticks) << ticks.error().message();
  ASSERT_EQ(ticks->size(), static_cast<size_t>(rows));
  EXPECT_EQ(ticks->back().at, kT0 + (rows - 1) * kSec);
}

TEST(CsvSource, AMalformedLineNamesTheFileTheLineNumberAndTheLine) {
  struct Case {
    std::string text;
    std::string message;  // after the path
  };
  const std::string row = "1715360400," + std::string(4096 - 15, ' ') + "2000";
  const Case cases[] = {
      // Over the cap by one byte, and 8 MiB without a line feed: only the start is quoted.
      {row + "\n" + row + " \n",
       " line 2: longer than 4096 bytes: \"" + row.substr(0, 48) + "...\""},
      {std::string(8 << 20, '7'),
       " line 1: longer than 4096 bytes: \"" + std::string(48, '7') + "...\""},
      {"1715360400,2000\n1715360460,abc\n",
       " line 2: price is not a positive number: \"1715360460,abc\""},
      {"timestamp,price\n\nyesterday,2000\r\n",
       " line 3: bad timestamp: ", },
      {"1715360400,2000\n1715360460,2000,7\n", " line 2: want two fields, timestamp,price: "},
      {"1715360460,2000\n1715360400,2000\n",
       " line 2: timestamp earlier than the row before: the file runs newest first; reverse its rows so that the oldest comes first: \"1715360400,2000\""},
      // The order holds across rows of the plain form and rows in any other.
      {"1715360460,2000\n2024-05-10T17:00:00Z,2000\n",
       " line 2: timestamp earlier than the row before: the file runs newest first; reverse its rows so that the oldest comes first: "},
      {"2024-05-10T17:01:00Z,2000\n1715360400,2000\n",
       " line 2: timestamp earlier than the row before: the file runs newest first; reverse its rows so that the oldest comes first: \"1715360400,2000\""},
      {"1715360400,-5\n", " line 1: price is not a positive number: \"1715360400,-5\""},
  };
  for (const auto& c : cases) {
    // One text is 8 MiB long, so the trace shows only its start.
    SCOPED_TRACE(c.text.substr(0, 64));
    TempFile f(c.text);
    auto src = CsvSource::Open(f.path());
    ASSERT_TRUE(src);
    auto ticks = readAll(**src, 16);
    ASSERT_FALSE(ticks);
    // rfind from position 0 is a prefix test, so a case may leave out the end of its message.
    EXPECT_EQ(ticks.error().message().rfind(f.path() + c.message, 0), 0u) << ticks.error().message();
  }
  // The table compares only starts; this checks the end, where the quoted line must have lost its
  // carriage return.
  TempFile f("timestamp,price\nyesterday,2000\r\n");
  auto src = CsvSource::Open(f.path());
  auto ticks = readAll(**src, 16);
  ASSERT_FALSE(ticks);
  EXPECT_TRUE(ticks.error().message().ends_with(": \"yesterday,2000\"")) << ticks.error().message();
}

// Read in batches of one, the last candle of open times comes after the end of the file is seen;
// a file of one candle names the file.
TEST(CsvSource, CandlesAtTheirOpenTimeCloseOneCandleLater) {
  // Rows are 60 seconds apart, so the candle opened at 1700000120 closes at 1700000180. That tick
  // comes from Finish, and the Read after it must return zero, or readAll would collect more than
  // three.
  TempFile f("1700000000,1\n1700000060,2\n1700000120,3\n");
  auto src = CsvSource::Open(f.path(), {}, CandleTime::kOpen);
  ASSERT_TRUE(src);
  auto ticks = readAll(**src, 1);
  ASSERT_TRUE(ticks) << ticks.error().message();
  ASSERT_EQ(ticks->size(), 3u);
  EXPECT_EQ(ticks->back().at, 1'700'000'180'000'000'000);
  EXPECT_EQ(ticks->back().price, 3);

  // A single candle has no neighbour to give its length. The refusal comes from Finish after the
  // last line, so the message has the path but no line number.
  TempFile one("time,price\n1700000000,1\n");
  auto single = CsvSource::Open(one.path(), {}, CandleTime::kOpen);
  ASSERT_TRUE(single);
  auto refused = readAll(**single, 16);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind(one.path() + ": one candle", 0), 0u)
      << refused.error().message();
}

TEST(CsvSource, ALineAtTheCapReadsAndAnEndlessLineEndsAtOnce) {
  // The cap leaves out the line feed: these 4096 characters plus their line end still read.
  const std::string row = "1715360400," + std::string(4096 - 15, ' ') + "2000";  // trimmed
  ASSERT_EQ(row.size(), 4096u);
  TempFile f(row + "\n" + row + "\n");
  auto src = CsvSource::Open(f.path());
  ASSERT_TRUE(src);
  auto ticks = readAll(**src, 16);
  ASSERT_TRUE(ticks) << ticks.error().message();
  EXPECT_EQ(ticks->size(), 2u);
  // A stream without a line feed that never ends: the reader gives up at the cap instead of
  // waiting for a line end.
  auto endless = CsvSource::Open("/dev/zero");
  ASSERT_TRUE(endless);
  auto none = readAll(**endless, 16);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("/dev/zero line 1: longer than 4096 bytes: ", 0), 0u);
}

TEST(CsvSource, TimesReachTheEndsOfTheNanosecondRangeWithoutWrapping) {
  // The first time is -9223372036 seconds, the lowest whole second that fits int64 nanoseconds.
  // The second is in milliseconds; times 1,000,000 it ends 775,807 below the int64 maximum, so one
  // more millisecond would overflow.
  TempFile f("1677-09-21T00:12:44Z,2000\n9223372036854,2001\n");
  auto src = CsvSource::Open(f.path());
  ASSERT_TRUE(src);
  auto ticks = readAll(**src, 16);
  ASSERT_TRUE(ticks) << ticks.error().message();
  ASSERT_EQ(ticks->size(), 2u);
  EXPECT_EQ((*ticks)[0].at, -9'223'372'036'000'000'000);
  EXPECT_EQ((*ticks)[1].at, 9'223'372'036'854'000'000);
}

TEST(CsvSource, TakesTheTimeAndPriceColumnsOfAHeaderOrOfTheCallerAndSpacedTimes) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<CsvColumns> columns = {};
  };
  // Each text holds the same two ticks, 2000 at kT0 and 2001 a minute later, so one set of checks
  // serves them all. The other columns hold different values, so a wrong pick shows. CsvColumns
  // gives time first, then price: {"3", "1"} reads the time from the third field and the price
  // from the first. "TS" finds the header "ts", so case does not matter.
  const Case cases[] = {
      {"exchange export", "timestamp,open,high,low,close,volume\n1715360400,1,3,1,2000,9\n"
                          "1715360460,2,3,1,2001,9\n"},
      {"header out of order, quoted", "\"Price\",\"Date\"\n\"2000\",\"2024-05-10 17:00:00\"\n"
                                      "2001 , 2024-05-10 17:01:00.000\n"},
      {"spaced times, no header", "2024-05-10 17:00:00,2000\n2024-05-10 19:01:00+02:00,2001\n"},
      {"named by the caller", "ts,bid,last\n1715360400,1,2000\n1715360460,1,2001\n",
       CsvColumns{"TS", "last"}},
      {"numbered, no header", "2000,x,1715360400\n2001,y,1715360460\n", CsvColumns{"3", "1"}},
      {"numbered under a header", "when,a,what\n1715360400,1,2000\n1715360460,1,2001\n",
       CsvColumns{"1", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f(c.text);
    auto ticks = readFile(f, c.columns);
    ASSERT_TRUE(ticks) << ticks.error().message();
    ASSERT_EQ(ticks->size(), 2u);
    EXPECT_EQ((*ticks)[0].at, kT0);
    EXPECT_EQ((*ticks)[0].price, 2000);
    EXPECT_EQ((*ticks)[1].at, kT0 + 60 * kSec);
    EXPECT_EQ((*ticks)[1].price, 2001);
  }
}

TEST(CsvSource, AFileWithoutUsableColumnsOrRowsSaysWhich) {
  struct Case {
    std::string text;
    std::string message;  // after the path
    std::optional<CsvColumns> columns = {};
  };
  // Blank lines and # comments leave a file empty, while a header counts as a line but not as a
  // price row, hence the two messages. With price as the third column, a row needs at least three
  // fields.
  const Case cases[] = {
      {"", " is empty"},
      {"\n  \n# prices\n", " is empty"},
      {"timestamp,price\n", " has no price rows"},
      {"a,b,c\n1715360400,2000,1\n",
       " line 1: want a header naming the time column (time, timestamp, date or datetime) and the "
       "price column (price, close or p), or --columns TIME,PRICE: \"a,b,c\""},
      {"time,price\n1715360400,2000\n", " line 1: no column \"ts\" in the header: \"time,price\"",
       CsvColumns{"ts", "price"}},
      {"time,x,price\n1715360400,2000\n",
       " line 2: want at least 3 fields, found 2: \"1715360400,2000\""},
      // The first row after a named header is a row, even when nothing in it reads.
      {"time,open,close\nsoon,1,many\n", " line 2: bad timestamp: "},
      {"time,open,close\n2024-05-10 17:00,1,2000\n", " line 2: bad timestamp: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempFile f(c.text);
    auto ticks = readFile(f, c.columns);
    ASSERT_FALSE(ticks);
    EXPECT_EQ(ticks.error().message().rfind(f.path() + c.message, 0), 0u) << ticks.error().message();
  }
}

TEST(CsvSource, ColumnsAreTwoNamesOrNumbersFromOne) {
  // The space after the comma is accepted; a missing name on either side, or a third one, is not.
  EXPECT_TRUE(ParseCsvColumns("date, close"));
  EXPECT_EQ(ParseCsvColumns("1,5")->price, "5");
  for (const char* bad : {"time", "time,", ",price", "a,b,c"}) {
    EXPECT_EQ(ParseCsvColumns(bad).error().message(),
              std::string("bad --columns ") + bad + ": want TIME,PRICE (header names or 1-based numbers)");
  }
  EXPECT_EQ(ParseCsvColumns("0,2").error().message(), "bad --columns 0,2: column numbers start at 1");
}

TEST(CsvSource, AFileThatCannotBeOpenedSaysWhy) {
  auto src = CsvSource::Open("/nonexistent/prices.csv");
  ASSERT_FALSE(src);
  // The reason after the path is the system's own text for errno.
  EXPECT_EQ(src.error().message(), "open /nonexistent/prices.csv: No such file or directory");
}

}  // namespace
}  // namespace morva::series
