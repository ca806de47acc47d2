// The local chain the live-trading tests stand on: a node with the real contracts, a pool whose
// price moves on demand, swaps whose logged amounts are what the balances show, mining modes
// and a node that goes away and comes back.
#include "internal/testing/chain_node.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/chain/quantity.h"
#include "internal/platform/context.h"
#include "internal/platform/http_client.h"
#include "internal/platform/json.h"
#include "internal/testing/child.h"
#include "internal/testing/fake_http_server.h"
#include "internal/testing/wait.h"

namespace morva::testing {
namespace {

using chain::U256;
using namespace std::chrono_literals;

std::unique_ptr<ChainNode> StartNode(ChainNodeOptions options) {
  auto node = ChainNode::Start(options);
  if (!node) ADD_FAILURE() << node.error().message();
  return node ? std::move(*node) : nullptr;
}

// A decimal member of a script's JSON answer, as a 256-bit integer.
U256 Amount(const json::Value& answer, const char* key) {
  const json::Value* v = json::Find(answer, key);
  if (v == nullptr || !v->is_string()) {
    ADD_FAILURE() << "no " << key << " in " << answer.dump();
    return 0;
  }
  auto parsed = chain::ParseDecimal(v->get<std::string>());
  EXPECT_TRUE(parsed) << key;
  return parsed ? *parsed : U256(0);
}

struct Balances {
  U256 eth;
  U256 token;
};

Balances BalancesOf(ChainNode& node, const std::string& address) {
  auto eth = node.EthBalance(address);
  auto token = node.TokenBalance(address);
  EXPECT_TRUE(eth && token) << (eth ? token.error().message() : eth.error().message());
  return {eth ? *eth : U256(0), token ? *token : U256(0)};
}

TEST(ChainEnvTest, ThePoolMovesToAPriceAndSwapsChangeBalancesByTheirLoggedAmounts) {
  auto node = StartNode({.eth_price = 2000});
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->accounts().size(), 20u);
  EXPECT_EQ(node->accounts()[0].address, "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
  EXPECT_EQ(node->accounts()[0].private_key,
            "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80");
  auto price = node->PoolPrice();
  ASSERT_TRUE(price) << price.error().message();
  EXPECT_NEAR(*price, 2000, 1e-6);

  // Up and down, each a swap by the market account; the price read back from the reserves.
  for (double target : {2600.0, 1750.25}) {
    ASSERT_TRUE(node->MovePriceTo(target)) << node->LogTail();
    price = node->PoolPrice();
    ASSERT_TRUE(price);
    EXPECT_NEAR(*price, target, 0.01);
  }

  // Swaps signed by ethers from account 2, both ways: the wallet's balances move by exactly the
  // pair's Swap amounts and the gas, and the reserves by the same amounts.
  const std::string& trader = node->accounts()[2].address;
  struct Case {
    const char* flag;
    const char* eth;
  };
  for (const Case& c : {Case{"--sell-eth", "1.5"}, Case{"--buy-eth", "0.4"}}) {
    SCOPED_TRACE(c.flag);
    Balances before = BalancesOf(*node, trader);
    auto reserves_before = node->Reserves();
    ASSERT_TRUE(reserves_before);
    auto out = node->RunScript(
        {"swap.mjs", "--addresses", node->addresses_file(), "--account", "2", c.flag, c.eth});
    ASSERT_TRUE(out) << out.error().message();
    auto answer = json::Parse(*out);
    ASSERT_TRUE(answer) << *out;
    Balances after = BalancesOf(*node, trader);
    auto reserves_after = node->Reserves();
    ASSERT_TRUE(reserves_after);
    U256 gas = Amount(*answer, "gasCost") + Amount(*answer, "approveGasCost");
    EXPECT_GT(gas, 0);
    U256 eth_in = Amount(*answer, "ethIn"), eth_out = Amount(*answer, "ethOut");
    U256 token_in = Amount(*answer, "tokenIn"), token_out = Amount(*answer, "tokenOut");
    if (std::string(c.flag) == "--sell-eth") {
      EXPECT_EQ(eth_in, *chain::ParseUnits(c.eth, 18));
      EXPECT_GT(token_out, 0);
      EXPECT_EQ(before.eth - after.eth, eth_in + gas);
      EXPECT_EQ(after.token - before.token, token_out);
      EXPECT_EQ(reserves_after->eth - reserves_before->eth, eth_in);
      EXPECT_EQ(reserves_before->token - reserves_after->token, token_out);
    } else {
      EXPECT_EQ(eth_out, *chain::ParseUnits(c.eth, 18));
      EXPECT_GT(token_in, 0);
      EXPECT_EQ(after.eth + gas - before.eth, eth_out);
      EXPECT_EQ(before.token - after.token, token_in);
      EXPECT_EQ(reserves_before->eth - reserves_after->eth, eth_out);
      EXPECT_EQ(reserves_after->token - reserves_before->token, token_in);
    }
  }
}

// The live demo's chain: a small wallet funded exactly (its ETH set, its tokens beyond the amount
// given back, the router allowed), and the market maker keeping the pool at a feed's price both
// ways, through a feed that fails for a while.
TEST(ChainEnvTest, TheDemoWalletIsFundedAndTheMakerKeepsThePoolAtTheFeed) {
  auto node = StartNode({.eth_price = 2000});
  ASSERT_NE(node, nullptr);
  const std::string& wallet = node->accounts()[2].address;
  auto funded = node->RunScript({"fund.mjs", "--addresses", node->addresses_file(), "--account", "2",
                                 "--eth", "2", "--tokens", "4000", "--approve", "2000"});
  ASSERT_TRUE(funded) << funded.error().message() << node->LogTail();
  Balances b = BalancesOf(*node, wallet);
  EXPECT_EQ(b.eth, *chain::ParseUnits("2", 18));
  EXPECT_EQ(b.token, *chain::ParseUnits("4000", 6));
  std::string pad(24, '0');
  auto allowance = node->Rpc(
      "eth_call", json::Value::array({{{"to", node->token()},
                                       {"data", "0xdd62ed3e" + pad + wallet.substr(2) + pad +
                                                    node->router().substr(2)}},
                                      "latest"}));
  ASSERT_TRUE(allowance) << allowance.error().message();
  EXPECT_EQ(chain::ParseQuantity(allowance->get<std::string>()).value_or(0), *chain::ParseUnits("2000", 6));

  std::atomic<double> price{2100};
  std::atomic<bool> down{false};
  FakeHttpServer feed;
  feed.HandleFunc("/api/v3/simple/price", [&](const RecordedRequest&) {
    if (down.load()) return FakeResponse::Json(503, R"({"error":"down"})");
    return FakeResponse::Json(200, R"({"ethereum":{"usd":)" + json::FormatNumber(price.load()) + "}}");
  });
  ChildOptions follow;
  follow.argv = {node->node_binary(), node->chain_dir() + "/follow.mjs", "--addresses",
                 node->addresses_file(), "--feed", feed.URL(), "--interval-ms", "100"};
  follow.stdout_path = node->log_file();
  follow.own_group = true;
  auto maker = SpawnChild(follow);
  ASSERT_TRUE(maker) << maker.error().message();
  auto at = [&](double usd) {
    return WaitUntil([&] {
      auto p = node->PoolPrice();
      return p && std::abs(*p - usd) < 0.01;
    }, std::chrono::seconds(30), std::chrono::milliseconds(100));
  };
  EXPECT_TRUE(at(2100)) << node->LogTail();
  price = 1900;
  EXPECT_TRUE(at(1900)) << node->LogTail();
  down = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  price = 2050;
  down = false;
  EXPECT_TRUE(at(2050)) << node->LogTail();
  // The wallet took no part in the market's swaps.
  EXPECT_EQ(BalancesOf(*node, wallet).token, b.token);
  KillGroup(*maker);
}

TEST(ChainEnvTest, MiningSwitchesBetweenAutomineIntervalsAndByHand) {
  auto node = StartNode({.deploy = false});
  ASSERT_NE(node, nullptr);
  auto block = [&] {
    auto n = node->BlockNumber();
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : 0;
  };
  // A transfer from an account the node holds unlocked; its receipt, or null while pending.
  auto send = [&] {
    json::Value tx = {{"from", node->accounts()[3].address},
                      {"to", node->accounts()[4].address},
                      {"value", "0x1"}};
    auto hash = node->Rpc("eth_sendTransaction", json::Value::array({tx}));
    EXPECT_TRUE(hash) << hash.error().message();
    return hash ? hash->get<std::string>() : std::string();
  };
  auto mined = [&](const std::string& hash) {
    auto r = node->Rpc("eth_getTransactionReceipt", json::Value::array({hash}));
    return r && !r->is_null();
  };

  // Automine: a transaction is mined as it arrives, and no block comes without one.
  uint64_t start = block();
  EXPECT_TRUE(mined(send()));
  EXPECT_EQ(block(), start + 1);

  // Neither: a transaction waits until a block is mined by hand.
  ASSERT_TRUE(node->SetAutomine(false));
  std::string waiting = send();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(mined(waiting));
  ASSERT_TRUE(node->Mine(3));
  EXPECT_TRUE(mined(waiting));
  EXPECT_EQ(block(), start + 4);

  // Intervals: blocks come by themselves, and a transaction is mined by the next of them.
  ASSERT_TRUE(node->SetIntervalMining(100ms));
  uint64_t before = block();
  EXPECT_TRUE(WaitUntil([&] { return block() >= before + 2; }, 10s));
  std::string next = send();
  EXPECT_TRUE(WaitUntil([&] { return mined(next); }, 10s));

  // And back to automine.
  ASSERT_TRUE(node->SetIntervalMining(0ms));
  ASSERT_TRUE(node->SetAutomine(true));
  uint64_t settled = block();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(block(), settled);
  EXPECT_TRUE(mined(send()));
}

TEST(ChainEnvTest, TheNodeGoesAwayAndComesBackOnItsPortAndChainId) {
  // A chain id other than the default: the one a wrong-chain test sets.
  auto node = StartNode({.chain_id = 1337, .eth_price = 2000});
  ASSERT_NE(node, nullptr);
  auto chain_id = node->Rpc("eth_chainId");
  ASSERT_TRUE(chain_id);
  EXPECT_EQ(chain_id->get<std::string>(), "0x539");
  const std::string url = node->rpc_url();
  const std::string router = node->router(), token = node->token(), pair = node->pair();
  ASSERT_TRUE(node->MovePriceTo(2400));
  auto height = node->BlockNumber();
  ASSERT_TRUE(height);

  // Port closed and opened again: the chain is as it was.
  ASSERT_TRUE(node->CloseRpc());
  EXPECT_FALSE(node->BlockNumber());
  ASSERT_TRUE(node->OpenRpc());
  auto same = node->BlockNumber();
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, *height);
  auto price = node->PoolPrice();
  ASSERT_TRUE(price);
  EXPECT_NEAR(*price, 2400, 0.01);

  // Killed and started again: a new chain, deployed at the same addresses, on the same URL.
  ASSERT_TRUE(node->Stop());
  EXPECT_FALSE(node->BlockNumber());
  ASSERT_TRUE(node->Start()) << node->LogTail();
  EXPECT_EQ(node->rpc_url(), url);
  EXPECT_EQ(node->router(), router);
  EXPECT_EQ(node->token(), token);
  EXPECT_EQ(node->pair(), pair);
  price = node->PoolPrice();
  ASSERT_TRUE(price);
  EXPECT_NEAR(*price, 2000, 1e-6);
  chain_id = node->Rpc("eth_chainId");
  ASSERT_TRUE(chain_id);
  EXPECT_EQ(chain_id->get<std::string>(), "0x539");

  // The node ends with its fixture.
  node.reset();
  auto request = http::NewRequest("POST", url, R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId"})");
  ASSERT_TRUE(request);
  EXPECT_FALSE(http::Client(http::ClientOptions{.timeout = 5s}).Do(Context::Background(), *request));
}

}  // namespace
}  // namespace morva::testing
