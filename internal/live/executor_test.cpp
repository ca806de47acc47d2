// The executor against a real local chain and the real store: what it refuses before signing,
// a nonce taken by a transaction the service did not sign, and a receipt that vanishes with its
// block.
#include "internal/live/executor.h"

#include <gtest/gtest.h>

#include "internal/chain/abi.h"
#include "internal/repository/gridstate.h"
#include "internal/testing/chain_node.h"
#include "internal/testing/postgres.h"

namespace morva::live {
namespace {

using chain::U256;

class ExecutorTest : public morva::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    auto node = morva::testing::ChainNode::Start({.eth_price = 2000});
    ASSERT_TRUE(node) << node.error().message();
    node_ = std::move(*node);
    wallet_ = node_->accounts()[2];
    auto signer = chain::Signer::FromHex(wallet_.private_key);
    ASSERT_TRUE(signer);
    chain_.settings.ChainID = node_->chain_id();
    chain_.settings.Wallet = signer->address();
    chain_.settings.Token = *chain::Address::Parse(node_->token());
    chain_.settings.WETH = *chain::Address::Parse(node_->weth());
    chain_.settings.Router = *chain::Address::Parse(node_->router());
    chain_.settings.MaxFeePerGas = U256(200'000'000'000ull);
    chain_.settings.Confirmations = 2;
    chain_.rpc = std::make_shared<const chain::RpcClient>(node_->rpc_url());
    chain_.signer = std::make_shared<const chain::Signer>(std::move(*signer));
  }

  // A transaction from the wallet that the service did not sign (the node holds its key).
  void SendFromWallet(const std::string& to, const chain::Bytes& data) {
    json::Value tx = json::Value::object();
    tx["from"] = wallet_.address;
    tx["to"] = to;
    tx["data"] = chain::ToHex(data);
    auto sent = node_->Rpc("eth_sendTransaction", json::Value::array({tx}));
    ASSERT_TRUE(sent) << sent.error().message();
  }
  void Approve(const U256& amount) {
    SendFromWallet(node_->token(),
                   chain::abi::EncodeApprove(*chain::Address::Parse(node_->router()), amount));
  }

  static engine::Submitted Order(engine::Side side, double quantity, double level = 2000) {
    engine::Submitted s;
    s.order.Level = 0;
    s.order.side = side;
    s.order.LevelPrice = level;
    s.order.Price = level;
    s.order.Quantity = quantity;
    s.Intent = side == engine::Side::kBuy ? "swap-0-1" : "swap-0-2";
    return s;
  }

  // The swap prepared and stored as the bot stores it, not sent.
  models::ChainTx Stored(Executor& e, const engine::Submitted& order) {
    auto tx = e.Prepare(ctx_, order, 2000, Time::Now());
    EXPECT_TRUE(tx) << tx.error().message();
    if (!tx) return {};
    models::GridState state;
    state.GridLevelsJSON = "[]";
    auto stored = grid_.SaveSubmission(ctx_, state, *tx);
    EXPECT_TRUE(stored) << stored.error().message();
    return stored.value_or(models::ChainTx{});
  }

  std::unique_ptr<morva::testing::ChainNode> node_;
  morva::testing::ChainAccount wallet_;
  Chain chain_;
  std::shared_ptr<repository::ChainTxRepo> txs_ =
      std::make_shared<repository::ChainTxRepo>(morva::testing::TestPool());
  repository::GridStateRepo grid_{morva::testing::TestPool()};
  Context ctx_ = Context::Background();
};

// Nothing is signed for a swap the wallet or the pool cannot carry out.
TEST_F(ExecutorTest, RefusesBeforeSigningWhatCannotGoThrough) {
  Approve(U256(50) * 1'000'000);  // 50 tokens
  struct Case {
    const char* name;
    engine::Submitted order;
    uint64_t gasCap;
    const char* error;
  };
  const Case cases[] = {
      {"allowance", Order(engine::Side::kBuy, 0.05), 250000,
       "the router may spend 50 of the quote token, this buy up to 100.4"},
      {"ETH", Order(engine::Side::kSell, 20000), 250000, "insufficient ETH: have "},
      {"the pool's limit", Order(engine::Side::kSell, 0.05, 2100), 250000,
       "swap estimate reverted: UniswapV2Router: INSUFFICIENT_OUTPUT_AMOUNT"},
      {"gas cap", Order(engine::Side::kSell, 0.05), 30000, "gas estimate "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chain capped = chain_;
    capped.settings.GasLimit = c.gasCap;
    Executor e(capped, txs_);
    auto tx = e.Prepare(ctx_, c.order, 2000, Time::Now());
    ASSERT_FALSE(tx);
    EXPECT_NE(tx.error().message().find(c.error), std::string::npos) << tx.error().message();
  }
}

// The service's nonce taken by another transaction of the wallet: its swap can never be mined,
// so it ends as dropped (its level armed again) and trading stops.
TEST_F(ExecutorTest, ANonceTakenByAnotherTransactionDropsTheSwapAndStopsTrading) {
  Executor e(chain_, txs_);
  const models::ChainTx tx = Stored(e, Order(engine::Side::kSell, 0.05));
  Approve(U256(1));  // the same nonce, signed elsewhere
  auto ends = e.Reconcile(ctx_, Time::Now());
  ASSERT_TRUE(ends) << ends.error().message();
  ASSERT_EQ(ends->size(), 1u);
  EXPECT_EQ((*ends)[0].move.To, "dropped");
  EXPECT_FALSE((*ends)[0].settled);
  EXPECT_NE((*ends)[0].why.find(std::to_string(tx.Nonce)), std::string::npos);
  EXPECT_TRUE(e.NonceTaken());
}

// A receipt gone with its block puts the row back to sent; the same bytes are mined again and
// the swap settles once it is deep enough.
TEST_F(ExecutorTest, AReceiptThatVanishesWithItsBlockPutsTheRowBackToSent) {
  Executor e(chain_, txs_);
  auto snapshot = node_->Rpc("evm_snapshot");
  ASSERT_TRUE(snapshot);
  const models::ChainTx tx = Stored(e, Order(engine::Side::kSell, 0.05));
  e.Send(ctx_, tx);
  auto ends = e.Reconcile(ctx_, Time::Now());
  ASSERT_TRUE(ends && ends->empty());  // mined, one block deep of two
  EXPECT_EQ(txs_->ByHash(ctx_, tx.TxHash).value()->State, "mined");

  ASSERT_TRUE(node_->Rpc("evm_revert", json::Value::array({*snapshot})));
  ends = e.Reconcile(ctx_, Time::Now());  // back to sent, and broadcast again
  ASSERT_TRUE(ends && ends->empty()) << (ends ? "" : ends.error().message());
  EXPECT_EQ(txs_->ByHash(ctx_, tx.TxHash).value()->State, "sent");
  EXPECT_FALSE(txs_->ByHash(ctx_, tx.TxHash).value()->BlockNumber);
  ASSERT_TRUE(node_->Mine(1));
  ends = e.Reconcile(ctx_, Time::Now());
  ASSERT_TRUE(ends) << ends.error().message();
  ASSERT_EQ(ends->size(), 1u);
  ASSERT_TRUE((*ends)[0].settled);
  EXPECT_EQ((*ends)[0].settled->TxHash, tx.TxHash);
  EXPECT_NEAR((*ends)[0].settled->ETHAmount, 0.05, 1e-12);
  EXPECT_FALSE(e.NonceTaken());
}

}  // namespace
}  // namespace morva::live
