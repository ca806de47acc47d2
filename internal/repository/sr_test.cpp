/*
 * Runs the S/R store against a test database: rows go in through Record, which answers directly,
 * while the reads return awaitables that the fixture's own event loop drives to a result. The
 * significance check compares a candidate with the newest stored row, so the tests steer it
 * through the timestamps and midpoints they store. The JSON test needs no database.
 */
#include "internal/repository/sr.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "internal/db/one_loop.h"
#include "internal/repository/store_test_util.h"

namespace morva::repository {
namespace {

// Support and resistance lie 10% either side of the midpoint: 2000 gives 1800 and 2200.
models::SupportResistance MakeSR(double midpoint, const char* ts = "2024-05-10T18:00:00Z") {
  models::SupportResistance sr;
  sr.Timestamp = At(ts);
  sr.Method = "dune_sr";
  sr.LookbackDays = 14;
  sr.Support = midpoint * 0.9;
  sr.Resistance = midpoint * 1.1;
  sr.Midpoint = midpoint;
  sr.AvgPrice = midpoint + 1;
  return sr;
}

class SRRepoTest : public morva::testing::PgTest {
 protected:
  // The API's reads are awaited on an event loop of the test's own.
  db::OneLoop loop{TestPool()->config().conninfo};
  // `loop` has to stay declared before `repo`: members are initialised in order of declaration,
  // and this initialiser already uses it.
  std::shared_ptr<SRRepo> repo = NewSRRepo(TestPool(), loop.loops());
  Context ctx = Context::Background();
};

TEST_F(SRRepoTest, EmptyTable) {
  auto latest = loop.Wait(repo->GetLatestAsync(ctx));
  ASSERT_TRUE(latest.has_value()) << latest.error().message();
  // The outer result says that the query worked, the inner optional whether a row was found; an
  // empty table is no error.
  EXPECT_FALSE(latest->has_value());

  auto history = loop.Wait(repo->GetHistoryAsync(ctx, 100));
  ASSERT_TRUE(history.has_value()) << history.error().message();
  EXPECT_TRUE(history->empty());

  auto a = repo->CheckSignificantChange(ctx, MakeSR(2000), 5);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_TRUE(a->HasChanged);
  EXPECT_FALSE(a->ChangePercent.has_value());
  EXPECT_FALSE(a->Previous.has_value());
  EXPECT_EQ(a->Reason, "First S/R fetch");
}

TEST_F(SRRepoTest, CheckSignificantChangeAgainstLatestStored) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double previous;
    double next;
    bool changed;
    double percent;  // NaN: expect NaN
    const char* reason;
  };
  // The percentage is |next - previous| / previous * 100: 2000 -> 1900 gives 5 just as 2000 ->
  // 2100 does, and 2099 gives 4.95, below the threshold. From 0 the division gives infinity, which
  // passes the threshold, or NaN for 0 / 0, which does not.
  const Case cases[] = {
      {2000, 2100, true, 5, "Midpoint changed 5.00%"},  // exactly at the threshold
      {2000, 1900, true, 5, "Midpoint changed 5.00%"},
      {2000, 2099, false, 4.95, "S/R stable"},
      {2000, 2500, true, 25, "Midpoint changed 25.00%"},
      {0, 10, true, inf, "Midpoint changed inf%"},
      {0, 0, false, std::nan(""), "S/R stable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.previous) + " -> " + std::to_string(c.next));
    // The cases reuse the same two timestamps, so rows left over from the case before would make
    // the latest one ambiguous.
    ExecSQL("TRUNCATE support_resistance_history");
    // An older result with another midpoint: only the latest one counts.
    ASSERT_TRUE(repo->Record(ctx, MakeSR(c.next, "2024-05-10T17:00:00Z")));
    // If the 17:00 row were picked instead, 2000 -> 2100 would compare 2100 with itself and report
    // 0%.
    auto stored = repo->Record(ctx, MakeSR(c.previous, "2024-05-10T18:00:00Z"));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();

    auto a = repo->CheckSignificantChange(ctx, MakeSR(c.next), 5);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->HasChanged, c.changed);
    ASSERT_TRUE(a->ChangePercent.has_value());
    // NaN equals nothing, itself included, and infinity minus infinity is NaN, so neither can go
    // through the tolerance check.
    if (std::isnan(c.percent)) {
      EXPECT_TRUE(std::isnan(*a->ChangePercent));
    } else if (std::isinf(c.percent)) {
      EXPECT_EQ(*a->ChangePercent, c.percent);
    } else {
      EXPECT_NEAR(*a->ChangePercent, c.percent, 1e-9);
    }
    EXPECT_EQ(a->Reason, c.reason);
    ASSERT_TRUE(a->Previous.has_value());
    // In the 0 -> 0 case both rows have the same midpoint, and only the ID tells which one was
    // compared.
    EXPECT_EQ(a->Previous->ID, stored->ID);
  }
}

