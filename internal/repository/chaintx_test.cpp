#include "internal/repository/chaintx.h"

#include <gtest/gtest.h>

#include "internal/repository/gridstate.h"
#include "internal/repository/store_test_util.h"

namespace morva::repository {
namespace {

constexpr const char* kPendingLevels =
    R"([{"index":0,"price":1960,"side":"buy","quantity":0.051,"filled":false,"pending":"swap-0-1"}])";
constexpr const char* kArmedLevels =
    R"([{"index":0,"price":1960,"side":"buy","quantity":0.051,"filled":false}])";
// The most a uint256 holds: amounts must come back to the unit.
constexpr const char* kMaxU256 =
    "115792089237316195423570985008687907853269984665640564039457584007913129639935";

models::GridState Levels(const char* json) {
  models::GridState gs;
  gs.BasePrice = 2000;
  gs.GridLevelsJSON = json;
  return gs;
}

models::ChainTx Signed(const char* hash, int64_t nonce, const char* intent = "swap-0-1") {
  models::ChainTx tx;
  tx.Intent = intent;
  tx.GridLevel = 0;
  tx.Side = "buy";
  tx.ETHAmountWei = "51000000000000000";
  tx.TokenLimit = kMaxU256;
  tx.TickPrice = 1955.5;
  tx.ChainID = 31337;
  tx.From = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
  tx.Nonce = nonce;
  tx.TxHash = hash;
  tx.RawTx = "0x02f8";
  tx.MaxFeePerGas = "30000000000";
  tx.MaxPriorityFeePerGas = "1000000000";
  tx.GasLimit = 200000;
  tx.SignedAt = At("2024-05-10T18:00:00Z");
  return tx;
}

ChainTxTransition Move(const char* hash, const char* from, const char* to) {
  ChainTxTransition t;
  t.TxHash = hash;
  t.From = from;
  t.To = to;
  t.At = At("2024-05-10T18:00:05Z");
  return t;
}

class ChainTxRepoTest : public morva::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    ExecSQL("INSERT INTO service_leader VALUES (1, 3, 'test', 1, now())");
  }
  Term term{3};
  GridStateRepo grid{TestPool(), nullptr, term};
  ChainTxRepo txs{TestPool(), term};
  Context ctx = Context::Background();
};

// A swap's row and its pending level are one write, and the row then walks its states, each
// step taken once.
TEST_F(ChainTxRepoTest, ASwapIsStoredWithItsLevelAndWalksItsStatesOnce) {
  auto stored = grid.SaveSubmission(ctx, Levels(kPendingLevels), Signed("0xaa", 0));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->State, "signed");
  EXPECT_EQ(stored->TokenLimit, kMaxU256);
  EXPECT_EQ(stored->ETHAmountWei, "51000000000000000");
  auto active = grid.GetActive(ctx);
  ASSERT_TRUE(active && *active);
  EXPECT_NE((*active)->GridLevelsJSON.find("\"pending\": \"swap-0-1\""), std::string::npos)
      << (*active)->GridLevelsJSON;

  EXPECT_EQ(txs.MaxNonce(ctx, 31337, "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266").value(), 0);
  EXPECT_EQ(txs.MaxNonce(ctx, 1, "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266").value(),
            std::nullopt);

  ASSERT_TRUE(txs.Advance(ctx, Move("0xaa", "signed", "sent")));
  auto again = txs.Advance(ctx, Move("0xaa", "signed", "sent"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kStaleTransition));
  ChainTxTransition mined = Move("0xaa", "sent", "mined");
  mined.BlockNumber = 12;
  mined.BlockHash = "0xb10c";
  mined.GasUsed = "120000";
  mined.EffectiveGasPrice = "1875000000";
  ASSERT_TRUE(txs.Advance(ctx, mined));
  auto row = txs.ByHash(ctx, "0xaa");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->BlockNumber, 12);
  EXPECT_EQ((*row)->GasUsed, "120000");
  EXPECT_TRUE((*row)->SentAt && (*row)->MinedAt);
  // Its block reorganised away: back to sent, without the block's facts.
  ASSERT_TRUE(txs.Advance(ctx, Move("0xaa", "mined", "sent")));
  row = txs.ByHash(ctx, "0xaa");
  EXPECT_FALSE((*row)->BlockNumber || (*row)->GasUsed || (*row)->MinedAt);
  ASSERT_EQ(txs.Unfinished(ctx).value().size(), 1u);

  // Settled: the trade and the filled level come with it, once.
  ASSERT_TRUE(txs.Advance(ctx, mined));
  ASSERT_TRUE(txs.Advance(ctx, Move("0xaa", "mined", "confirmed")));
  models::Trade trade = PaperBuy("0xaa");
  trade.IsPaperTrade = false;
  ASSERT_TRUE(grid.SaveSwapEnd(ctx, Levels(kArmedLevels), Move("0xaa", "confirmed", "settled"),
                               trade));
  auto twice =
      grid.SaveSwapEnd(ctx, Levels(kArmedLevels), Move("0xaa", "confirmed", "settled"), trade);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(kStaleTransition));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trade_history WHERE tx_hash = '0xaa'"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM grid_state"), 2);
  EXPECT_TRUE(txs.Unfinished(ctx).value().empty());
  EXPECT_EQ(txs.ByHash(ctx, "0xaa").value()->State, "settled");
}

