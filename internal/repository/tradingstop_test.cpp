/*
 * Checks the trading stop store against a test database, through its own calls and through SQL
 * counts that also see the resumed rows. The fixture writes a service_leader row for term 3 and
 * gives `stops` that same term, so its writes pass the fence. The fencing test adds a second store
 * with term 2 on the same pool and expects its writes to be refused.
 */
#include "internal/repository/tradingstop.h"

#include <gtest/gtest.h>

#include "internal/repository/store_test_util.h"

namespace morva::repository {
namespace {

// The limit name is fixed, so two stops built here compete for the same place in force whatever
// their setting or time.
models::TradingStop StopLoss(double setting, const char* at) {
  models::TradingStop s;
  s.Limit = "STOP_LOSS_PERCENT";
  s.Setting = setting;
  s.Figure = -2.51;
  s.Reason = "stop-loss reached: P&L -2.51% at $1950.00/ETH (STOP_LOSS_PERCENT 1)";
  s.StoppedAt = At(at);
  return s;
}

class TradingStopRepoTest : public morva::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    ExecSQL("INSERT INTO service_leader VALUES (1, 3, 'test', 1, now())");
  }
  // GoogleTest constructs the fixture before it calls SetUp, so this store exists before the
  // leader row does; the row is needed only by the first write.
  TradingStopRepo stops{TestPool(), Term(3)};
  Context ctx = Context::Background();
};

// A stop is in force until resumed; one per limit, so writing it again keeps the first; a
// resumed one stays as history and a new stop of the same limit can be in force again.
TEST_F(TradingStopRepoTest, AStopIsInForceOncePerLimitUntilResumed) {
  ASSERT_TRUE(stops.Record(ctx, StopLoss(1, "2024-05-10T18:00:00Z")));
  ASSERT_TRUE(stops.Record(ctx, StopLoss(1, "2024-05-10T18:00:30Z")));  // again: no-op
  models::TradingStop paused;
  paused.Limit = "MAX_FAILED_TRADES_IN_ROW";
  paused.Setting = 3;
  paused.Figure = 3;
  paused.Reason = "3 swaps in a row failed";
  paused.StoppedAt = At("2024-05-10T18:01:00Z");
  ASSERT_TRUE(stops.Record(ctx, paused));

  auto inForce = stops.InForce(ctx);
  ASSERT_TRUE(inForce) << inForce.error().message();
  ASSERT_EQ(inForce->size(), 2u);
  // This refers into the vector that the later assignment to inForce replaces, so `s` must not be
  // used after that point.
  const models::TradingStop& s = (*inForce)[0];
  EXPECT_EQ(s.Limit, "STOP_LOSS_PERCENT");
  EXPECT_EQ(s.Setting, 1);
  EXPECT_EQ(s.Figure, -2.51);
  // 18:00:00 and not 18:00:30: the second Record left the first row untouched.
  EXPECT_EQ(s.StoppedAt, At("2024-05-10T18:00:00Z"));
  EXPECT_EQ(s.Reason, StopLoss(1, "2024-05-10T18:00:00Z").Reason);
  EXPECT_FALSE(s.ResumedAt);
  EXPECT_EQ((*inForce)[1].Limit, "MAX_FAILED_TRADES_IN_ROW");

  ASSERT_TRUE(stops.Resume(ctx, s.ID, At("2024-05-11T09:00:00Z"), "STOP_LOSS_PERCENT 1 -> 5"));
  ASSERT_TRUE(stops.Resume(ctx, s.ID, At("2024-05-12T09:00:00Z"), "again"));  // stays as it was
  inForce = stops.InForce(ctx);
  ASSERT_TRUE(inForce);
  ASSERT_EQ(inForce->size(), 1u);
  EXPECT_EQ((*inForce)[0].Limit, "MAX_FAILED_TRADES_IN_ROW");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trading_stops WHERE resumed_at = "
                     "'2024-05-11T09:00:00Z' AND resume_reason = 'STOP_LOSS_PERCENT 1 -> 5'"),
            1);

  // The earlier stop of this limit is resumed, so the insert meets no conflict. With the
  // failed-trades stop that makes two in force, and three rows counting the resumed one.
  ASSERT_TRUE(stops.Record(ctx, StopLoss(5, "2024-05-11T10:00:00Z")));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trading_stops WHERE resumed_at IS NULL"), 2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trading_stops"), 3);
}

// Only the lead writes: another term's stop or resumption is refused and changes nothing.
TEST_F(TradingStopRepoTest, WritesOfAnotherTermAreFenced) {
  TradingStopRepo old{TestPool(), Term(2)};
  auto refused = old.Record(ctx, StopLoss(1, "2024-05-10T18:00:00Z"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kFenced)) << refused.error().message();
  ASSERT_TRUE(stops.Record(ctx, StopLoss(1, "2024-05-10T18:00:00Z")));
  auto resumed = old.Resume(ctx, 1, At("2024-05-11T09:00:00Z"), "old term");
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().Is(kFenced));
  // The one row in force is the stop that `stops` recorded: the refused insert added nothing and
  // the refused resumption ended nothing.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trading_stops WHERE resumed_at IS NULL"), 1);
}

}  // namespace
}  // namespace morva::repository