TEST_F(SRRepoTest, RecordFillsTimeAndStoresMissingAverageAsNull) {
  models::SupportResistance sr = MakeSR(2000);
  sr.Timestamp = Time();
  sr.AvgPrice.reset();
  sr.GridRecalculated = true;
  // The comparisons below are strict and a PostgreSQL timestamp keeps only microseconds, so a
  // millisecond of slack on each side absorbs rounding.
  Time before = Time::NowUTC().Add(-std::chrono::milliseconds(1));
  auto got = repo->Record(ctx, sr);
  Time after = Time::NowUTC().Add(std::chrono::milliseconds(1));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(before < got->Timestamp && got->Timestamp < after) << got->Timestamp.RFC3339Nano();
  EXPECT_FALSE(got->AvgPrice.has_value());
  EXPECT_TRUE(got->GridRecalculated);
  EXPECT_EQ(got->Method, "dune_sr");
  EXPECT_EQ(got->LookbackDays, 14);
  EXPECT_DOUBLE_EQ(got->Support, 1800);
  EXPECT_DOUBLE_EQ(got->Resistance, 2200);
  EXPECT_EQ(got->Midpoint, 2000);

  sr.AvgPrice = std::nan("");
  auto nan = repo->Record(ctx, sr);
  ASSERT_TRUE(nan.has_value()) << nan.error().message();
  EXPECT_FALSE(nan->AvgPrice.has_value());

  sr.AvgPrice = 2001.125;
  auto kept = repo->Record(ctx, sr);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->AvgPrice, 2001.125);
  // Two rows count: the absent average and the NaN one. PostgreSQL can store NaN as a number, so
  // it is this query that shows NULL was written.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM support_resistance_history WHERE avg_price IS NULL"), 2);
}

TEST_F(SRRepoTest, GetHistoryNewestFirstWithLimit) {
  // Neither this insertion order nor its reverse is the expected 20:00, 19:00, 18:00.
  for (const char* ts : {"2024-05-10T18:00:00Z", "2024-05-10T20:00:00Z", "2024-05-10T19:00:00Z"}) {
    ASSERT_TRUE(repo->Record(ctx, MakeSR(2000, ts)));
  }
  auto all = loop.Wait(repo->GetHistoryAsync(ctx, 100));
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Timestamp, At("2024-05-10T20:00:00Z"));
  EXPECT_EQ((*all)[1].Timestamp, At("2024-05-10T19:00:00Z"));
  EXPECT_EQ((*all)[2].Timestamp, At("2024-05-10T18:00:00Z"));

  auto two = loop.Wait(repo->GetHistoryAsync(ctx, 2));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);

  auto latest = loop.Wait(repo->GetLatestAsync(ctx));
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ((*latest)->Timestamp, At("2024-05-10T20:00:00Z"));

  auto negative = loop.Wait(repo->GetHistoryAsync(ctx, -5));
  ASSERT_FALSE(negative.has_value());
  EXPECT_NE(negative.error().message().find("LIMIT"), std::string::npos)
      << negative.error().message();
}

TEST(ChangeAnalysisJSON, AbsentValuesAreNull) {
  ChangeAnalysis a;
  a.HasChanged = true;
  a.Reason = "First S/R fetch";
  EXPECT_EQ(json::Encode(json::Value(a)),
            R"({"hasChanged":true,"changePercent":null,"previous":null,"reason":"First S/R fetch"})");
  // Infinity is still a number inside the value, but JSON cannot express it, so encoding writes
  // null, as for an absent percentage.
  a.ChangePercent = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::Value(a)["changePercent"].is_number(), true);
  EXPECT_EQ(json::Encode(json::Value(a)),
            R"({"hasChanged":true,"changePercent":null,"previous":null,"reason":"First S/R fetch"})");
}

}  // namespace
}  // namespace morva::repository
