/*
 * Checks the database source against a real Postgres table, and ParseDayRange on text alone. The
 * fixture's record stores a price at a given instant, and readAll opens a source and drains it
 * into one list. The prices are numbered in time order, so a list of them shows both which rows
 * came back and in what order.
 */
#include "internal/series/db/db_source.h"

#include <gtest/gtest.h>

#include "internal/testing/postgres.h"

namespace morva::series {
namespace {

class DbSourceTest : public testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    repo = repository::NewPriceRepo(pool());
  }
  void record(const char* at, double price) {
    // A failed ASSERT leaves only this helper; the test itself runs on.
    auto t = ParseRFC3339(at);
    ASSERT_TRUE(t);
    ASSERT_TRUE(repo->Record(ctx, price, *t));
  }
  std::vector<Tick> readAll(std::optional<DayRange> range) {
    auto src = DbSource::Open(ctx, repo, std::move(range));
    EXPECT_TRUE(src) << src.error().message();
    // Two at a time makes batches cross days: the five prices below arrive as {1, 2}, {3, 4} and
    // {5}, though 1 is alone in its day.
    std::vector<Tick> all, buf(2);
    for (;;) {
      auto n = (*src)->Read(buf);
      EXPECT_TRUE(n) << n.error().message();
      if (!n || *n == 0) return all;
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
  }

  std::shared_ptr<repository::PriceRepo> repo;
  Context ctx = Context::Background();
};

std::vector<double> pricesOf(const std::vector<Tick>& ticks) {
  std::vector<double> out;
  for (const auto& t : ticks) out.push_back(t.price);
  return out;
}

TEST_F(DbSourceTest, ReadsTradingDaysOldestFirstAllOrARange) {
  // Trading days begin at 17:00 UTC; 2024-05-11 has no prices at all.
  record("2024-05-13T18:00:00Z", 5);   // day 2024-05-13
  // Stored out of time order, so the order read back cannot come from insertion.
  record("2024-05-10T16:00:00Z", 1);   // day 2024-05-09
  record("2024-05-10T17:00:00Z", 2);   // day 2024-05-10
  record("2024-05-11T16:59:59Z", 3);   // day 2024-05-10
  record("2024-05-12T17:30:00Z", 4);   // day 2024-05-12

  EXPECT_EQ(pricesOf(readAll(std::nullopt)), (std::vector<double>{1, 2, 3, 4, 5}));
  // Both ends count: the range takes in 2 at the very start of its first day and 4 on its last,
  // and passes over the empty 11th.
  auto range = ParseDayRange("2024-05-10:2024-05-12");
  ASSERT_TRUE(range);
  auto some = readAll(*range);
  EXPECT_EQ(pricesOf(some), (std::vector<double>{2, 3, 4}));
  EXPECT_EQ(some.front().at, ParseRFC3339("2024-05-10T17:00:00Z")->UnixNanos());
  // A range without prices is an empty series, not an error.
  EXPECT_TRUE(readAll(ParseDayRange("2020-01-01:2020-01-03").value()).empty());
}

TEST_F(DbSourceTest, AnEmptyTableIsAnEmptySeries) { EXPECT_TRUE(readAll(std::nullopt).empty()); }

TEST(DayRange, WantsTwoRealDatesInOrder) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Both dates are checked before their order, FROM first. So 2024-02-30 is refused as no real
  // date, although it would also come too early, and the last case names 0000-01-01 although both
  // its ends are outside.
  const Case cases[] = {
      {"2024-05-10", "bad --days: want FROM:TO, two YYYY-MM-DD dates"},
      {"2024-05-10:2024-02-30", "bad --days: 2024-02-30 is not a YYYY-MM-DD date"},
      {"yesterday:2024-05-10", "bad --days: yesterday is not a YYYY-MM-DD date"},
      {"2024-05-10:2024-05-09", "bad --days: 2024-05-10 comes after 2024-05-09"},
      // Days whose nanoseconds, or whose next day's, an int64 does not hold.
      {"1677-09-21:2024-05-10",
       "bad --days: 1677-09-21 is outside 1677-09-22..2262-04-10, the days a replay's clock holds"},
      {"2024-05-10:2262-04-11",
       "bad --days: 2262-04-11 is outside 1677-09-22..2262-04-10, the days a replay's clock holds"},
      {"0000-01-01:9999-12-31",
       "bad --days: 0000-01-01 is outside 1677-09-22..2262-04-10, the days a replay's clock holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDayRange(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
  auto one = ParseDayRange("2024-05-10:2024-05-10");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->from, "2024-05-10");
  // The outermost days are themselves allowed.
  EXPECT_TRUE(ParseDayRange("1677-09-22:2262-04-10"));
}

}  // namespace
}  // namespace morva::series
