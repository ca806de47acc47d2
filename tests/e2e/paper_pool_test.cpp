// Paper trading priced by the pool (PAPER_PRICE_FROM_POOL) on a local chain with the real
// Uniswap V2 contracts: the feed crosses a level, and the paper trade it makes is checked against
// what the router and the node themselves say for the pool as it stands (getAmountsIn/Out,
// eth_estimateGas, eth_feeHistory), read by the test after the trade. Paper trades send nothing,
// so the chain does not move between the service's quote and the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/chain/abi.h"
#include "internal/chain/address.h"
#include "internal/chain/quantity.h"
#include "internal/testing/chain_node.h"
#include "internal/testing/wait.h"
#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using chain::U256;
using namespace std::chrono_literals;

// The grid of 4 levels 2 % apart around 2000 that the runs build: a buy at level 1 and a sale at
// level 2, 100 USDC each.
constexpr double kBuyLevel = 2000 / 1.02;
constexpr double kSellLevel = 2000 * 1.02;
constexpr double kSlippagePercent = 0.5;
constexpr uint64_t kGasLimit = 250000;  // the default GAS_LIMIT

// An address nobody holds anything at, for a paper wallet that exists only on paper.
constexpr const char* kEmptyWallet = "0x1111111111111111111111111111111111111111";

class PaperPoolTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto node = testing::ChainNode::Start({.eth_price = 2000});
    ASSERT_TRUE(node) << node.error().message();
    node_ = std::move(*node);
  }

  Env PaperEnv(const std::string& wallet) const {
    Env env = ChainServiceEnv(
        {node_->rpc_url(), node_->chain_id(), node_->token(), node_->weth(), node_->router()},
        feed_);
    env["WALLET_ADDRESS"] = wallet;
    env["PAPER_PRICE_FROM_POOL"] = "true";
    env["MAX_SLIPPAGE_PERCENT"] = fmt::format("{}", kSlippagePercent);
    return env;
  }

  chain::Address Addr(const std::string& text) const { return *chain::Address::Parse(text); }

  json::Value Rpc(std::string_view method, const json::Value& params) {
    auto r = node_->Rpc(method, params);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : json::Value();
  }

  // The router's quote for `eth` ETH: the tokens a buy pays or a sale receives.
  U256 Quote(bool buy, double eth) {
    const U256 wei = *chain::DoubleToUnits(eth, 18, chain::Rounding::kDown);
    const std::array<chain::Address, 2> in{Addr(node_->token()), Addr(node_->weth())};
    const std::array<chain::Address, 2> out{Addr(node_->weth()), Addr(node_->token())};
    json::Value call = json::Value::object();
    call["to"] = node_->router();
    call["data"] = chain::ToHex(buy ? chain::abi::EncodeGetAmountsIn(wei, in)
                                    : chain::abi::EncodeGetAmountsOut(wei, out));
    const json::Value answer = Rpc("eth_call", json::Value::array({call, "latest"}));
    auto amounts = chain::abi::DecodeUint256Array(*chain::ParseHex(answer.get<std::string>()));
    EXPECT_TRUE(amounts && amounts->size() == 2);
    return buy ? amounts->front() : amounts->back();
  }

  // What a transaction sent now pays per gas: the next block's base fee and the median tip of
  // the last five blocks (1 wei at least).
  U256 FeeNow() {
    const json::Value h = Rpc("eth_feeHistory", json::Value::array({"0x5", "latest", json::Value::array({50})}));
    std::vector<U256> tips;
    for (const auto& block : h["reward"]) tips.push_back(*chain::ParseQuantity(block[0].get<std::string>()));
    std::sort(tips.begin(), tips.end());
    const U256 tip = tips.empty() ? U256(1) : std::max<U256>(tips[tips.size() / 2], 1);
    return *chain::ParseQuantity(h["baseFeePerGas"].back().get<std::string>()) + tip;
  }

  // The node's estimate of the swap a live trade of `eth` at `level` would send from `wallet`.
  uint64_t Estimate(bool buy, double eth, double level, const std::string& wallet) {
    const U256 wei = *chain::DoubleToUnits(eth, 18, chain::Rounding::kDown);
    const double s = kSlippagePercent / 100;
    const U256 limit = *chain::DoubleToUnits(eth * level * (buy ? 1 + s : 1 - s), 6,
                                             buy ? chain::Rounding::kDown : chain::Rounding::kUp);
    const json::Value block = Rpc("eth_getBlockByNumber", json::Value::array({"latest", false}));
    const U256 deadline = *chain::ParseQuantity(block["timestamp"].get<std::string>()) + 300;
    json::Value call = json::Value::object();
    call["from"] = wallet;
    call["to"] = node_->router();
    if (buy) {
      const std::array<chain::Address, 2> path{Addr(node_->token()), Addr(node_->weth())};
      call["data"] = chain::ToHex(
          chain::abi::EncodeSwapTokensForExactETH(wei, limit, path, Addr(wallet), deadline));
    } else {
      const std::array<chain::Address, 2> path{Addr(node_->weth()), Addr(node_->token())};
      call["data"] =
          chain::ToHex(chain::abi::EncodeSwapExactETHForTokens(limit, path, Addr(wallet), deadline));
      call["value"] = chain::FormatQuantity(wei);
    }
    return *chain::ParseQuantity64(Rpc("eth_estimateGas", json::Value::array({call})).get<std::string>());
  }

  // The wallet lets the router spend its tokens, so the node can estimate its buys.
  void Approve(const std::string& wallet) {
    json::Value tx = json::Value::object();
    tx["from"] = wallet;
    tx["to"] = node_->token();
    tx["data"] = chain::ToHex(chain::abi::EncodeApprove(Addr(node_->router()), U256(1) << 128));
    Rpc("eth_sendTransaction", json::Value::array({tx}));
  }

  int64_t Trades() { return testing::QueryInt("SELECT COUNT(*) FROM trade_history"); }

  // The `n`-th trade row (from 0).
  json::Value Row(int n) {
    auto rows = QueryRows(
        "SELECT side, grid_level, price, quantity, usd_value, gas_cost_eth, slippage_percent, "
        "tx_hash, is_paper_trade FROM trade_history ORDER BY id",
        "tnnnnnntb");
    EXPECT_TRUE(rows && rows->size() > static_cast<size_t>(n));
    return rows && rows->size() > static_cast<size_t>(n) ? (*rows)[static_cast<size_t>(n)]
                                                        : json::Value();
  }

  // A paper row of `side` priced at the router's quote as the pool stands, with `gasUnits` at the
  // fee now; its slippage is the pool's price against the feed's `tick`.
  void ExpectPoolPriced(const json::Value& row, bool buy, double tick, uint64_t gasUnits,
                        uint64_t gasTolerance = 0) {
    EXPECT_EQ(row["side"], buy ? "buy" : "sell");
    EXPECT_EQ(row["grid_level"], buy ? 1 : 2);
    EXPECT_EQ(row["is_paper_trade"], true);
    EXPECT_TRUE(row["tx_hash"].get<std::string>().starts_with(buy ? "0xPAPER_BUY_" : "0xPAPER_SELL_"))
        << row["tx_hash"];
    const double eth = row["quantity"].get<double>();
    EXPECT_DOUBLE_EQ(eth, 100 / (buy ? kBuyLevel : kSellLevel));
    const double usdc = chain::UnitsToDouble(Quote(buy, eth), 6);
    EXPECT_DOUBLE_EQ(row["usd_value"].get<double>(), usdc);
    EXPECT_DOUBLE_EQ(row["price"].get<double>(), usdc / eth);
    const double moved = (usdc / eth - tick) / tick * 100;
    EXPECT_NEAR(row["slippage_percent"].get<double>(), buy ? moved : -moved, 1e-9);
    const U256 fee = FeeNow();
    const double gas = row["gas_cost_eth"].get<double>();
    if (gasTolerance == 0) {
      EXPECT_DOUBLE_EQ(gas, chain::UnitsToDouble(U256(gasUnits) * fee, 18));
    } else {
      EXPECT_NEAR(gas, chain::UnitsToDouble(U256(gasUnits) * fee, 18),
                  chain::UnitsToDouble(U256(gasTolerance) * fee, 18));
    }
  }

  std::unique_ptr<testing::ChainNode> node_;
  PriceFeed feed_;
};

// A wallet that holds what its swaps spend: the node estimates each one, and the paper buy and
// sale are exactly the router's quotes with that estimate at the fee now. Nothing is sent.
TEST_F(PaperPoolTest, PaperTradesTakeTheRoutersQuoteAndTheNodesGasEstimate) {
  const std::string wallet = node_->accounts()[2].address;
  Approve(wallet);
  const json::Value nonce = Rpc("eth_getTransactionCount", json::Value::array({wallet, "latest"}));
  auto service = StartService(PaperEnv(wallet), workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(p.WaitForLine(Output::kStdout, "Grid initialized: 4 levels", kStartTimeout))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  EXPECT_TRUE(Contains(p.Text(Output::kStdout), "[PAPER] Paper trades priced by the pool"));

  const std::pair<bool, double> path[] = {{true, 1950}, {false, 2050}};
  for (int i = 0; i < 2; ++i) {
    const auto [buy, price] = path[i];
    SCOPED_TRACE(price);
    ASSERT_TRUE(node_->MovePriceTo(price));
    feed_.Set(price);
    ASSERT_TRUE(testing::WaitUntil([&] { return Trades() == i + 1; }, 30s, 100ms))
        << p.Text(Output::kStdout) << p.Text(Output::kStderr);
    const json::Value row = Row(i);
    const double eth = row["quantity"].get<double>();
    // The node's estimate depends on the swap's deadline only through the bytes of its call
    // data: a few gas units either way.
    ExpectPoolPriced(row, buy, price, Estimate(buy, eth, buy ? kBuyLevel : kSellLevel, wallet), 64);
  }
  EXPECT_TRUE(Contains(p.Text(Output::kStdout),
                       fmt::format("[PAPER] Paper gas: the node's estimate of each swap from {}",
                                   wallet)))
      << p.Text(Output::kStdout);
  EXPECT_EQ(Rpc("eth_getTransactionCount", json::Value::array({wallet, "latest"})), nonce);
  auto stopped = Terminate(p);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 0) << p.Text(Output::kStderr);
}

