/*
 * Exercises the trade store against a test database: trades go in through Record and are checked
 * through the returned row, the store's reads or plain SQL. Record and CountLiveOnDay return their
 * result directly, while the Async reads are passed to loop.Wait, which awaits them on the
 * fixture's event loop. The store is built without a term, so its writes are not fenced here. The
 * expected totals rely on each test starting with an empty trade_history.
 */
#include "internal/repository/trade.h"

#include <vector>

#include <gtest/gtest.h>

#include "internal/db/one_loop.h"
#include "internal/repository/store_test_util.h"
#include "internal/repository/tradingday.h"

namespace morva::repository {
namespace {

// Builds a paper trade whose optional fields stay unset. The quantity is fixed at 0.05, so a price
// of 2000 gives a USD value of 100. The default time lies after 17:00 UTC and so belongs to
// trading day 2024-05-10.
models::Trade MakeTrade(const char* side, double price, const char* ts = "2024-05-10T18:00:00Z") {
  models::Trade t;
  t.Timestamp = At(ts);
  t.Side = side;
  t.Price = price;
  t.Quantity = 0.05;
  t.USDValue = price * 0.05;
  t.IsPaperTrade = true;
  return t;
}

class TradeRepoTest : public morva::testing::PgTest {
 protected:
  // The reads are awaited on an event loop of the test's own.
  db::OneLoop loop{TestPool()->config().conninfo};
  // Must stay below `loop`: members are initialised in the order of their declaration, and this
  // one already uses the loop's connections.
  std::shared_ptr<TradeRepo> repo = NewTradeRepo(TestPool(), loop.loops());
  Context ctx = Context::Background();
};

TEST_F(TradeRepoTest, RecordStoresEveryFieldAndNullsForAbsentOnes) {
  // One second before the day turns at 17:00 UTC, so the expected trading day is 2024-05-09
  // although the calendar date is the 10th.
  models::Trade full = MakeTrade("sell", 2040.5, "2024-05-10T16:59:59Z");
  full.ID = 999;                   // ignored
  full.TradingDay = "1999-01-01";  // ignored
  full.GridLevel = 7;
  full.TxHash = "0xpaper_1715360399_7";
  full.SlippagePercent = 0.0421;
  full.GasCostETH = 0.00015;
  auto got = repo->Record(ctx, full);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_NE(got->ID, 999);
  EXPECT_EQ(got->TradingDay, "2024-05-09");
  EXPECT_EQ(got->Timestamp, full.Timestamp);
  EXPECT_EQ(got->Side, "sell");
  EXPECT_EQ(got->Price, 2040.5);
  EXPECT_EQ(got->Quantity, 0.05);
  EXPECT_EQ(got->USDValue, full.USDValue);
  EXPECT_EQ(got->GridLevel, 7);
  EXPECT_EQ(got->TxHash, "0xpaper_1715360399_7");
  EXPECT_TRUE(got->IsPaperTrade);
  EXPECT_EQ(got->SlippagePercent, 0.0421);
  EXPECT_EQ(got->GasCostETH, 0.00015);
  EXPECT_FALSE(got->CreatedAt.IsZero());

  auto bare = repo->Record(ctx, MakeTrade("buy", 1960));
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_FALSE(bare->GridLevel.has_value());
  EXPECT_FALSE(bare->TxHash.has_value());
  EXPECT_FALSE(bare->SlippagePercent.has_value());
  EXPECT_FALSE(bare->GasCostETH.has_value());
  // Asks the table itself whether the absent fields are NULL, and not 0 or an empty string. The
  // full trade has all four set, so one row matches.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trade_history WHERE grid_level IS NULL AND tx_hash IS "
                     "NULL AND slippage_percent IS NULL AND gas_cost_eth IS NULL"),
            1);
}

TEST_F(TradeRepoTest, RecordWithoutTimestampUsesNow) {
  models::Trade t = MakeTrade("buy", 1960);
  t.Timestamp = Time();
  // A millisecond of slack on either side keeps the strict comparisons true when the database
  // stores the time more coarsely than the clock gives it.
  Time before = Time::NowUTC().Add(-std::chrono::milliseconds(1));
  auto got = repo->Record(ctx, t);
  Time after = Time::NowUTC().Add(std::chrono::milliseconds(1));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(before < got->Timestamp && got->Timestamp < after) << got->Timestamp.RFC3339Nano();
  // Either day is right, because 17:00 UTC may pass between the two clock readings.
  EXPECT_TRUE(got->TradingDay == TradingDay(before) || got->TradingDay == TradingDay(after));
}

