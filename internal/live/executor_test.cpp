// The executor against a real local chain and the real store: what it refuses before signing,
// a nonce taken by a transaction the service did not sign (with and without a replacement in
// play), and a receipt that vanishes with its block.
#include "internal/live/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "internal/chain/abi.h"
#include "internal/live/live_test_support.h"
#include "internal/repository/gridstate.h"
#include "internal/testing/chain_node.h"
#include "internal/platform/http_client.h"
#include "internal/testing/fake_http_server.h"
#include "internal/testing/log_capture.h"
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
    auto local = testsupport::LocalChain(*node_, wallet_, 2);
    ASSERT_TRUE(local);
    chain_ = std::move(*local);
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
    s.Triggered.Level = 0;
    s.Triggered.Direction = side;
    s.Triggered.LevelPrice = level;
    s.Triggered.Price = level;
    s.Triggered.Quantity = quantity;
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

// What a transaction not mined yet may spend is not the next one's: the balances and the
// allowance read at the latest block do not show it, so a second trade checked against them
// alone would pass the node's estimate and revert (or stick) once the first is mined.
TEST_F(ExecutorTest, TheTransactionsInFlightHoldWhatTheyMaySpend) {
  auto setETH = [&](const U256& wei) {
    ASSERT_TRUE(node_->Rpc("hardhat_setBalance",
                           json::Value::array({wallet_.address, chain::FormatQuantity(wei)})));
  };
  auto keepTokens = [&](const U256& keep) {
    // transfer(address, uint256) takes approve's arguments.
    chain::Bytes data = chain::abi::EncodeApprove(
        *chain::Address::Parse(node_->accounts()[3].address),
        node_->TokenBalance(wallet_.address).value() - keep);
    const uint8_t transfer[] = {0xa9, 0x05, 0x9c, 0xbb};
    std::copy(std::begin(transfer), std::end(transfer), data.begin());
    SendFromWallet(node_->token(), data);
  };
  const U256 tokens = 1'000'000;
  struct Case {
    const char* name;
    std::function<void()> fund;
    engine::Side side;
    const char* error;
  };
  const Case cases[] = {
      {"allowance", [&] { Approve(U256(150) * tokens); }, engine::Side::kBuy,
       "the router may spend 150 of the quote token (100.49"},
      // Two sales of 0.05 ETH (and their gas, a few gwei a unit here) need more than 0.08.
      {"ETH", [&] { setETH(U256(80'000'000'000'000'000ull)); }, engine::Side::kSell,
       "held by the transactions in flight"},
      {"quote token",
       [&] {
         setETH(U256(10'000'000'000'000'000'000ull));
         Approve(U256(1000) * tokens);
         keepTokens(U256(150) * tokens);
       },
       engine::Side::kBuy, "insufficient quote token: have 150, need up to 100.49"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(morva::testing::QueryInt("WITH d AS (DELETE FROM chain_transactions RETURNING 1) "
                                         "SELECT COUNT(*) FROM d") >= 0);
    c.fund();
    Executor e(chain_, txs_);
    // The first trade signed and stored, not mined yet.
    const models::ChainTx first = Stored(e, Order(c.side, 0.05));
    ASSERT_FALSE(first.TxHash.empty());
    engine::Submitted second = Order(c.side, 0.05);
    second.Triggered.Level = 1;
    second.Intent = "swap-1-1";
    auto tx = e.Prepare(ctx_, second, 2000, Time::Now());
    ASSERT_FALSE(tx) << "signed " << tx->TxHash << " beside " << first.TxHash;
    EXPECT_NE(tx.error().message().find(c.error), std::string::npos) << tx.error().message();
  }
}

// The service's nonce taken by another transaction of the wallet: its swap can never be mined,
// so it ends as dropped (its level armed again) and trading stops.
TEST_F(ExecutorTest, ANonceTakenByAnotherTransactionDropsTheSwapAndStopsTrading) {
  Executor e(chain_, txs_);
  const models::ChainTx tx = Stored(e, Order(engine::Side::kSell, 0.05));
  Approve(U256(1));  // the same nonce, signed elsewhere
  // Taken once the other transaction is CHAIN_CONFIRMATIONS (2) deep, not before.
  auto pass = e.Reconcile(ctx_, Time::Now());
  ASSERT_TRUE(pass && pass->ends.empty()) << (pass ? "" : pass.error().message());
  EXPECT_FALSE(e.NonceTaken());
  ASSERT_TRUE(node_->Mine(1));
  pass = e.Reconcile(ctx_, Time::Now());
  ASSERT_TRUE(pass) << pass.error().message();
  ASSERT_EQ(pass->ends.size(), 1u);
  EXPECT_EQ(pass->ends[0].move.To, "dropped");
  EXPECT_FALSE(pass->ends[0].settled);
  EXPECT_NE(pass->ends[0].why.find(std::to_string(tx.Nonce)), std::string::npos);
  EXPECT_TRUE(e.NonceTaken());
}

// Another transaction of the wallet takes the swap's place in the node's pool with far higher
// fees: the swap's replacement is refused as underpriced (said once, however often it is
// broadcast), both of the service's hashes stay watched, and once the other one is mined the
// intent ends dropped, not replaced, and trading stops.
TEST_F(ExecutorTest, AReplacementRefusedAsUnderpricedKeepsTheNonceWatchedUntilItIsTaken) {
  Executor e(chain_, txs_);
  ASSERT_TRUE(node_->SetAutomine(false));
  const models::ChainTx tx = Stored(e, Order(engine::Side::kSell, 0.05));
  e.Send(ctx_, tx);
  json::Value other = json::Value::object();
  other["from"] = wallet_.address;
  other["to"] = wallet_.address;
  other["nonce"] = chain::FormatQuantity(U256(tx.Nonce));
  other["maxFeePerGas"] = chain::FormatQuantity(U256(150'000'000'000ull));
  other["maxPriorityFeePerGas"] = chain::FormatQuantity(U256(100'000'000'000ull));
  ASSERT_TRUE(node_->Rpc("eth_sendTransaction", json::Value::array({other})));

  morva::testing::LogCapture logs;
  const Time later = Time::Now().Add(std::chrono::minutes(3));  // past ReplaceAfter (120 s)
  auto pass = e.Reconcile(ctx_, later);
  ASSERT_TRUE(pass) << pass.error().message();
  ASSERT_EQ(pass->stuck.size(), 1u);
  auto replaced = e.Replace(ctx_, pass->stuck[0], later);
  ASSERT_TRUE(replaced && replaced->tx) << (replaced ? replaced->capped : replaced.error().message());
  e.Send(ctx_, *replaced->tx);
  for (int i = 0; i < 3; ++i) {  // broadcast again at each pass; the replacement not due yet
    pass = e.Reconcile(ctx_, Time::Now());
    ASSERT_TRUE(pass && pass->ends.empty() && pass->stuck.empty());
  }
  int refusals = 0;
  for (const std::string& line : logs.OutLines()) {
    if (line.find("as underpriced") != std::string::npos) ++refusals;
  }
  EXPECT_EQ(refusals, 1) << logs.Out();
  EXPECT_EQ(txs_->ByHash(ctx_, tx.TxHash).value()->State, "replaced");

  ASSERT_TRUE(node_->Mine(2));  // the other one mined, CHAIN_CONFIRMATIONS deep
  pass = e.Reconcile(ctx_, Time::Now());
  ASSERT_TRUE(pass) << pass.error().message();
  ASSERT_EQ(pass->ends.size(), 1u);
  EXPECT_EQ(pass->ends[0].move.TxHash, replaced->tx->TxHash);
  EXPECT_EQ(pass->ends[0].move.To, "dropped");
  EXPECT_TRUE(e.NonceTaken());
  EXPECT_EQ(txs_->ByHash(ctx_, tx.TxHash).value()->State, "replaced");
}

// A replacement the wallet cannot pay for at its raised fee is neither stored nor announced:
// the node would refuse it, and the stuck transaction it replaces is all the chain has.
TEST_F(ExecutorTest, NoReplacementTheWalletCannotPayFor) {
  Executor e(chain_, txs_);
  ASSERT_TRUE(node_->SetAutomine(false));
  const models::ChainTx tx = Stored(e, Order(engine::Side::kSell, 0.05));
  e.Send(ctx_, tx);
  // Enough for the transaction as it is, not for an eighth more on its fee.
  const U256 cost = U256(tx.GasLimit) * *chain::ParseDecimal(tx.MaxFeePerGas) +
                    *chain::ParseDecimal(tx.ETHAmountWei);
  ASSERT_TRUE(node_->Rpc("hardhat_setBalance",
                         json::Value::array({wallet_.address, chain::FormatQuantity(cost)})));
  const Time later = Time::Now().Add(std::chrono::minutes(3));
  auto pass = e.Reconcile(ctx_, later);
  ASSERT_TRUE(pass) << pass.error().message();
  ASSERT_EQ(pass->stuck.size(), 1u);
  auto replaced = e.Replace(ctx_, pass->stuck[0], later);
  ASSERT_FALSE(replaced) << "replaced by " << (replaced->tx ? replaced->tx->TxHash : "nothing");
  EXPECT_NE(replaced.error().message().find("insufficient ETH for the raised fee"),
            std::string::npos)
      << replaced.error().message();
  EXPECT_EQ(txs_->ByHash(ctx_, tx.TxHash).value()->State, "sent");
  EXPECT_EQ(morva::testing::QueryInt("SELECT COUNT(*) FROM chain_transactions"), 1);
}

// A node a block behind the one that answered the count (a provider's nodes behind one
// address, or a block reorganised between the two answers) has no receipt yet for a swap mined
// in the latest block: that is no other transaction taking its nonce. The swap is not dropped,
// and settles once its receipt is seen deep enough.
TEST_F(ExecutorTest, AReceiptNotSeenYetBesideACountThatHasItIsNoTakenNonce) {
  std::atomic<bool> behind{false};
  morva::testing::FakeHttpServer front;
  front.HandleFunc("/", [&](const morva::testing::RecordedRequest& req) {
    auto call = json::Parse(req.body);
    if (behind && call && call->is_object() &&
        (*call)["method"] == "eth_getTransactionReceipt") {
      json::Value answer = {{"jsonrpc", "2.0"}, {"id", (*call)["id"]}, {"result", nullptr}};
      return morva::testing::FakeResponse::Json(200, json::Encode(answer));
    }
    auto forwarded = http::NewRequest("POST", node_->rpc_url(), req.body);
    if (!forwarded) return morva::testing::FakeResponse::Text(500, "request");
    forwarded->headers.Add("Content-Type", "application/json");
    http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(15)});
    auto res = client.Do(Context::Background(), *forwarded);
    if (!res) return morva::testing::FakeResponse::Text(502, res.error().message());
    return morva::testing::FakeResponse::Json(res->status, res->body);
  });
  Chain viaFront = chain_;
  viaFront.rpc = std::make_shared<const chain::RpcClient>(front.URL() + "/");
  Executor e(viaFront, txs_);
  const models::ChainTx tx = Stored(e, Order(engine::Side::kSell, 0.05));
  e.Send(ctx_, tx);  // mined at once, in the latest block
  behind = true;
  auto pass = e.Reconcile(ctx_, Time::Now());
  ASSERT_TRUE(pass) << pass.error().message();
  EXPECT_TRUE(pass->ends.empty()) << pass->ends[0].move.To << ": " << pass->ends[0].why;
  EXPECT_FALSE(e.NonceTaken());
  EXPECT_EQ(txs_->ByHash(ctx_, tx.TxHash).value()->State, "sent");

  behind = false;
  pass = e.Reconcile(ctx_, Time::Now());  // mined, one block deep of two
  ASSERT_TRUE(pass && pass->ends.empty()) << (pass ? "" : pass.error().message());
  ASSERT_TRUE(node_->Mine(1));
  pass = e.Reconcile(ctx_, Time::Now());
  ASSERT_TRUE(pass) << pass.error().message();
  ASSERT_EQ(pass->ends.size(), 1u);
  EXPECT_EQ(pass->ends[0].move.To, "settled");
  ASSERT_TRUE(pass->ends[0].settled);
  EXPECT_FALSE(e.NonceTaken());
}

// A receipt gone with its block puts the row back to sent; the same bytes are mined again and
// the swap settles once it is deep enough.
TEST_F(ExecutorTest, AReceiptThatVanishesWithItsBlockPutsTheRowBackToSent) {
  Executor e(chain_, txs_);
  auto snapshot = node_->Rpc("evm_snapshot");
  ASSERT_TRUE(snapshot);
  const models::ChainTx tx = Stored(e, Order(engine::Side::kSell, 0.05));
  e.Send(ctx_, tx);
  auto pass = e.Reconcile(ctx_, Time::Now());
  ASSERT_TRUE(pass && pass->ends.empty());  // mined, one block deep of two
  EXPECT_EQ(txs_->ByHash(ctx_, tx.TxHash).value()->State, "mined");

  ASSERT_TRUE(node_->Rpc("evm_revert", json::Value::array({*snapshot})));
  pass = e.Reconcile(ctx_, Time::Now());  // back to sent, and broadcast again
  ASSERT_TRUE(pass && pass->ends.empty()) << (pass ? "" : pass.error().message());
  EXPECT_EQ(txs_->ByHash(ctx_, tx.TxHash).value()->State, "sent");
  EXPECT_FALSE(txs_->ByHash(ctx_, tx.TxHash).value()->BlockNumber);
  ASSERT_TRUE(node_->Mine(1));
  pass = e.Reconcile(ctx_, Time::Now());
  ASSERT_TRUE(pass) << pass.error().message();
  ASSERT_EQ(pass->ends.size(), 1u);
  ASSERT_TRUE(pass->ends[0].settled);
  EXPECT_EQ(pass->ends[0].settled->TxHash, tx.TxHash);
  EXPECT_NEAR(pass->ends[0].settled->ETHAmount, 0.05, 1e-12);
  EXPECT_FALSE(e.NonceTaken());
}

class ApprovalTest : public ExecutorTest {
 protected:
  // The router's allowance over the wallet's tokens, on the chain.
  U256 Allowance() {
    auto allowance = node_->Rpc(
        "eth_call",
        json::Value::array(
            {json::Value{{"to", node_->token()},
                         {"data", chain::ToHex(chain::abi::EncodeAllowance(
                                      chain_.settings.Wallet, chain_.settings.Router))}},
             "latest"}));
    EXPECT_TRUE(allowance && allowance->is_string());
    auto bytes = chain::ParseHex(allowance.value_or("0x").get<std::string>());
    return bytes ? chain::abi::DecodeUint256(*bytes).value_or(0) : 0;
  }
  models::ChainTx StoredApproval(Executor& e) {
    auto tx = e.PrepareApproval(ctx_, Time::Now());
    EXPECT_TRUE(tx) << tx.error().message();
    if (!tx) return {};
    auto stored = txs_->Insert(ctx_, *tx);
    EXPECT_TRUE(stored) << stored.error().message();
    return stored.value_or(models::ChainTx{});
  }
  const U256 cap_ = U256(500) * 1'000'000;  // 500 tokens
};

// A buy beyond the allowance waits for one approve(router, cap) in the wallet's nonce sequence;
// once it is confirmed the allowance on the chain is the cap and the buy is signed next.
TEST_F(ApprovalTest, ABuyBeyondTheAllowanceWaitsForAnApprovalOfTheCap) {
  chain_.settings.AllowanceCap = cap_;
  Executor e(chain_, txs_);
  const auto buy = Order(engine::Side::kBuy, 0.05);
  auto needs = e.Prepare(ctx_, buy, 2000, Time::Now());
  ASSERT_FALSE(needs);
  EXPECT_TRUE(needs.error().Is(kApprovalNeeded)) << needs.error().message();

  ASSERT_TRUE(node_->SetAutomine(false));
  const models::ChainTx approval = StoredApproval(e);
  EXPECT_EQ(approval.Kind, "approve");
  EXPECT_EQ(approval.TokenLimit, "500000000");
  auto waits = e.Prepare(ctx_, buy, 2000, Time::Now());
  ASSERT_FALSE(waits);
  EXPECT_TRUE(waits.error().Is(kApprovalPending)) << waits.error().message();
  EXPECT_NE(waits.error().message().find(approval.TxHash), std::string::npos);
  // Not broadcast yet: the reconciliation sends it, as a swap's after a crash.
  auto ends = e.Reconcile(ctx_, Time::Now());
  ASSERT_TRUE(ends && ends->ends.empty());
  ASSERT_TRUE(node_->SetAutomine(true));
  ASSERT_TRUE(node_->Mine(1));
  ends = e.Reconcile(ctx_, Time::Now());  // mined, one block deep of two
  ASSERT_TRUE(ends && ends->ends.empty());
  // Mined, so its block covers the buy; still the buy waits until it is confirmed.
  waits = e.Prepare(ctx_, buy, 2000, Time::Now());
  ASSERT_FALSE(waits);
  EXPECT_TRUE(waits.error().Is(kApprovalPending)) << waits.error().message();
  EXPECT_TRUE(e.TakeNotices().empty());
  ASSERT_TRUE(node_->Mine(1));
  ends = e.Reconcile(ctx_, Time::Now());
  ASSERT_TRUE(ends) << ends.error().message();
  EXPECT_TRUE(ends->ends.empty()) << "an approval's end is not a swap's";
  EXPECT_EQ(txs_->ByHash(ctx_, approval.TxHash).value()->State, "settled");
  const auto notices = e.TakeNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("Router approved: it may spend up to 500 of the quote token"),
            std::string::npos)
      << notices[0];
  EXPECT_EQ(Allowance(), cap_);

  auto swap = e.Prepare(ctx_, buy, 2000, Time::Now());
  ASSERT_TRUE(swap) << swap.error().message();
  EXPECT_EQ(swap->Nonce, approval.Nonce + 1);
}

// Without a cap, or with one below the buy, nothing is signed and the line says what to do.
TEST_F(ApprovalTest, WithoutACapOrBelowTheBuyTheOperatorApproves) {
  const std::pair<U256, const char*> cases[] = {
      {0, "approve the router for more (or set ROUTER_ALLOWANCE_CAP)"},
      {U256(100) * 1'000'000, "above ROUTER_ALLOWANCE_CAP 100: raise it or approve the router"},
  };
  for (const auto& [cap, line] : cases) {
    SCOPED_TRACE(line);
    chain_.settings.AllowanceCap = cap;
    Executor e(chain_, txs_);
    auto tx = e.Prepare(ctx_, Order(engine::Side::kBuy, 0.05), 2000, Time::Now());
    ASSERT_FALSE(tx);
    EXPECT_FALSE(tx.error().Is(kApprovalNeeded));
    EXPECT_NE(tx.error().message().find(line), std::string::npos) << tx.error().message();
  }
  EXPECT_EQ(morva::testing::QueryInt("SELECT COUNT(*) FROM chain_transactions"), 0);
}

// An approval mined but reverted (here out of gas) ends as reverted with one line, and no
// other approval is signed: the buys are refused until the operator acts.
TEST_F(ApprovalTest, ARevertedApprovalIsToldOnceAndNotSignedAgain) {
  chain_.settings.AllowanceCap = cap_;
  Executor e(chain_, txs_);
  auto prepared = e.PrepareApproval(ctx_, Time::Now());
  ASSERT_TRUE(prepared) << prepared.error().message();
  // The same approval with too little gas to finish.
  chain::Eip1559Tx starved;
  starved.chain_id = chain_.settings.ChainID;
  starved.nonce = static_cast<uint64_t>(prepared->Nonce);
  starved.max_fee_per_gas = *chain::ParseDecimal(prepared->MaxFeePerGas);
  starved.max_priority_fee_per_gas = *chain::ParseDecimal(prepared->MaxPriorityFeePerGas);
  starved.gas_limit = 25000;
  starved.to = chain_.settings.Token;
  starved.data = chain::abi::EncodeApprove(chain_.settings.Router, cap_);
  auto signed_ = chain_.signer->Sign(starved);
  ASSERT_TRUE(signed_);
  prepared->RawTx = chain::ToHex(signed_->raw);
  prepared->TxHash = chain::ToHex(signed_->hash);
  prepared->GasLimit = 25000;
  auto stored = txs_->Insert(ctx_, *prepared);
  ASSERT_TRUE(stored) << stored.error().message();
  e.Send(ctx_, *stored);
  auto ends = e.Reconcile(ctx_, Time::Now());
  ASSERT_TRUE(ends) << ends.error().message();
  EXPECT_TRUE(ends->ends.empty());
  EXPECT_EQ(txs_->ByHash(ctx_, stored->TxHash).value()->State, "reverted");
  const auto notices = e.TakeNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("reverted"), std::string::npos) << notices[0];
  EXPECT_EQ(Allowance(), 0);

  for (int check = 0; check < 3; ++check) {
    auto buy = e.Prepare(ctx_, Order(engine::Side::kBuy, 0.05), 2000, Time::Now());
    ASSERT_FALSE(buy);
    EXPECT_FALSE(buy.error().Is(kApprovalNeeded));
    EXPECT_NE(buy.error().message().find("approves no more until a restart"), std::string::npos)
        << buy.error().message();
  }
  EXPECT_TRUE(e.TakeNotices().empty());
  EXPECT_EQ(morva::testing::QueryInt("SELECT COUNT(*) FROM chain_transactions"), 1);
}

}  // namespace
}  // namespace morva::live