// Nothing of a swap is stored when any part is refused: a nonce or an intent another live row
// holds, or a write after the lead was lost.
TEST_F(ChainTxRepoTest, ARefusedSwapLeavesNeitherItsRowNorItsPendingLevel) {
  ASSERT_TRUE(grid.SaveSubmission(ctx, Levels(kPendingLevels), Signed("0xaa", 4)));
  struct Case {
    const char* name;
    models::ChainTx tx;
    bool fenced = false;
  };
  const Case cases[] = {
      {"same nonce", Signed("0xbb", 4, "swap-1-2")},
      {"same intent", Signed("0xcc", 5)},
      {"lead lost", Signed("0xdd", 5, "swap-1-2"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fenced) ExecSQL("UPDATE service_leader SET epoch = 4");
    auto refused = grid.SaveSubmission(ctx, Levels(kArmedLevels), c.tx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(c.fenced, refused.error().Is(kFenced)) << refused.error().message();
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chain_transactions"), 1);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM grid_state"), 1);
  }
  // A dropped transaction gives its nonce back.
  ExecSQL("UPDATE service_leader SET epoch = 3");
  ASSERT_TRUE(txs.Advance(ctx, Move("0xaa", "signed", "dropped")));
  EXPECT_TRUE(grid.SaveSubmission(ctx, Levels(kPendingLevels), Signed("0xee", 4)));
}

models::ChainTx Approval(const char* hash, int64_t nonce) {
  models::ChainTx tx = Signed(hash, nonce, "");
  tx.Intent = "approve-" + std::to_string(nonce);
  tx.Kind = "approve";
  tx.TokenLimit = "5000000000";
  return tx;
}

// An approval is a row of its own (no grid state comes with it), without a swap's fields, in the
// one nonce sequence of the account; at most one is in flight at a time; and it is fenced.
TEST_F(ChainTxRepoTest, AnApprovalIsARowOfItsOwnInTheAccountsNonceSequence) {
  const std::string from = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
  ASSERT_TRUE(grid.SaveSubmission(ctx, Levels(kPendingLevels), Signed("0xaa", 0)));
  auto stored = txs.Insert(ctx, Approval("0xa1", 1));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Kind, "approve");
  EXPECT_EQ(stored->State, "signed");
  EXPECT_EQ(stored->TokenLimit, "5000000000");
  EXPECT_EQ(stored->Intent, "approve-1");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chain_transactions WHERE kind = 'approve' AND "
                     "grid_level IS NULL AND side IS NULL AND eth_amount_wei IS NULL AND "
                     "tick_price IS NULL"),
            1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM grid_state"), 1);
  EXPECT_EQ(txs.MaxNonce(ctx, 31337, from).value(), 1);
  ASSERT_EQ(txs.Unfinished(ctx).value().size(), 2u);
  EXPECT_EQ(txs.Unfinished(ctx).value()[1].Kind, "approve");
  EXPECT_EQ(txs.LatestApproval(ctx, 31337, from).value()->TxHash, "0xa1");
  EXPECT_EQ(txs.LatestApproval(ctx, 1, from).value(), std::nullopt);

  struct Case {
    const char* name;
    models::ChainTx tx;
    bool fenced = false;
  };
  const Case cases[] = {
      {"a second approval in flight", Approval("0xa2", 2)},
      {"a swap's nonce", Approval("0xa3", 0)},
      {"lead lost", Approval("0xa4", 2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fenced) {
      ASSERT_TRUE(txs.Advance(ctx, Move("0xa1", "signed", "reverted")));
      ExecSQL("UPDATE service_leader SET epoch = 4");
    }
    auto refused = txs.Insert(ctx, c.tx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(c.fenced, refused.error().Is(kFenced)) << refused.error().message();
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chain_transactions"), 2);
  }
  // A swap's nonce is not an approval's either.
  ExecSQL("UPDATE service_leader SET epoch = 3");
  EXPECT_FALSE(grid.SaveSubmission(ctx, Levels(kPendingLevels), Signed("0xbb", 1, "swap-1-2")));
  // Once the first has ended (reverted, above), the next one may be signed.
  auto next = txs.Insert(ctx, Approval("0xa5", 2));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(txs.LatestApproval(ctx, 31337, from).value()->TxHash, "0xa5");
}

// A swap's row must hold its swap's fields, whatever writes it.
TEST_F(ChainTxRepoTest, ASwapWithoutItsLevelIsRefused) {
  auto refused = TestPool()->Exec(
      ctx, "INSERT INTO chain_transactions (kind, intent, token_limit, chain_id, from_address, "
           "nonce, tx_hash, raw_tx, max_fee_per_gas, max_priority_fee_per_gas, gas_limit, state, "
           "signed_at, updated_at) VALUES ('swap', 'swap-1-1', 1, 31337, '0xabc', 0, '0xa1', "
           "'0x02', 1, 1, 21000, 'signed', now(), now())");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("chain_transactions_swap_fields"), std::string::npos)
      << refused.error().message();
}