// A paper wallet with nothing on the chain: the pool beyond the buy's limit refuses it as the
// router would, a node gone away gives no trade at a made-up price, and once the pool is back
// within the limit the buy is the router's quote with GAS_LIMIT at the fee now.
TEST_F(PaperPoolTest, ThePoolBeyondTheLimitOrANodeGoneKeepsTheLevelArmed) {
  auto service = StartService(PaperEnv(kEmptyWallet), workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(p.WaitForLine(Output::kStdout, "Grid initialized: 4 levels", kStartTimeout))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);

  // The feed crosses the buy at 1960.78; the pool asks about 1996 for it, beyond 1970.59.
  ASSERT_TRUE(node_->MovePriceTo(1990));
  feed_.Set(1950);
  auto refused = p.WaitForLine(Output::kStdout, "[PAPER] BUY at grid level 1 ($1960.78) not traded: "
                                                "the pool's price $", 30s);
  ASSERT_TRUE(refused) << p.Text(Output::kStdout);
  EXPECT_TRUE(Contains(*refused, "is above the buy's limit $1970.59 (the level's price plus "
                                 "MAX_SLIPPAGE_PERCENT) - the level stays armed"))
      << *refused;

  ASSERT_TRUE(node_->CloseRpc());
  auto unpriced = p.WaitForLine(
      Output::kStdout, "[PAPER] BUY at grid level 1 ($1960.78) not traded: no pool quote: ", 30s);
  ASSERT_TRUE(unpriced) << p.Text(Output::kStdout);
  EXPECT_EQ(Trades(), 0);
  ASSERT_TRUE(node_->OpenRpc());

  ASSERT_TRUE(node_->MovePriceTo(1950));
  ASSERT_TRUE(testing::WaitUntil([&] { return Trades() == 1; }, 30s, 100ms))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  ExpectPoolPriced(Row(0), true, 1950, kGasLimit);
  EXPECT_TRUE(Contains(p.Text(Output::kStdout),
                       fmt::format("[PAPER] The node cannot estimate the swap from {}",
                                   chain::Address::Parse(kEmptyWallet)->ToChecksumHex())))
      << p.Text(Output::kStdout);
  auto stopped = Terminate(p);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 0) << p.Text(Output::kStderr);
}

// Pool pricing that cannot work refuses to start, in one line, rather than trading on simulated
// figures that a trial would take for the pool's.
TEST_F(PaperPoolTest, PoolPricingWithoutAPoolRefusesToStart) {
  struct Case {
    const char* name;
    const char* key;
    std::string value;
    std::string line;
  };
  const Case cases[] = {
      {"no node", "ETHEREUM_API_ENDPOINT", "",
       "PAPER_PRICE_FROM_POOL needs ETHEREUM_API_ENDPOINT: the node whose pool prices the paper "
       "trades"},
      {"no router there", "UNISWAP_ROUTER_ADDRESS", node_->weth(),
       fmt::format("[PAPER] Refusing to start: the router at {} gives no quote for WETH to the "
                   "quote token: ",
                   node_->weth())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = PaperEnv(kEmptyWallet);
    env[c.key] = c.value;
    auto service = StartService(env, workdir_.path());
    ASSERT_TRUE(service) << service.error().message();
    Process& p = **service;
    auto status = p.Wait(kExitTimeout);
    ASSERT_TRUE(status) << "still running:\n" << p.Text(Output::kStdout);
    EXPECT_EQ(status->code, 1);
    EXPECT_TRUE(Contains(p.Text(Output::kStderr), c.line)) << p.Text(Output::kStderr);
    EXPECT_FALSE(Contains(p.Text(Output::kStdout), "Grid initialized"));
  }
}

}  // namespace
}  // namespace morva::e2e
