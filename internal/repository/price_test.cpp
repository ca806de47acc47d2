/*
 * Runs the price store against a real PostgreSQL database. Blocking calls are made directly, while
 * event-loop reads go through loop.Wait, which gives the test their result. Several tests first
 * check the answer for an empty table, so they need to start without price rows, and then insert
 * their own through Record or plain SQL.
 */
#include "internal/repository/price.h"

#include <vector>

#include <gtest/gtest.h>

#include "internal/db/one_loop.h"
#include "internal/repository/store_test_util.h"

namespace morva::repository {
namespace {

class PriceRepoTest : public morva::testing::PgTest {
 protected:
  // The API's reads are awaited on an event loop of the test's own.
  db::OneLoop loop{TestPool()->config().conninfo};
  // Members are initialised in declaration order, so `loop` must stay above this one, which takes
  // its pool from it.
  std::shared_ptr<PriceRepo> repo = NewPriceRepo(TestPool(), loop.loops());
  Context ctx = Context::Background();
};

// Checks both sides of the 17:00 UTC change of trading day: 16:59 on 10 May still counts as 9 May.
TEST_F(PriceRepoTest, RecordStampsTradingDayAndSource) {
  auto before = repo->Record(ctx, 3001.5, At("2024-05-10T16:59:00Z"));
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(before->TradingDay, "2024-05-09");
  EXPECT_EQ(before->Source, "coingecko");
  EXPECT_EQ(before->Price, 3001.5);
  EXPECT_GT(before->ID, 0);
  EXPECT_FALSE(before->CreatedAt.IsZero());

  // Given at another offset: the instant, not the wall clock, decides, and it is kept.
  auto after = repo->Record(ctx, 3002.25, At("2024-05-10T19:00:00.123456+02:00"));
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->TradingDay, "2024-05-10");
  // 19:00 at +02:00 is 17:00 UTC, the first moment of the new trading day. The microseconds must
  // survive the round trip through the database.
  EXPECT_EQ(after->Timestamp, At("2024-05-10T17:00:00.123456Z"));
  // Comparing the text as well checks that the time is written back in UTC, not at the offset it
  // was given.
  EXPECT_EQ(after->Timestamp.RFC3339Nano(), "2024-05-10T17:00:00.123456Z");
  EXPECT_GT(after->ID, before->ID);
}

// Two of the five prices fall just outside the day: 16:59:59 on the 10th belongs to the 9th, and
// 17:00:00 on the 11th opens the next day. PostgreSQL keeps microseconds, so 16:59:59.999999 is
// the last instant the day can hold.
TEST_F(PriceRepoTest, GetByDaySpansFromFivePmToFivePmOldestFirst) {
  // Inserted out of order, around both ends of trading day 2024-05-10.
  for (const char* ts : {"2024-05-11T16:59:59.999999Z", "2024-05-10T16:59:59Z",
                         "2024-05-10T17:00:00Z", "2024-05-11T17:00:00Z", "2024-05-11T03:00:00Z"}) {
    ASSERT_TRUE(repo->Record(ctx, 3000, At(ts)).has_value()) << ts;
  }
  auto day = repo->GetByDay(ctx, "2024-05-10");
  ASSERT_TRUE(day.has_value()) << day.error().message();
  std::vector<Time> got;
  for (const auto& p : *day) {
    EXPECT_EQ(p.TradingDay, "2024-05-10");
    got.push_back(p.Timestamp);
  }
  EXPECT_EQ(got, (std::vector<Time>{At("2024-05-10T17:00:00Z"), At("2024-05-11T03:00:00Z"),
                                    At("2024-05-11T16:59:59.999999Z")}));

  // A day without prices is a success with an empty list, not an error.
  auto empty = repo->GetByDay(ctx, "2020-01-01");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

// The text travels as parameter $1, apart from the statement, so the third string is only a value
// that fails to parse as a date.
TEST_F(PriceRepoTest, GetByDayReturnsTheDatabaseErrorForTextThatIsNoDate) {
  for (const char* bad : {"not-a-date", "2024-13-45", "2024-05-10'; DROP TABLE price_history;--"}) {
    SCOPED_TRACE(bad);
    auto got = repo->GetByDay(ctx, bad);
    ASSERT_FALSE(got.has_value());
    // PostgreSQL words a malformed date and an out-of-range one differently, but both messages
    // contain "date".
    EXPECT_NE(got.error().message().find("date"), std::string::npos) << got.error().message();
  }
  // The table is still there.
  EXPECT_TRUE(repo->GetByDay(ctx, "2024-05-10").has_value());
}

TEST_F(PriceRepoTest, GetAvailableDaysGivesThirtyNewestFirstAndTheSpanHasThemAll) {
  auto none = loop.Wait(repo->GetAvailableDaysAsync(ctx));
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
  auto noSpan = repo->GetDaySpan(ctx);
  ASSERT_TRUE(noSpan.has_value()) << noSpan.error().message();
  // The outer has_value says that the query worked, the inner one whether there is a span.
  EXPECT_FALSE(noSpan->has_value());

  // 45 trading days starting 2024-01-01, two prices on each.
  ExecSQL(
      "INSERT INTO price_history (timestamp, price, trading_day, source) "
      "SELECT d + interval '18 hours', 3000, d::date, 'coingecko' "
      "FROM generate_series('2024-01-01'::timestamptz, '2024-02-14', '1 day') AS d "
      "CROSS JOIN generate_series(1, 2)");
  // 1 January to 14 February is 31 + 14 = 45 days. The newest 30 are the 14 in February and the
  // last 16 of January, so the list ends at 16 January.
  auto days = loop.Wait(repo->GetAvailableDaysAsync(ctx));
  ASSERT_TRUE(days.has_value()) << days.error().message();
  ASSERT_EQ(days->size(), 30u);
  EXPECT_EQ(days->front(), "2024-02-14");
  EXPECT_EQ(days->back(), "2024-01-16");
  // The strict comparison also fails on a repeated day, which matters because each day has two
  // prices. ISO dates sort as text in calendar order.
  for (size_t i = 1; i < days->size(); ++i) EXPECT_GT((*days)[i - 1], (*days)[i]);

  auto span = repo->GetDaySpan(ctx);
  ASSERT_TRUE(span.has_value()) << span.error().message();
  ASSERT_TRUE(span->has_value());
  // The span has no limit of 30, so it reaches back to the first day.
  EXPECT_EQ(**span, (std::pair<std::string, std::string>{"2024-01-01", "2024-02-14"}));
}

TEST_F(PriceRepoTest, GetLatestIsNoneOnEmptyTableElseLatestTimestamp) {
  auto none = loop.Wait(repo->GetLatestAsync(ctx));
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  // The later timestamp is inserted first, so picking the last inserted row would give 1 instead
  // of 2.
  ASSERT_TRUE(repo->Record(ctx, 2, At("2024-05-10T12:00:00Z")).has_value());
  ASSERT_TRUE(repo->Record(ctx, 1, At("2024-05-10T11:00:00Z")).has_value());
  auto latest = loop.Wait(repo->GetLatestAsync(ctx));
  ASSERT_TRUE(latest.has_value()) << latest.error().message();
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->Price, 2);
}

TEST_F(PriceRepoTest, GetAtGivesThePriceInForceElseTheFirstAfter) {
  auto none = loop.Wait(repo->GetAtAsync(ctx, At("2024-05-10T11:00:00Z")));
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(repo->Record(ctx, 1, At("2024-05-10T10:00:00Z")).has_value());
  ASSERT_TRUE(repo->Record(ctx, 2, At("2024-05-10T12:00:00Z")).has_value());
  // The first case lies before every price and falls forward to the first one. The two exact hits
  // check that a price counts from its own instant, and 11:59:59 that the nearer but later price
  // is not chosen.
  const struct {
    const char* at;
    double want;
  } cases[] = {{"2024-05-10T09:00:00Z", 1},
               {"2024-05-10T10:00:00Z", 1},
               {"2024-05-10T11:59:59Z", 1},
               {"2024-05-10T12:00:00Z", 2},
               {"2024-06-01T00:00:00Z", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    auto got = loop.Wait(repo->GetAtAsync(ctx, At(c.at)));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Price, c.want);
  }
}

TEST_F(PriceRepoTest, EndedContextFailsTheCall) {
  auto [cancelled, cancel] = Context::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(repo->Record(cancelled, 1, At("2024-05-10T12:00:00Z")).has_value());
  // The count shows that the failed call left no row behind, and it does not use the cancelled
  // context.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM price_history"), 0);
}

}  // namespace
}  // namespace morva::repository