TEST_F(TradeRepoTest, GetByDayAndGetAllOrderAndLimit) {
  // The times are out of order, so the sorting must come from the queries. Four of them belong to
  // trading day 2024-05-10: 18:00, 19:00 and 20:00 on the 10th, and 10:00 on the 11th, which is
  // still before the next day's start at 17:00.
  const char* times[] = {"2024-05-10T20:00:00Z", "2024-05-10T18:00:00Z", "2024-05-11T10:00:00Z",
                         "2024-05-09T18:00:00Z", "2024-05-11T18:00:00Z", "2024-05-12T18:00:00Z",
                         "2024-05-10T19:00:00Z"};
  for (const char* ts : times) ASSERT_TRUE(repo->Record(ctx, MakeTrade("buy", 2000, ts)));

  auto day = loop.Wait(repo->GetByDayAsync(ctx, "2024-05-10"));
  ASSERT_TRUE(day.has_value()) << day.error().message();
  std::vector<Time> got;
  for (const auto& t : *day) got.push_back(t.Timestamp);
  EXPECT_EQ(got, (std::vector<Time>{At("2024-05-10T18:00:00Z"), At("2024-05-10T19:00:00Z"),
                                    At("2024-05-10T20:00:00Z"), At("2024-05-11T10:00:00Z")}));

  // A day without trades is a success with an empty list, not an error.
  auto none = loop.Wait(repo->GetByDayAsync(ctx, "2024-06-01"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto all = loop.Wait(repo->GetAllAsync(ctx, 100));
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 7u);
  EXPECT_EQ(all->front().Timestamp, At("2024-05-12T18:00:00Z"));
  EXPECT_EQ(all->back().Timestamp, At("2024-05-09T18:00:00Z"));
  // The comparison can be strict because the seven timestamps all differ.
  for (size_t i = 1; i < all->size(); ++i) {
    EXPECT_TRUE((*all)[i].Timestamp < (*all)[i - 1].Timestamp);
  }

  auto three = loop.Wait(repo->GetAllAsync(ctx, 3));
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->size(), 3u);

  auto zero = loop.Wait(repo->GetAllAsync(ctx, 0));
  ASSERT_TRUE(zero.has_value()) << zero.error().message();
  EXPECT_TRUE(zero->empty());
}

// The daily limit's count: the live trades of one trading day (17:00 UTC to 17:00 UTC), the
// paper ones left out.
TEST_F(TradeRepoTest, CountLiveOnDayCountsOnlyThatDaysLiveTrades) {
  // The first two trades sit on the first and last second of day 2024-05-10 and make its count 2.
  // The third is in that day too, but is a paper trade. The fourth is a second too early and
  // counts for 2024-05-09, and the fifth already opens 2024-05-11.
  const std::pair<const char*, bool> trades[] = {
      {"2024-05-10T17:00:00Z", false}, {"2024-05-11T16:59:59Z", false},
      {"2024-05-10T18:00:00Z", true},  {"2024-05-10T16:59:59Z", false},
      {"2024-05-11T17:00:00Z", false},
  };
  for (const auto& [ts, paper] : trades) {
    models::Trade t = MakeTrade("buy", 2000, ts);
    t.IsPaperTrade = paper;
    ASSERT_TRUE(repo->Record(ctx, t));
  }
  for (const auto& [day, want] : {std::pair{"2024-05-10", 2}, {"2024-05-09", 1}, {"2024-06-01", 0}}) {
    auto n = repo->CountLiveOnDay(ctx, day);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, want) << day;
  }
}

// Neither input is stopped before the database: the store does not check the limit, and the day
// text is far shorter than kMaxDayText. The quote in it arrives within a bound parameter, so
// PostgreSQL tries to read it as a date and not as SQL.
TEST_F(TradeRepoTest, BadInputComesBackAsTheDatabaseError) {
  auto negative = loop.Wait(repo->GetAllAsync(ctx, -1));
  ASSERT_FALSE(negative.has_value());
  EXPECT_NE(negative.error().message().find("LIMIT"), std::string::npos)
      << negative.error().message();

  auto bad = loop.Wait(repo->GetByDayAsync(ctx, "yesterday'--"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("date"), std::string::npos) << bad.error().message();
}

TEST_F(TradeRepoTest, GetStatsOverAllTrades) {
  auto empty = loop.Wait(repo->GetStatsAsync(ctx));
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->TotalTrades, 0);
  EXPECT_EQ(empty->BuyCount, 0);
  EXPECT_EQ(empty->SellCount, 0);
  EXPECT_FALSE(empty->TotalVolume.has_value());
  EXPECT_FALSE(empty->AvgPrice.has_value());
  EXPECT_FALSE(empty->FirstTrade.has_value());
  EXPECT_FALSE(empty->LastTrade.has_value());

  ASSERT_TRUE(repo->Record(ctx, MakeTrade("buy", 1900, "2024-05-10T18:00:00Z")));
  ASSERT_TRUE(repo->Record(ctx, MakeTrade("sell", 2100, "2024-05-12T18:00:00.25Z")));
  ASSERT_TRUE(repo->Record(ctx, MakeTrade("buy", 2000, "2024-05-11T18:00:00Z")));
  // A side that is neither buy nor sell enters the total, the volume and the mean, but neither
  // side's count: 4 trades, 2 buys, 1 sell. Its USD value of 1 differs from price times quantity
  // (120), so the expected volume of 95 + 105 + 100 + 1 = 301 shows that the stored usd_value is
  // summed.
  models::Trade odd = MakeTrade("hold", 2400, "2024-05-11T19:00:00Z");
  odd.USDValue = 1;
  ASSERT_TRUE(repo->Record(ctx, odd));

  auto s = loop.Wait(repo->GetStatsAsync(ctx));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->TotalTrades, 4);
  EXPECT_EQ(s->BuyCount, 2);
  EXPECT_EQ(s->SellCount, 1);
  ASSERT_TRUE(s->TotalVolume.has_value());
  EXPECT_DOUBLE_EQ(*s->TotalVolume, (1900 + 2100 + 2000) * 0.05 + 1);
  ASSERT_TRUE(s->AvgPrice.has_value());
  EXPECT_DOUBLE_EQ(*s->AvgPrice, (1900.0 + 2100 + 2000 + 2400) / 4);
  // The latest trade was recorded second, so the range must come from the timestamps and not from
  // the order of insertion.
  EXPECT_EQ(s->FirstTrade, At("2024-05-10T18:00:00Z"));
  EXPECT_EQ(s->LastTrade, At("2024-05-12T18:00:00.25Z"));
}

}  // namespace
}  // namespace morva::repository
