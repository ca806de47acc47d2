// The client, the ABI and the signer against a real node with the real router: what a live swap
// does, from the quote to the receipt's Swap log, and a node's own form of a revert.
#include <gtest/gtest.h>

#include <memory>

#include "internal/chain/abi.h"
#include "internal/chain/rpc.h"
#include "internal/chain/signer.h"
#include "internal/testing/chain_node.h"

namespace morva::chain {
namespace {

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = testing::ChainNode::Start({.eth_price = 2000});
    ASSERT_TRUE(node.has_value()) << node.error().message();
    node_ = std::move(*node);
    client_ = std::make_unique<RpcClient>(node_->rpc_url());
    weth_ = *Address::Parse(node_->weth());
    token_ = *Address::Parse(node_->token());
    router_ = *Address::Parse(node_->router());
  }

  // A swap of 1 ETH for tokens from `signer`, with `amount_out_min` as its limit.
  Eip1559Tx SellOneEth(const Signer& signer, uint64_t nonce, const U256& amount_out_min, uint64_t gas) {
    const Address path[] = {weth_, token_};
    return Eip1559Tx{node_->chain_id(), nonce, 1000000000, 100000000000, gas, router_, U256("1000000000000000000"),
                     abi::EncodeSwapExactETHForTokens(amount_out_min, path, signer.address(), 4102444800)};
  }

  std::unique_ptr<testing::ChainNode> node_;
  std::unique_ptr<RpcClient> client_;
  Context ctx_ = Context::Background();
  Address weth_, token_, router_;
};

TEST_F(NodeTest, ASignedSwapIsQuotedEstimatedSentAndSettledFromItsReceipt) {
  auto signer = Signer::FromHex(node_->accounts()[2].private_key);
  ASSERT_TRUE(signer.has_value());
  EXPECT_EQ(signer->address().ToChecksumHex(), node_->accounts()[2].address);

  EXPECT_EQ(*client_->ChainId(ctx_), 31337u);
  EXPECT_EQ(*client_->GetBalance(ctx_, signer->address(), BlockTag::Latest()), U256("10000000000000000000000"));
  auto decimals = client_->Call(ctx_, {.to = token_, .data = abi::EncodeDecimals()}, BlockTag::Latest());
  ASSERT_TRUE(decimals.has_value()) << decimals.error().message();
  EXPECT_EQ(*abi::DecodeDecimals(*decimals), 6);

  const Address path[] = {weth_, token_};
  auto quote = client_->Call(ctx_, {.to = router_, .data = abi::EncodeGetAmountsOut(U256("1000000000000000000"), path)},
                             BlockTag::Latest());
  ASSERT_TRUE(quote.has_value()) << quote.error().message();
  auto amounts = abi::DecodeUint256Array(*quote);
  ASSERT_TRUE(amounts.has_value() && amounts->size() == 2u);
  const U256 expected_out = (*amounts)[1];
  EXPECT_GT(expected_out, U256(1990000000));  // about 2000 tokens less the 0.3 % fee and the impact
  EXPECT_LT(expected_out, U256(2000000000));

  // A limit above what the pool gives is refused at estimation, with the router's reason.
  auto refused = client_->EstimateGas(ctx_, {.from = signer->address(), .to = router_, .value = U256("1000000000000000000"),
                                             .data = SellOneEth(*signer, 0, expected_out + 1, 0).data});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "eth_estimateGas: execution reverted: UniswapV2Router: INSUFFICIENT_OUTPUT_AMOUNT");
  ASSERT_TRUE(refused.error().rpc.has_value());
  EXPECT_EQ(refused.error().rpc->revert_reason, "UniswapV2Router: INSUFFICIENT_OUTPUT_AMOUNT");

  auto nonce = client_->GetTransactionCount(ctx_, signer->address(), BlockTag::Pending());
  ASSERT_TRUE(nonce.has_value()) << nonce.error().message();
  Eip1559Tx probe = SellOneEth(*signer, *nonce, expected_out, 0);
  auto gas = client_->EstimateGas(ctx_, {.from = signer->address(), .to = router_, .value = probe.value, .data = probe.data});
  ASSERT_TRUE(gas.has_value()) << gas.error().message();
  auto signed_tx = signer->Sign(SellOneEth(*signer, *nonce, expected_out, *gas * 3 / 2));
  ASSERT_TRUE(signed_tx.has_value());

  auto before = client_->GetTransactionReceipt(ctx_, signed_tx->hash);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_FALSE(before->has_value());  // unknown yet: no receipt, no error

  auto sent = client_->SendRawTransaction(ctx_, signed_tx->raw);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(*sent, signed_tx->hash);  // the node's hash is keccak of the raw bytes

  auto receipt = client_->GetTransactionReceipt(ctx_, signed_tx->hash);  // automine: mined already
  ASSERT_TRUE(receipt.has_value() && receipt->has_value()) << (receipt ? "not mined" : receipt.error().message());
  const Receipt& r = **receipt;
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.transaction_hash, signed_tx->hash);
  EXPECT_GT(r.gas_used, 0u);
  EXPECT_GT(r.effective_gas_price, 0);
  auto block = client_->GetBlockByNumber(ctx_, BlockTag::Number(r.block_number));
  ASSERT_TRUE(block.has_value() && block->has_value());
  EXPECT_EQ((*block)->hash, r.block_hash);
  ASSERT_TRUE((*block)->base_fee_per_gas.has_value());
  EXPECT_EQ(r.effective_gas_price, std::min(*(*block)->base_fee_per_gas + 1000000000, U256(100000000000)));

  // The pair's Swap log says what the wallet got; the token balance agrees to the unit.
  std::optional<abi::SwapEvent> swap;
  for (const abi::EventLog& log : r.logs) {
    if (log.address == *Address::Parse(node_->pair()) && !log.topics.empty() && log.topics[0] == abi::SwapTopic())
      swap = *abi::DecodeSwap(log);
  }
  ASSERT_TRUE(swap.has_value());
  EXPECT_EQ(swap->to, signer->address());
  const bool weth_is_token0 = weth_ < token_;
  EXPECT_EQ(weth_is_token0 ? swap->amount0_in : swap->amount1_in, U256("1000000000000000000"));
  const U256 tokens_out = weth_is_token0 ? swap->amount1_out : swap->amount0_out;
  EXPECT_EQ(tokens_out, expected_out);
  auto token_balance = client_->Call(ctx_, {.to = token_, .data = abi::EncodeBalanceOf(signer->address())},
                                     BlockTag::Latest());
  ASSERT_TRUE(token_balance.has_value());
  EXPECT_EQ(*abi::DecodeUint256(*token_balance), U256("10000000000000") + tokens_out);
  // And the ETH balance fell by the swap and its gas, to the wei.
  EXPECT_EQ(*client_->GetBalance(ctx_, signer->address(), BlockTag::Latest()),
            U256("10000000000000000000000") - U256("1000000000000000000") - r.gas_used * r.effective_gas_price);

  // The same bytes again are the same transaction: the node refuses them as known or as a used
  // nonce, and the error keeps the node's code.
  auto again = client_->SendRawTransaction(ctx_, signed_tx->raw);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().rpc.has_value()) << again.error().message();

  auto fees = client_->GetFeeHistory(ctx_, 2, BlockTag::Latest(), {50});
  ASSERT_TRUE(fees.has_value()) << fees.error().message();
  EXPECT_EQ(fees->base_fee_per_gas.size(), 3u);
  auto tip = client_->MaxPriorityFeePerGas(ctx_);
  EXPECT_TRUE(tip.has_value()) << tip.error().message();
}

}  // namespace
}  // namespace morva::chain
