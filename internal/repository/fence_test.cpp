// The fence on the stores' writes: under their term's epoch every write goes through; once another
// epoch is stored (a takeover, or this instance's own next term) each one is refused with nothing
// written, and a write that got past its check holds a takeover back until it has committed.
#include "internal/repository/fence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "internal/repository/stores.h"
#include "internal/repository/store_test_util.h"

namespace morva::repository {
namespace {

using namespace std::chrono_literals;

class FenceTest : public morva::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    StoreEpoch(7);
  }

  static void StoreEpoch(int64_t epoch) {
    ExecSQL("INSERT INTO service_leader VALUES (1, " + std::to_string(epoch) +
            ", 'test', 1, now()) ON CONFLICT (id) DO UPDATE SET epoch = EXCLUDED.epoch");
  }

  int64_t Written() {
    return QueryInt(
        "SELECT (SELECT COUNT(*) FROM price_history) + (SELECT COUNT(*) FROM trade_history) + "
        "(SELECT COUNT(*) FROM support_resistance_history) + (SELECT COUNT(*) FROM grid_state)");
  }

  // Every kind of write the stores make, each as a fresh row.
  std::vector<std::pair<std::string, std::function<Status()>>> Writes() {
    auto ok = [](auto result) -> Status {
      if (!result) return Fail(result.error());
      return Ok();
    };
    models::GridState state;
    state.BasePrice = 2000;
    state.GridLevelsJSON = "[]";
    models::SupportResistance sr;
    sr.Method = "simple";
    sr.LookbackDays = 14;
    sr.Support = 1900;
    sr.Resistance = 2100;
    sr.Midpoint = 2000;
    ++serial;
    const std::string hash = "0xFENCE_" + std::to_string(serial);
    models::PaperWallet wallet;
    wallet.ETHBalance = 1;
    wallet.USDCBalance = 1000;
    return {
        {"price", [=, this] { return ok(stores.prices->Record(ctx, 2000, At("2024-05-10T18:00:00Z"))); }},
        {"sr", [=, this] { return ok(stores.sr->Record(ctx, sr)); }},
        {"trade", [=, this] { return ok(stores.trades->Record(ctx, PaperBuy(hash.c_str()))); }},
        {"grid", [=, this] { return ok(stores.grid->Save(ctx, state)); }},
        {"trade transaction",
         [=, this] {
           models::PricePoint price;
           price.Price = 1960;
           price.Timestamp = At("2024-05-10T18:00:00Z");
           return ok(stores.grid->SaveTrade(ctx, state, PaperBuy((hash + "_T").c_str()), price));
         }},
        {"wallet", [=, this] { return stores.grid->UpdatePaperWallet(ctx, wallet); }},
    };
  }

  Term term{7};
  Stores stores = NewStores(TestPool(), nullptr, term);
  Context ctx = Context::Background();
  int serial = 0;
};

TEST_F(FenceTest, WritesGoThroughUnderTheStoredEpochAndAreRefusedOnceAnotherIsStored) {
  for (auto& [name, write] : Writes()) {
    SCOPED_TRACE(name);
    auto done = write();
    EXPECT_TRUE(done.has_value()) << done.error().message();
  }
  EXPECT_FALSE(term.TakeRefusal());
  const int64_t before = Written();
  ASSERT_GT(before, 0);

  StoreEpoch(8);  // another instance took over
  for (auto& [name, write] : Writes()) {
    SCOPED_TRACE(name);
    auto refused = write();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(kFenced)) << refused.error().message();
    EXPECT_EQ(refused.error().message(),
              "write refused: it was made as epoch 7 but epoch 8 leads: this instance does not lead");
    EXPECT_TRUE(term.TakeRefusal());
  }
  EXPECT_EQ(Written(), before);
}

TEST_F(FenceTest, AnInstanceThatNeverLedWritesNothing) {
  Stores standby = NewStores(TestPool(), nullptr, Term());
  auto refused = standby.prices->Record(ctx, 2000, At("2024-05-10T18:00:00Z"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kFenced));
  EXPECT_EQ(Written(), 0);
}

// The next term is this instance's own: the earlier term's stores, still held by a loop that
// has not finished, are refused all the same, and their refusals are not the new term's.
TEST_F(FenceTest, AWriteOfAnEarlierTermIsRefusedUnderTheNextOne) {
  StoreEpoch(8);
  Term next{8};
  Stores current = NewStores(TestPool(), nullptr, next);
  auto stale = stores.prices->Record(ctx, 2000, At("2024-05-10T18:00:00Z"));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(),
            "write refused: it was made as epoch 7 but epoch 8 leads: this instance does not lead");
  EXPECT_TRUE(current.prices->Record(ctx, 2000, At("2024-05-10T18:00:00Z")).has_value());
  EXPECT_TRUE(term.TakeRefusal());
  EXPECT_FALSE(next.TakeRefusal());
  EXPECT_EQ(Written(), 1);
}

// A trade whose COMMIT got no answer but went in is written again after a takeover: the rewrite
// is refused, yet the trade is reported as what it is, stored.
TEST_F(FenceTest, ATradeStoredBeforeTheTakeoverStandsWhenItsRetryIsFenced) {
  models::GridState state;
  state.BasePrice = 2000;
  state.GridLevelsJSON = "[]";
  const models::Trade trade = PaperBuy("0xSTORED");
  ASSERT_TRUE(stores.grid->SaveTrade(ctx, state, trade, std::nullopt).has_value());
  StoreEpoch(8);
  auto again = stores.grid->SaveTrade(ctx, state, trade, std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->TxHash, trade.TxHash);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM grid_state"), 1);
}

// The check share-locks the epoch's row: a takeover that comes while a checked write is still
// open waits for its COMMIT, so it never starts from a state that lacks that write.
TEST_F(FenceTest, ATakeoverWaitsForAWriteThatPassedItsCheck) {
  auto tx = TestPool()->Begin(ctx);
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO price_history (timestamp, price, trading_day, source) "
                            "VALUES (now(), 1, current_date, 'test')")
                  .has_value());
  ASSERT_TRUE(CheckFence(*tx, ctx, term).has_value());

  auto takeover = std::async(std::launch::async, [] {
    StoreEpoch(8);
    return QueryInt("SELECT COUNT(*) FROM price_history");
  });
  EXPECT_EQ(takeover.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(tx->Commit(ctx).has_value());
  EXPECT_EQ(takeover.get(), 1);
}

}  // namespace
}  // namespace morva::repository