// A replacement retires its row and takes the nonce in one write, once; the replaced row is
// watched while the intent is unfinished, and when it is the one mined it takes the place back.
TEST_F(ChainTxRepoTest, AReplacementTakesTheNonceOnceAndTheReplacedRowCanTakeItBack) {
  ASSERT_TRUE(grid.SaveSubmission(ctx, Levels(kPendingLevels), Signed("0xaa", 4)));
  ASSERT_TRUE(txs.Advance(ctx, Move("0xaa", "signed", "sent")));
  const Time at = At("2024-05-10T18:02:05Z");
  auto next = txs.Replace(ctx, "0xaa", Signed("0xbb", 4), at);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->State, "signed");
  // A second writer replacing the same row finds it replaced already; nothing is stored.
  auto twice = txs.Replace(ctx, "0xaa", Signed("0xcc", 4), at);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(kStaleTransition));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chain_transactions"), 2);
  auto live = txs.Unfinished(ctx).value();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].TxHash, "0xbb");
  auto watched = txs.Superseded(ctx).value();
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched[0].TxHash, "0xaa");

  ChainTxTransition mined = Move("0xaa", "replaced", "mined");
  mined.BlockNumber = 12;
  ASSERT_TRUE(txs.TakeOver(ctx, "0xbb", "signed", mined));
  EXPECT_EQ(txs.ByHash(ctx, "0xaa").value()->State, "mined");
  EXPECT_EQ(txs.ByHash(ctx, "0xaa").value()->BlockNumber, 12);
  EXPECT_EQ(txs.ByHash(ctx, "0xbb").value()->State, "replaced");
  EXPECT_EQ(txs.Unfinished(ctx).value().at(0).TxHash, "0xaa");
  // Once the intent ends, its replaced rows are watched no more.
  ASSERT_TRUE(txs.Advance(ctx, Move("0xaa", "mined", "reverted")));
  EXPECT_TRUE(txs.Superseded(ctx).value().empty());
}

TEST(NextNonceTest, OnePastTheServicesOwnOrTheChainsCount) {
  struct Case {
    std::optional<int64_t> stored;
    int64_t chain;
    int64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 0, 0},  // a fresh wallet
      {std::nullopt, 7, 7},  // a wallet used before this service
      {4, 3, 5},             // the service's own row not mined yet: never reused
      {4, 9, 9},             // the wallet used from elsewhere meanwhile
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextNonce(c.stored, c.chain), c.want) << c.stored.value_or(-1) << " " << c.chain;
  }
}

// The gas spent is what the mined rows paid, exactly summed, reverted ones included; a row not
// mined (or back to sent) has paid nothing yet.
TEST_F(ChainTxRepoTest, GasSpentSumsWhatTheMinedRowsPaid) {
  auto none = txs.GasSpentETH(ctx);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0);
  ASSERT_TRUE(grid.SaveSubmission(ctx, Levels(kPendingLevels), Signed("0xaa", 0)));
  ASSERT_TRUE(txs.Advance(ctx, Move("0xaa", "signed", "sent")));
  ExecSQL("INSERT INTO chain_transactions (intent, grid_level, side, eth_amount_wei, token_limit, "
          "tick_price, chain_id, from_address, nonce, tx_hash, raw_tx, max_fee_per_gas, "
          "max_priority_fee_per_gas, gas_limit, state, signed_at, updated_at, gas_used, "
          "effective_gas_price) VALUES "
          "('swap-1-1', 1, 'buy', 1, 1, 1, 31337, '0xf3', 1, '0xb1', '0x', 1, 1, 1, 'settled', "
          "now(), now(), 120000, 2500000000), "
          "('swap-2-1', 2, 'buy', 1, 1, 1, 31337, '0xf3', 2, '0xb2', '0x', 1, 1, 1, 'reverted', "
          "now(), now(), 45000, 3000000000)");
  auto spent = txs.GasSpentETH(ctx);
  ASSERT_TRUE(spent) << spent.error().message();
  EXPECT_DOUBLE_EQ(*spent, 0.000435);  // 120000 x 2.5 gwei + 45000 x 3 gwei
}

}  // namespace
}  // namespace morva::repository
