/*
 * Runs CsvSource over temporary files and checks the ticks or the error text that comes out. Tests
 * that expect the file to open drain it through readAll, whose batch size sets how often Read must
 * resume where it stopped. Together the files reach both row readers: the plain path for whole
 * Unix times, and the general rules for headers, RFC 3339 times and faulty lines.
 */
#include "cmd/backtest/csv_source.h"

#include <gtest/gtest.h>

#include "cmd/backtest/test_util.h"

namespace morva::backtest {
namespace {

// Read giving 0 ends the series, so batch must be above zero: an empty buffer also gives 0, before
// any row is read.
Result<std::vector<Tick>> readAll(PriceSource& src, size_t batch) {
  std::vector<Tick> all, buf(batch);
  for (;;) {
    MORVA_TRY(size_t n, src.Read(buf));
    if (n == 0) return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(n));
  }
}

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
  // 1715360520000 is past 1e11, hence milliseconds; 19:03:00.250+02:00 is 17:03:00.250 UTC, 180.25
  // s after kT0.
  const int64_t at[] = {kT0, kT0 + 60 * kSec, kT0 + 120 * kSec, kT0 + 180 * kSec + kSec / 4};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*ticks)[i].price, prices[i]) << i;
    EXPECT_EQ((*ticks)[i].at, at[i]) << i;
  }
}

TEST(CsvSource, StreamsAFileLargerThanItsReadAhead) {
  std::string text;
  // Each row is 20 bytes. The first goes through the general rules, which find no header; the rest
  // take the plain path.
  const int rows = 120'000;  // about 2.4 MB, more than one read-ahead chunk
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
    const char* text;
    const char* message;  // after the path
  };
  const Case cases[] = {
      {"1715360400,2000\n1715360460,abc\n",
       " line 2: price is not a positive number: \"1715360460,abc\""},
      {"timestamp,price\n\nyesterday,2000\r\n",
       " line 3: bad timestamp: ", },
      {"1715360400,2000\n1715360460,2000,7\n", " line 2: want two fields, timestamp,price: "},
      {"1715360460,2000\n1715360400,2000\n",
       " line 2: timestamp earlier than the row before: \"1715360400,2000\""},
      {"1715360400,-5\n", " line 1: price is not a positive number: \"1715360400,-5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempFile f(c.text);
    auto src = CsvSource::Open(f.path());
    ASSERT_TRUE(src);
    auto ticks = readAll(**src, 16);
    ASSERT_FALSE(ticks);
    // rfind from position 0 is a prefix test, so a case may leave out the message's end.
    EXPECT_EQ(ticks.error().message().rfind(f.path() + c.message, 0), 0u) << ticks.error().message();
  }
  // The quoted line must end without the carriage return, which Read strips first.
  TempFile f("timestamp,price\nyesterday,2000\r\n");
  auto src = CsvSource::Open(f.path());
  auto ticks = readAll(**src, 16);
  ASSERT_FALSE(ticks);
  EXPECT_TRUE(ticks.error().message().ends_with(": \"yesterday,2000\"")) << ticks.error().message();
}

TEST(CsvSource, AFileThatCannotBeOpenedSaysWhy) {
  auto src = CsvSource::Open("/nonexistent/prices.csv");
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().message(), "open /nonexistent/prices.csv: No such file or directory");
}

}  // namespace
}  // namespace morva::backtest
