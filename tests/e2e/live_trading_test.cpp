// The service trading live on a local chain with the real Uniswap V2 contracts: the price feed is
// a server of the test, the pool is moved to each price before the feed shows it, and what the
// service stored is checked against the chain itself (its transactions, receipts, Swap logs and
// balances), not against the service's own account of them.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/chain/abi.h"
#include "internal/chain/address.h"
#include "internal/chain/quantity.h"
#include "internal/chain/rpc.h"
#include "internal/chain/transaction.h"
#include "internal/testing/chain_node.h"
#include "internal/testing/metrics_text.h"
#include "internal/testing/postgres.h"
#include "internal/testing/wait.h"
#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using chain::U256;
using namespace std::chrono_literals;

constexpr int kWalletAccount = 2;  // the node's test account the service trades from

std::string Hex(const chain::Bytes& b) { return chain::ToHex(b); }

class LiveTradingTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto node = testing::ChainNode::Start({.eth_price = 2000});
    ASSERT_TRUE(node) << node.error().message();
    node_ = std::move(*node);
    wallet_ = node_->accounts()[kWalletAccount];
  }

  // The live settings on the node, with the wallet's own key.
  Env LiveEnv() const {
    Env env = ChainServiceEnv(
        {node_->rpc_url(), node_->chain_id(), node_->token(), node_->weth(), node_->router()},
        feed_);
    env["WALLET_ADDRESS"] = wallet_.address;
    env["PRIVATE_KEY"] = wallet_.private_key;
    env["PAPER_TRADING_ENABLED"] = "false";
    env["CHAIN_CONFIRMATIONS"] = "1";
    // The node's test accounts hold far more ETH than the default position allows.
    env["MAX_POSITION_SIZE_USD"] = "1000000000";
    return env;
  }

  // The wallet lets the router spend its tokens, as its owner would before a first buy.
  void Approve(const U256& amount = U256(1'000'000) * 1'000'000) {
    auto router = chain::Address::Parse(node_->router());
    ASSERT_TRUE(router);
    json::Value tx = json::Value::object();
    tx["from"] = wallet_.address;
    tx["to"] = node_->token();
    tx["data"] = Hex(chain::abi::EncodeApprove(*router, amount));
    json::Value params = json::Value::array();
    params.push_back(tx);
    auto sent = node_->Rpc("eth_sendTransaction", params);
    ASSERT_TRUE(sent) << sent.error().message();
  }

  // What the router may spend of the wallet's tokens.
  U256 Allowance() {
    json::Value call = json::Value::object();
    call["to"] = node_->token();
    call["data"] = Hex(chain::abi::EncodeAllowance(*chain::Address::Parse(wallet_.address),
                                                   *chain::Address::Parse(node_->router())));
    auto answer = node_->Rpc("eth_call", json::Value::array({call, "latest"}));
    EXPECT_TRUE(answer && answer->is_string());
    auto bytes = chain::ParseHex(answer && answer->is_string() ? answer->get<std::string>() : "");
    return bytes ? chain::abi::DecodeUint256(*bytes).value_or(0) : 0;
  }

  uint64_t Nonce() {
    json::Value params = json::Value::array({wallet_.address, "latest"});
    auto n = node_->Rpc("eth_getTransactionCount", params);
    EXPECT_TRUE(n && n->is_string());
    return n && n->is_string() ? chain::ParseQuantity64(n->get<std::string>()).value_or(0) : 0;
  }

  // Both balances of the wallet.
  std::pair<U256, U256> Balances() {
    auto eth = node_->EthBalance(wallet_.address);
    auto token = node_->TokenBalance(wallet_.address);
    EXPECT_TRUE(eth && token);
    return {eth.value_or(0), token.value_or(0)};
  }

  // The pool at `usd`, then the feed.
  void MoveTo(double usd) {
    ASSERT_TRUE(node_->MovePriceTo(usd));
    feed_.Set(usd);
  }

  int64_t Count(const std::string& sql) { return testing::QueryInt(sql); }

  // One trade row stands and no swap is left unsettled: one decided trade, done.
  bool OneSettledTrade() {
    return Count("SELECT COUNT(*) FROM trade_history") == 1 &&
           Count("SELECT COUNT(*) FROM chain_transactions WHERE state <> 'settled'") == 0;
  }

  // The service has built its first grid of `levels` levels, so its checks trade from now on.
  ::testing::AssertionResult GridBuilt(Process& p, int levels = 4) {
    if (p.WaitForLine(Output::kStdout, fmt::format("Grid initialized: {} levels", levels),
                      kStartTimeout)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  }

  // A file only its owner may read, in the service's working directory.
  std::string WriteSecret(const std::string& name, std::string_view text) {
    const std::filesystem::path path = workdir_.path() / name;
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    return path.string();
  }

  // A receipt for `hash` on the chain.
  bool Mined(const std::string& hash) {
    auto receipt = node_->Rpc("eth_getTransactionReceipt", json::Value::array({hash}));
    EXPECT_TRUE(receipt) << receipt.error().message();
    return receipt && !receipt->is_null();
  }

  // The swap's rows in the order they were signed: hash, state, nonce and both fees.
  std::vector<json::Value> TxRows() {
    auto rows = QueryRows(
        "SELECT tx_hash, state, nonce, intent, max_fee_per_gas::text AS fee, "
        "max_priority_fee_per_gas::text AS tip FROM chain_transactions ORDER BY id",
        "ttnttt");
    EXPECT_TRUE(rows) << rows.error().message();
    return rows.value_or(std::vector<json::Value>{});
  }

  std::unique_ptr<testing::ChainNode> node_;
  testing::ChainAccount wallet_;
  PriceFeed feed_;
};

// A path that falls and rises twice across the grid's inner levels: every crossing is one mined
// swap from the wallet and one trade row with its hash (a sale re-arms the buy below it and a buy
// the sale above it, as on paper), and the wallet's balances move by exactly what those swaps'
// logs and gas say.
TEST_F(LiveTradingTest, TheGridTradesAFallingAndRisingPathWithRealSwaps) {
  Approve();
  const uint64_t nonceBefore = Nonce();
  const auto [ethBefore, tokenBefore] = Balances();

  auto service = StartService(LiveEnv(), workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(GridBuilt(p));

  // Levels: buys at 1922.34 and 1960.78, sells at 2040 and 2080.80.
  const std::pair<double, int64_t> path[] = {{1950, 1}, {2050, 2}, {1950, 3}, {2050, 4}};
  for (const auto& [price, trades] : path) {
    SCOPED_TRACE(price);
    MoveTo(price);
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return Count("SELECT COUNT(*) FROM trade_history") >= trades; }, 40s, 100ms))
        << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  }
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return Count("SELECT COUNT(*) FROM chain_transactions WHERE state <> 'settled'") == 0;
      },
      20s, 100ms));

  auto rows = QueryRows(
      "SELECT side, grid_level, tx_hash, is_paper_trade FROM trade_history ORDER BY id", "tntb");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 4u);
  const std::pair<const char*, int> want[] = {{"buy", 1}, {"sell", 2}, {"buy", 1}, {"sell", 2}};
  EXPECT_EQ(Nonce(), nonceBefore + 4) << "one transaction per crossed level, nothing else";

  U256 eth = ethBefore, token = tokenBefore;
  U256 fees = 0;
  std::vector<std::string> feesWei;  // of each swap, oldest first
  for (size_t i = 0; i < rows->size(); ++i) {
    const json::Value& row = (*rows)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(row["side"], want[i].first);
    EXPECT_EQ(row["grid_level"], want[i].second);
    EXPECT_EQ(row["is_paper_trade"], false);
    const std::string hash = row["tx_hash"].get<std::string>();
    json::Value params = json::Value::array({hash});
    auto receiptJSON = node_->Rpc("eth_getTransactionReceipt", params);
    ASSERT_TRUE(receiptJSON) << receiptJSON.error().message();
    auto receipt = chain::DecodeReceipt(*receiptJSON);
    ASSERT_TRUE(receipt && *receipt) << hash;
    const chain::Receipt& r = **receipt;
    EXPECT_TRUE(r.succeeded());
    eth -= U256(r.gas_used) * r.effective_gas_price;
    fees += U256(r.gas_used) * r.effective_gas_price;
    feesWei.push_back(chain::FormatDecimal(U256(r.gas_used) * r.effective_gas_price));
    auto txJSON = node_->Rpc("eth_getTransactionByHash", params);
    ASSERT_TRUE(txJSON);
    EXPECT_EQ(chain::Address::Parse((*txJSON)["from"].get<std::string>())->ToChecksumHex(),
              wallet_.address);
    const U256 value = *chain::ParseQuantity((*txJSON)["value"].get<std::string>());
    // The pair's Swap: WETH is token0 when its address is the lower.
    const bool wethFirst = *chain::Address::Parse(node_->weth()) < *chain::Address::Parse(node_->token());
    for (const auto& log : r.logs) {
      if (log.topics.empty() || log.topics[0] != chain::abi::SwapTopic()) continue;
      auto s = chain::abi::DecodeSwap(log);
      ASSERT_TRUE(s);
      const U256 ethMoved = wethFirst ? s->amount0_in + s->amount0_out : s->amount1_in + s->amount1_out;
      const U256 tokenMoved = wethFirst ? s->amount1_in + s->amount1_out : s->amount0_in + s->amount0_out;
      if (want[i].first == std::string("buy")) {
        eth += ethMoved;
        token -= tokenMoved;
      } else {
        EXPECT_EQ(value, ethMoved);
        eth -= ethMoved;
        token += tokenMoved;
      }
    }
  }
  const auto [ethAfter, tokenAfter] = Balances();
  EXPECT_EQ(ethAfter, eth);
  EXPECT_EQ(tokenAfter, token);

  auto wallet = ApiGet("/v1/wallet");
  ASSERT_TRUE(wallet);
  EXPECT_NEAR(wallet->json["eth"].get<double>(), chain::UnitsToDouble(ethAfter, 18), 1e-9);

  // The signed transactions, newest first, each with the fee its receipt says.
  auto txs = ApiGet("/v1/transactions");
  ASSERT_TRUE(txs);
  ASSERT_EQ(txs->json.size(), 4u) << txs->body;
  for (size_t i = 0; i < 4; ++i) {
    const json::Value& tx = txs->json[3 - i];
    EXPECT_EQ(tx["state"], "settled");
    EXPECT_EQ(tx["txHash"], (*rows)[i]["tx_hash"]);
    EXPECT_EQ(tx["nonce"], static_cast<int64_t>(nonceBefore + i));
    EXPECT_EQ(tx["feeWei"], feesWei[i]);
  }

  // The chain's figures: the next nonce, the gas spent, each fee and each time to settle.
  const auto sample = [&](const char* series) {
    auto answer = ApiGet("/metrics");
    return answer ? testing::MetricSample(answer->body, series) : std::nullopt;
  };
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return sample("morva_live_next_nonce") == static_cast<double>(nonceBefore + 4); },
      20s, 100ms));
  EXPECT_NEAR(sample("morva_live_gas_spent_eth").value_or(0), chain::UnitsToDouble(fees, 18),
              1e-12);
  EXPECT_NEAR(sample("morva_live_fee_eth_sum").value_or(0), chain::UnitsToDouble(fees, 18), 1e-12);
  EXPECT_EQ(sample("morva_live_fee_eth_count"), 4);
  EXPECT_EQ(sample("morva_live_confirmation_seconds_count"), 4);
  EXPECT_GT(sample("morva_live_confirmation_seconds_sum").value_or(0), 0);

  auto stopped = Terminate(p);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 0) << p.Text(Output::kStderr);
  // A whole run of signing and settling prints no part of the key, with or without its prefix.
  const std::string keyDigits = wallet_.private_key.substr(2);
  for (Output stream : {Output::kStdout, Output::kStderr}) {
    EXPECT_EQ(p.Text(stream).find(keyDigits.substr(0, 16)), std::string::npos);
  }
}

// A pool that has moved away from the feed beyond the slippage limit refuses the swap at the
// estimate: nothing is sent, no gas is spent, and the level stays armed.
TEST_F(LiveTradingTest, ASwapThePoolWouldRefuseIsNeverSent) {
  Approve();
  const uint64_t nonceBefore = Nonce();
  auto service = StartService(LiveEnv(), workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(GridBuilt(p));
  // The feed crosses the buy at 1960.78 while the pool still asks 2000.
  feed_.Set(1950);
  auto failed = p.WaitForLine(Output::kStdout, "Trade execution failed: ", 30s);
  ASSERT_TRUE(failed) << p.Text(Output::kStdout);
  EXPECT_TRUE(Contains(*failed, "EXCESSIVE_INPUT_AMOUNT")) << *failed;
  EXPECT_EQ(Nonce(), nonceBefore);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chain_transactions"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM grid_state WHERE is_active AND "
                  "grid_levels_json::text LIKE '%pending%'"),
            0);
  // The pool comes back to the feed: the same level fills.
  ASSERT_TRUE(node_->MovePriceTo(1950));
  ASSERT_TRUE(testing::WaitUntil([&] { return Count("SELECT COUNT(*) FROM trade_history") == 1; },
                                 40s, 100ms))
      << p.Text(Output::kStdout);
  auto stopped = Terminate(p);
  ASSERT_TRUE(stopped);
}

// The Web3 Secret Storage definition's PBKDF2 test vector (password "testpassword").
constexpr std::string_view kKeystore = R"({"crypto": {"cipher": "aes-128-ctr",
  "cipherparams": {"iv": "6087dab2f9fdbbfaddc31a909735c1e6"},
  "ciphertext": "5318b4d5bcd28de64ee5559e671353e16f075ecae9f99c7a79a38af5f869aa46",
  "kdf": "pbkdf2", "kdfparams": {"c": 262144, "dklen": 32, "prf": "hmac-sha256",
  "salt": "ae3cd4e7013836a3df6bd7241b12db061dbe2c6785853cce422d148a624ce0bd"},
  "mac": "517ead924a9d0dc3124507e3393d175ce3ff7c1e96529c6c555ce9e51205e9b2"},
  "id": "3198bc9c-6672-5ab3-d995-4942343ae5b6", "version": 3})";

// A chain that is not CHAIN_ID, a key that is not the wallet's and a keystore that its password
// does not open stop the start with one line, before anything is signed.
TEST_F(LiveTradingTest, AWrongChainKeyOrKeystorePasswordIsRefusedAtStart) {
  struct Case {
    const char* name;
    std::function<void(Env&)> spoil;
    const char* line;
  };
  const Case cases[] = {
      {"wrong chain", [](Env& e) { e["CHAIN_ID"] = "1"; },
       "[LIVE] Refusing to start: the node at "},
      {"another wallet",
       [this](Env& e) { e["WALLET_ADDRESS"] = node_->accounts()[3].address; },
       "[LIVE] Refusing to start: the key's address "},
      {"keystore with a wrong password",
       [this](Env& e) {
         e.erase("PRIVATE_KEY");
         e["KEYSTORE_FILE"] = WriteSecret("keystore.json", kKeystore);
         e["KEYSTORE_PASSWORD_FILE"] = WriteSecret("password", "not its password\n");
       },
       "[LIVE] Refusing to start: KEYSTORE_FILE: wrong password (MAC mismatch)"},
  };
  const uint64_t nonceBefore = Nonce();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = LiveEnv();
    c.spoil(env);
    auto service = StartService(env, workdir_.path());
    ASSERT_TRUE(service) << service.error().message();
    auto status = (*service)->Wait(kExitTimeout);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    const auto errors = (*service)->Lines(Output::kStderr);
    ASSERT_EQ(Matching(errors, "[LIVE] Refusing to start: ").size(), 1u)
        << (*service)->Text(Output::kStderr);
    EXPECT_TRUE(Contains(Matching(errors, "[LIVE]")[0], c.line)) << Matching(errors, "[LIVE]")[0];
    EXPECT_FALSE(Contains((*service)->Text(Output::kStdout) + (*service)->Text(Output::kStderr),
                          wallet_.private_key.substr(2)));
  }
  EXPECT_EQ(Nonce(), nonceBefore);
}

// kill -9 at each step of a swap (its row stored and nothing broadcast; broadcast and not marked
// sent; mined and not settled), then a restart on the same database: the swap is sent once, or
// found, and settled into one trade row, and nothing is left pending. MORVA_LIVE_CRASH_ROUNDS
// sets how many times each step is tried (default 1; each round takes a few seconds).
TEST_F(LiveTradingTest, AKillAtAnyStepOfASwapLeavesOneSwapAndOneTradeAfterTheRestart) {
  Approve();
  struct Case {
    const char* point;
    const char* stateAtKill;  // the row's state as the killed process left it
  };
  const Case cases[] = {{"stored", "signed"}, {"sent", "signed"}, {"mined", "confirmed"}};
  const char* rounds = std::getenv("MORVA_LIVE_CRASH_ROUNDS");
  const int n = rounds ? std::max(1, std::atoi(rounds)) : 1;
  for (int round = 0; round < n * 3; ++round) {
    const Case& c = cases[round % 3];
    SCOPED_TRACE(fmt::format("{} (round {})", c.point, round / 3 + 1));
    ASSERT_TRUE(testing::TestDatabase::Get().Truncate());
    MoveTo(2000);
    const uint64_t nonceBefore = Nonce();
    Env env = LiveEnv();
    env["MORVA_FAULT_KILL_AT"] = c.point;
    auto victim = StartService(env, workdir_.path());
    ASSERT_TRUE(victim) << victim.error().message();
    ASSERT_TRUE(GridBuilt(**victim));
    MoveTo(1950);
    auto killed = (*victim)->Wait(60s);
    ASSERT_TRUE(killed) << (*victim)->Text(Output::kStdout);
    ASSERT_EQ(killed->signal, SIGKILL) << killed->ToString() << (*victim)->Text(Output::kStderr);
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM chain_transactions WHERE state = '{}'",
                                c.stateAtKill)),
              1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM trade_history"), 0);

    auto service = StartService(LiveEnv(), workdir_.path());
    ASSERT_TRUE(service) << service.error().message();
    Process& p = **service;
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return OneSettledTrade(); }, 40s, 100ms))
        << p.Text(Output::kStdout) << p.Text(Output::kStderr);
    EXPECT_EQ(Nonce(), nonceBefore + 1) << "one swap for the one intent";
    EXPECT_EQ(Count("SELECT COUNT(*) FROM chain_transactions"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM trade_history t JOIN chain_transactions c "
                    "ON c.tx_hash = t.tx_hash WHERE NOT t.is_paper_trade AND t.grid_level = 1"),
              1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM grid_state WHERE is_active AND "
                    "grid_levels_json::text LIKE '%pending%'"),
              0);
    auto stopped = Terminate(p);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->code, 0) << p.Text(Output::kStderr);
  }
}

// The node going away: no swap can be prepared, so the level stays armed and nothing is stored;
// once it is back, the level trades once.
TEST_F(LiveTradingTest, ANodeThatGoesAwayDelaysTheTradeAndNeverDoublesIt) {
  Approve();
  const uint64_t nonceBefore = Nonce();
  auto service = StartService(LiveEnv(), workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(GridBuilt(p));
  ASSERT_TRUE(node_->MovePriceTo(1950));
  ASSERT_TRUE(node_->CloseRpc());
  feed_.Set(1950);
  ASSERT_TRUE(p.WaitForLine(Output::kStdout, "[LIVE] Could not read the wallet's balances", 30s))
      << p.Text(Output::kStdout);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chain_transactions"), 0);
  ASSERT_TRUE(node_->OpenRpc());
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return OneSettledTrade(); }, 40s, 100ms))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  EXPECT_EQ(Nonce(), nonceBefore + 1);  // the one swap
  auto stopped = Terminate(p);
  ASSERT_TRUE(stopped);
}

// A swap mined but reverted (its deadline passed before a block took it): its gas is spent, its
// level is armed again and trades with a new swap, and only the settled one is a trade.
TEST_F(LiveTradingTest, ASwapMinedButRevertedArmsItsLevelAgain) {
  Approve();
  const uint64_t nonceBefore = Nonce();
  auto service = StartService(LiveEnv(), workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(GridBuilt(p));
  MoveTo(1950);
  ASSERT_TRUE(node_->SetAutomine(false));
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return Count("SELECT COUNT(*) FROM chain_transactions WHERE state = 'sent'") == 1; },
      30s, 50ms))
      << p.Text(Output::kStdout);
  // An hour later the swap's deadline has passed: the router reverts it.
  ASSERT_TRUE(node_->Rpc("evm_increaseTime", json::Value::array({3600})));
  ASSERT_TRUE(node_->Mine(1));
  ASSERT_TRUE(p.WaitForLine(Output::kStdout, "armed again: swap ", 30s)) << p.Text(Output::kStdout);
  ASSERT_TRUE(node_->SetAutomine(true));
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return Count("SELECT COUNT(*) FROM chain_transactions WHERE state = 'settled'") == 1;
      },
      40s, 100ms))
      << p.Text(Output::kStdout);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chain_transactions WHERE state = 'reverted' AND "
                  "gas_used > 0"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trade_history"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trade_history t JOIN chain_transactions c "
                  "ON c.tx_hash = t.tx_hash WHERE c.state = 'settled'"),
            1);
  EXPECT_EQ(Nonce(), nonceBefore + 2);
  auto stopped = Terminate(p);
  ASSERT_TRUE(stopped);
}

// A standby takes the lead while the leader's swap waits in the mempool: it reconciles that swap
// before any trade of its own, and the intent stays one swap and one trade.
TEST_F(LiveTradingTest, AStandbyTakingOverWithASwapInFlightSettlesItOnce) {
  Approve();
  const uint64_t nonceBefore = Nonce();
  ASSERT_TRUE(node_->SetAutomine(false));
  auto first = StartService(LiveEnv(), workdir_.path());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(GridBuilt(**first));
  Env standbyEnv = LiveEnv();
  auto standbyPort = ClosedLoopbackPort();
  ASSERT_TRUE(standbyPort) << standbyPort.error().message();
  standbyEnv["API_PORT"] = std::to_string(*standbyPort);
  TempDir standbyDir;
  auto second = StartService(standbyEnv, standbyDir.path());
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE((*second)->WaitForLine(Output::kStdout, "[LEADER] Standing by: ", kStartTimeout))
      << (*second)->Text(Output::kStdout);

  // The pool is moved on a block of its own; the leader's swap then waits unmined.
  ASSERT_TRUE(node_->SetAutomine(true));
  MoveTo(1950);
  ASSERT_TRUE(node_->SetAutomine(false));
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return Count("SELECT COUNT(*) FROM chain_transactions WHERE state = 'sent'") == 1; },
      30s, 50ms))
      << (*first)->Text(Output::kStdout);
  (*first)->Signal(SIGKILL);
  ASSERT_TRUE((*first)->Wait(kExitTimeout));
  ASSERT_TRUE((*second)->WaitForLine(Output::kStdout, "[LEADER] Took over as epoch ", 20s))
      << (*second)->Text(Output::kStdout);
  ASSERT_TRUE(node_->SetAutomine(true));
  ASSERT_TRUE(node_->Mine(1));
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return OneSettledTrade(); }, 40s, 100ms))
      << (*second)->Text(Output::kStdout) << (*second)->Text(Output::kStderr);
  EXPECT_EQ(Nonce(), nonceBefore + 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chain_transactions"), 1);
  EXPECT_TRUE(Matching((*second)->Lines(Output::kStdout), " swap for grid level ").empty())
      << "the standby signed a swap of its own";
  auto stopped = Terminate(**second);
  ASSERT_TRUE(stopped);
}

// With MAX_DAILY_TRADES=2 a path that crosses five levels in a day makes two swaps and two trade
// rows; each of the other three levels is refused with one line, however many checks see it.
// Levels: buys at 1884.64, 1922.34 and 1960.78, sells at 2040, 2080.80 and 2122.42; a price
// reaching several armed levels trades the lowest.
TEST_F(LiveTradingTest, TheDailyTradeLimitRefusesTheLevelsPastIt) {
  Approve();
  const uint64_t nonceBefore = Nonce();
  Env env = LiveEnv();
  env["GRID_LEVELS"] = "6";
  env["MAX_DAILY_TRADES"] = "2";
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(GridBuilt(p, 6));

  // A sale and a buy fill (the buy re-arms the sale); the two buys below and the sale again are
  // refused.
  for (const auto& [price, trades] : {std::pair{2050.0, 1}, {1950.0, 2}}) {
    MoveTo(price);
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return Count("SELECT COUNT(*) FROM trade_history") == trades; }, 40s, 100ms))
        << p.Text(Output::kStdout);
  }
  const std::pair<double, const char*> refused[] = {
      {1910, "BUY at grid level 1 refused: daily trade limit reached: 2 trades today"},
      {1880, "BUY at grid level 0 refused: daily trade limit reached: 2 trades today"},
      {2050, "SELL at grid level 3 refused: daily trade limit reached: 2 trades today"},
  };
  for (const auto& [price, line] : refused) {
    MoveTo(price);
    ASSERT_TRUE(p.WaitForLine(Output::kStdout, line, 30s)) << p.Text(Output::kStdout);
  }
  // A few more checks at the last price say nothing more.
  const auto checksSeen = [&] {
    const std::string out = p.Text(Output::kStdout);
    return std::count(out.begin(), out.end(), '\n');
  };
  const auto before = checksSeen();
  ASSERT_TRUE(testing::WaitUntil([&] { return checksSeen() > before + 3; }, 20s, 100ms));
  auto stopped = Terminate(p);
  ASSERT_TRUE(stopped);

  int refusals = 0;
  for (const std::string& l : p.Lines(Output::kStdout)) {
    if (Contains(l, "refused: daily trade limit reached")) ++refusals;
  }
  EXPECT_EQ(refusals, 3) << p.Text(Output::kStdout);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trade_history"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chain_transactions"), 2);
  EXPECT_EQ(Nonce(), nonceBefore + 2) << "two swaps on the chain, nothing else";
}

// A stop-loss reached stops trading before the crossed level trades and says so in the chat.
// The stop is stored: a restart with the limit unchanged stays stopped even though the price has
// come back (the P&L alone would trade again), and says why and how to resume; a restart with
// the limit changed resumes and trades. The wallet is nearly all ETH, so a fall from 2000 to
// 1950 is a loss of about 2.5 %.
TEST_F(LiveTradingTest, AStopLossIsStoredAndOnlyARestartWithTheLimitChangedTradesAgain) {
  Approve();
  const uint64_t nonceBefore = Nonce();
  testing::FakeHttpServer chat;
  chat.HandleFunc("/hook", [](const testing::RecordedRequest&) {
    return testing::FakeResponse::Json(200, "{}");
  });
  const auto posted = [&](const std::string& text) {
    for (const testing::RecordedRequest& r : chat.RequestsTo("/hook")) {
      if (Contains(r.body, text)) return true;
    }
    return false;
  };
  Env env = LiveEnv();
  env["STOP_LOSS_PERCENT"] = "1";
  env["WEBHOOK_URL"] = chat.URL() + "/hook";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // The same figure written another way is the same limit.
    if (run == 1) env["STOP_LOSS_PERCENT"] = "1.0";
    auto service = StartService(env, workdir_.path());
    ASSERT_TRUE(service) << service.error().message();
    Process& p = **service;
    if (run == 0) {
      ASSERT_TRUE(GridBuilt(p));
      // The start is valued at the first price stored.
      ASSERT_TRUE(testing::WaitUntil(
          [&] { return Count("SELECT COUNT(*) FROM price_history") > 0; }, 20s, 100ms));
      MoveTo(1950);
      auto line = p.WaitForLine(Output::kStdout, "[LIVE] Trading stopped: stop-loss reached", 40s);
      ASSERT_TRUE(line) << p.Text(Output::kStdout);
      EXPECT_TRUE(Contains(*line, "(STOP_LOSS_PERCENT 1)")) << *line;
      EXPECT_TRUE(Contains(*line, "Change STOP_LOSS_PERCENT (or set it to 0) and restart")) << *line;
      EXPECT_TRUE(testing::WaitUntil([&] { return posted("Trading stopped: stop-loss reached"); },
                                     10s, 50ms));
      EXPECT_TRUE(testing::WaitUntil(
          [&] {
            return Count("SELECT COUNT(*) FROM trading_stops WHERE limit_name = "
                         "'STOP_LOSS_PERCENT' AND setting = 1 AND figure < -1 AND resumed_at IS "
                         "NULL") == 1;
          },
          10s, 50ms));
    } else {
      auto line = p.WaitForLine(Output::kStdout, "[LIVE] Trading stays stopped: stop-loss reached", 40s);
      ASSERT_TRUE(line) << p.Text(Output::kStdout);
      EXPECT_TRUE(Contains(*line, "To trade again, change STOP_LOSS_PERCENT (or set it to 0) and "
                                  "restart"))
          << *line;
      EXPECT_TRUE(testing::WaitUntil([&] { return posted("Trading stays stopped"); }, 10s, 50ms));
    }
    // Checks go on; none trades.
    const auto checks = p.Lines(Output::kStdout).size();
    ASSERT_TRUE(testing::WaitUntil([&] { return p.Lines(Output::kStdout).size() > checks + 2; },
                                   20s, 100ms));
    auto stopped = Terminate(p);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(Nonce(), nonceBefore);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM chain_transactions"), 0);
    // The price recovers: what the P&L says now would not stop trading.
    if (run == 0) MoveTo(2000);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trading_stops"), 1);

  // A fall again crosses a level, and with the limit changed it is traded.
  env["STOP_LOSS_PERCENT"] = "5";
  MoveTo(1950);
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(p.WaitForLine(Output::kStdout,
                            "[LIVE] Trading resumes: STOP_LOSS_PERCENT changed from 1 to 5", 40s))
      << p.Text(Output::kStdout);
  ASSERT_TRUE(testing::WaitUntil([&] { return Count("SELECT COUNT(*) FROM trade_history") == 1; },
                                 40s, 100ms))
      << p.Text(Output::kStdout);
  EXPECT_FALSE(Contains(p.Text(Output::kStdout), "Trading stopped"));
  EXPECT_FALSE(Contains(p.Text(Output::kStdout), "Trading stays stopped"));
  auto stopped = Terminate(p);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trading_stops WHERE resumed_at IS NOT NULL AND "
                  "resume_reason = 'STOP_LOSS_PERCENT changed from 1 to 5'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trading_stops WHERE resumed_at IS NULL"), 0);
}

// With MAX_FAILED_TRADES_IN_ROW=1 a swap that reverts pauses trading with a chat line: its level
// is armed again, and no new swap is signed for it.
TEST_F(LiveTradingTest, FailedSwapsInARowPauseTrading) {
  Approve();
  const uint64_t nonceBefore = Nonce();
  Env env = LiveEnv();
  env["MAX_FAILED_TRADES_IN_ROW"] = "1";
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(GridBuilt(p));
  MoveTo(1950);
  ASSERT_TRUE(node_->SetAutomine(false));
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return Count("SELECT COUNT(*) FROM chain_transactions WHERE state = 'sent'") == 1; },
      30s, 50ms))
      << p.Text(Output::kStdout);
  // /metrics shows it in flight.
  const auto sample = [&](const char* series) {
    auto answer = ApiGet("/metrics");
    return answer ? testing::MetricSample(answer->body, series) : std::nullopt;
  };
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return sample(R"(morva_live_transactions_unfinished{state="sent"})") == 1; }, 20s,
      100ms));
  EXPECT_GT(sample("morva_live_oldest_unfinished_seconds").value_or(0), 0);
  // Past its deadline the router reverts it.
  ASSERT_TRUE(node_->Rpc("evm_increaseTime", json::Value::array({3600})));
  ASSERT_TRUE(node_->Mine(1));
  ASSERT_TRUE(node_->SetAutomine(true));
  ASSERT_TRUE(p.WaitForLine(Output::kStdout,
                            "[LIVE] Trading paused: 1 swaps in a row failed on the chain", 30s))
      << p.Text(Output::kStdout);
  const auto lines = p.Lines(Output::kStdout).size();
  ASSERT_TRUE(testing::WaitUntil([&] { return p.Lines(Output::kStdout).size() > lines + 3; },
                                 20s, 100ms));
  EXPECT_EQ(sample(R"(morva_live_transactions_unfinished{state="sent"})"), 0);
  EXPECT_EQ(sample("morva_live_oldest_unfinished_seconds"), 0);
  // A pause is a limit's stop, so MorvaTradingStoppedByLimit wakes the operator for it too.
  EXPECT_EQ(sample("morva_live_limit_stopped"), 1);
  auto stopped = Terminate(p);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chain_transactions"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trade_history"), 0);
  EXPECT_EQ(Nonce(), nonceBefore + 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trading_stops WHERE limit_name = "
                  "'MAX_FAILED_TRADES_IN_ROW' AND setting = 1 AND figure = 1"),
            1);

  // The pause is kept: a restart with the setting unchanged signs nothing for the armed level.
  auto again = StartService(env, workdir_.path());
  ASSERT_TRUE(again) << again.error().message();
  Process& q = **again;
  ASSERT_TRUE(q.WaitForLine(Output::kStdout,
                            "[LIVE] Trading stays stopped: 1 swaps in a row failed on the chain",
                            40s))
      << q.Text(Output::kStdout);
  const auto checks = q.Lines(Output::kStdout).size();
  ASSERT_TRUE(testing::WaitUntil([&] { return q.Lines(Output::kStdout).size() > checks + 2; },
                                 20s, 100ms));
  EXPECT_EQ(sample("morva_live_limit_stopped"), 1);
  ASSERT_TRUE(Terminate(q));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chain_transactions"), 1);
  EXPECT_EQ(Nonce(), nonceBefore + 1);
}

// A wallet the router may spend nothing of, and ROUTER_ALLOWANCE_CAP=500: the first buy waits
// for the service's own approve(router, 500), then trades. Run whole, and killed after storing
// the approval and after broadcasting it, each followed by a restart: one approval and one swap
// on the chain, in consecutive nonces, and the allowance the cap less what the buy spent.
TEST_F(LiveTradingTest, TheServiceApprovesTheRouterUpToTheCapThenBuys) {
  const U256 cap = U256(500) * 1'000'000;
  const char* points[] = {"", "approval-stored", "approval-sent"};
  for (const char* point : points) {
    SCOPED_TRACE(*point ? point : "no kill");
    ASSERT_TRUE(testing::TestDatabase::Get().Truncate());
    Approve(0);
    MoveTo(2000);
    ASSERT_TRUE(testing::WaitUntil([&] { return Allowance() == 0; }, 10s, 50ms));
    const uint64_t nonceBefore = Nonce();
    const U256 tokenBefore = Balances().second;
    Env env = LiveEnv();
    env["ROUTER_ALLOWANCE_CAP"] = "500";
    if (*point) {
      Env victimEnv = env;
      victimEnv["MORVA_FAULT_KILL_AT"] = point;
      auto victim = StartService(victimEnv, workdir_.path());
      ASSERT_TRUE(victim) << victim.error().message();
      ASSERT_TRUE(GridBuilt(**victim));
      MoveTo(1950);
      auto killed = (*victim)->Wait(60s);
      ASSERT_TRUE(killed) << (*victim)->Text(Output::kStdout);
      ASSERT_EQ(killed->signal, SIGKILL) << killed->ToString() << (*victim)->Text(Output::kStdout);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM chain_transactions WHERE kind = 'approve' AND "
                      "state = 'signed'"),
                1);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM chain_transactions"), 1);
    }
    auto service = StartService(env, workdir_.path());
    ASSERT_TRUE(service) << service.error().message();
    Process& p = **service;
    if (!*point) {
      ASSERT_TRUE(GridBuilt(p));
      ASSERT_TRUE(p.WaitForLine(Output::kStdout,
                                "[LIVE] The router is approved for up to 500 of the quote token",
                                5s))
          << p.Text(Output::kStdout);
      MoveTo(1950);
    }
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          return Count("SELECT COUNT(*) FROM trade_history") == 1 &&
                 Count("SELECT COUNT(*) FROM chain_transactions WHERE state <> 'settled'") == 0;
        },
        40s, 100ms))
        << p.Text(Output::kStdout) << p.Text(Output::kStderr);
    // The approval's gas is the wallet's as the swap's is: in the stored wallet's gas (the P&L
    // line's) and among the fees, as in the gas the table holds and the chain's balances show.
    const auto sample = [&](const char* series) {
      auto answer = ApiGet("/metrics");
      return answer ? testing::MetricSample(answer->body, series) : std::nullopt;
    };
    EXPECT_TRUE(testing::WaitUntil([&] { return sample("morva_live_fee_eth_count") == 2; }, 10s,
                                   100ms))
        << sample("morva_live_fee_eth_count").value_or(-1);
    const double gasSpent = sample("morva_live_gas_spent_eth").value_or(0);
    EXPECT_GT(gasSpent, 0);
    EXPECT_NEAR(sample("morva_live_fee_eth_sum").value_or(0), gasSpent, 1e-12);
    EXPECT_EQ(Count(fmt::format("SELECT (abs(paper_total_gas_spent - {:.18f}) < 1e-12)::int FROM "
                            "grid_state WHERE is_active",
                            gasSpent)),
              1)
        << gasSpent;
    auto stopped = Terminate(p);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->code, 0) << p.Text(Output::kStderr);

    EXPECT_EQ(Nonce(), nonceBefore + 2) << "one approval and one swap, nothing else";
    auto rows = QueryRows(
        "SELECT kind, nonce, tx_hash, token_limit::text AS amount FROM chain_transactions "
        "ORDER BY nonce",
        "tntt");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0]["kind"], "approve");
    EXPECT_EQ((*rows)[0]["nonce"], static_cast<int64_t>(nonceBefore));
    EXPECT_EQ((*rows)[0]["amount"], "500000000");
    EXPECT_EQ((*rows)[1]["kind"], "swap");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM trade_history t JOIN chain_transactions c ON "
                    "c.tx_hash = t.tx_hash WHERE c.kind = 'swap' AND t.side = 'buy'"),
              1);
    // The approval on the chain is the one stored, and granted the cap, never more.
    const std::string approval = (*rows)[0]["tx_hash"].get<std::string>();
    auto receipt = node_->Rpc("eth_getTransactionReceipt", json::Value::array({approval}));
    ASSERT_TRUE(receipt && receipt->is_object()) << approval;
    EXPECT_EQ((*receipt)["status"], "0x1");
    const U256 spent = tokenBefore - Balances().second;
    EXPECT_GT(spent, 0);
    EXPECT_EQ(Allowance() + spent, cap);
    if (!*point) {
      EXPECT_EQ(Matching(p.Lines(Output::kStdout), "approving the router for 500 of the quote "
                                                   "token").size(),
                1u)
          << p.Text(Output::kStdout);
      EXPECT_EQ(Matching(p.Lines(Output::kStdout), "[LIVE] Router approved: it may spend up to "
                                                   "500 of the quote token").size(),
                1u);
    }
  }
}

// While the approval waits unmined, the crossed buy is not sent and says so once, however many
// checks see it; once the approval is mined (and so confirmed, at CHAIN_CONFIRMATIONS=1) the buy
// trades.
TEST_F(LiveTradingTest, ABuyWaitsForTheApprovalInFlightAndSaysSoOnce) {
  const uint64_t nonceBefore = Nonce();
  Env env = LiveEnv();
  env["ROUTER_ALLOWANCE_CAP"] = "500";
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(GridBuilt(p));
  ASSERT_TRUE(node_->MovePriceTo(1950));
  ASSERT_TRUE(node_->SetAutomine(false));
  feed_.Set(1950);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return Count("SELECT COUNT(*) FROM chain_transactions WHERE kind = 'approve' AND "
                     "state = 'sent'") == 1;
      },
      30s, 50ms))
      << p.Text(Output::kStdout);
  const auto checks = p.Lines(Output::kStdout).size();
  ASSERT_TRUE(testing::WaitUntil([&] { return p.Lines(Output::kStdout).size() > checks + 4; },
                                 20s, 100ms));
  const auto waits = [&] {
    return Matching(p.Lines(Output::kStdout),
                    "BUY at grid level 1 waits for the router's approval 0x")
        .size();
  };
  EXPECT_EQ(waits(), 1u) << p.Text(Output::kStdout);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chain_transactions WHERE kind = 'swap'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM grid_state WHERE is_active AND "
                  "grid_levels_json::text LIKE '%pending%'"),
            0);

  ASSERT_TRUE(node_->SetAutomine(true));
  ASSERT_TRUE(node_->Mine(1));
  ASSERT_TRUE(testing::WaitUntil([&] { return OneSettledTrade(); }, 40s, 100ms))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  EXPECT_EQ(waits(), 1u);
  EXPECT_EQ(Nonce(), nonceBefore + 2);
  auto stopped = Terminate(p);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 0) << p.Text(Output::kStderr);
}

// Mining paused: the swap waits unmined, and TX_REPLACE_AFTER_SECONDS after its send it is
// replaced by a transaction of the same nonce and call with both fees raised by at least an
// eighth. Mining resumes: exactly one of the hashes is mined, and it is the one trade row.
TEST_F(LiveTradingTest, AStuckSwapIsReplacedWithHigherFeesAndOneOfItsHashesIsMined) {
  Approve();
  const uint64_t nonceBefore = Nonce();
  Env env = LiveEnv();
  env["TX_REPLACE_AFTER_SECONDS"] = "2";
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(GridBuilt(p));
  ASSERT_TRUE(node_->MovePriceTo(1950));
  ASSERT_TRUE(node_->SetAutomine(false));
  feed_.Set(1950);
  auto line = p.WaitForLine(Output::kStdout, "[LIVE] BUY swap for grid level 1 replaced after ", 30s);
  ASSERT_TRUE(line) << p.Text(Output::kStdout);
  EXPECT_TRUE(Contains(*line, "(nonce " + std::to_string(nonceBefore) + ", max fee ")) << *line;
  // The swap's age in /metrics counts from its first signing: it grows past the period that
  // each replacement restarts.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        auto answer = ApiGet("/metrics");
        return answer && testing::MetricSample(answer->body, "morva_live_oldest_unfinished_seconds")
                                 .value_or(0) >= 5;
      },
      20s, 200ms));

  // Each replacement came TX_REPLACE_AFTER_SECONDS after the send of the one before, give or
  // take a check, with the same call and both fees up by an eighth or more.
  auto timing = QueryRows(
      "SELECT extract(epoch FROM n.signed_at - o.sent_at)::float8 AS waited FROM "
      "chain_transactions o JOIN chain_transactions n ON n.id = (SELECT min(id) FROM "
      "chain_transactions WHERE id > o.id) ORDER BY o.id",
      "n");
  ASSERT_TRUE(timing && !timing->empty());
  for (const json::Value& t : *timing) {
    EXPECT_GE(t["waited"].get<double>(), 2.0);
    EXPECT_LT(t["waited"].get<double>(), 6.0);
  }
  const std::vector<json::Value> signed_ = TxRows();
  ASSERT_GE(signed_.size(), 2u);
  auto decode = [&](const std::string& hash) -> std::optional<chain::Eip1559Tx> {
    auto raw = QueryRows("SELECT raw_tx FROM chain_transactions WHERE tx_hash = '" + hash + "'", "t");
    if (!raw || raw->size() != 1) return std::nullopt;
    auto bytes = chain::ParseHex((*raw)[0]["raw_tx"].get<std::string>());
    if (!bytes) return std::nullopt;
    auto d = chain::DecodeSigned(*bytes);
    if (!d) return std::nullopt;
    return d->tx;
  };
  for (size_t i = 1; i < signed_.size(); ++i) {
    SCOPED_TRACE(i);
    auto before = decode(signed_[i - 1]["tx_hash"].get<std::string>());
    auto after = decode(signed_[i]["tx_hash"].get<std::string>());
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->nonce, before->nonce);
    EXPECT_EQ(after->to, before->to);
    EXPECT_EQ(after->value, before->value);
    EXPECT_EQ(after->data, before->data);
    EXPECT_EQ(after->gas_limit, before->gas_limit);
    EXPECT_GE(after->max_fee_per_gas * 8, before->max_fee_per_gas * 9);
    EXPECT_GE(after->max_priority_fee_per_gas * 8, before->max_priority_fee_per_gas * 9);
  }

  ASSERT_TRUE(node_->SetAutomine(true));
  ASSERT_TRUE(node_->Mine(1));
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return Count("SELECT COUNT(*) FROM trade_history") == 1 &&
               Count("SELECT COUNT(*) FROM chain_transactions WHERE state NOT IN ('settled', "
                     "'replaced')") == 0;
      },
      40s, 100ms))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  const std::vector<json::Value> rows = TxRows();
  ASSERT_GE(rows.size(), 2u);
  std::string settled;
  int mined = 0;
  for (const json::Value& row : rows) {
    const std::string hash = row["tx_hash"].get<std::string>();
    EXPECT_EQ(row["nonce"].get<int64_t>(), static_cast<int64_t>(nonceBefore));
    EXPECT_EQ(row["intent"], rows[0]["intent"]);
    if (row["state"] == "settled") settled = hash;
    if (Mined(hash)) {
      ++mined;
      EXPECT_EQ(row["state"], "settled") << hash;
    }
  }
  EXPECT_EQ(mined, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chain_transactions WHERE state = 'settled'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trade_history WHERE tx_hash = '" + settled + "'"), 1);
  EXPECT_EQ(Nonce(), nonceBefore + 1);
  auto metrics = ApiGet("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(testing::MetricSample(metrics->body, "morva_live_transactions_replaced_total"),
            static_cast<double>(rows.size() - 1));
  // Its time to settle counts from its first broadcast, five seconds and more before.
  EXPECT_GE(testing::MetricSample(metrics->body, "morva_live_confirmation_seconds_sum").value_or(0),
            5.0);
  auto stopped = Terminate(p);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 0) << p.Text(Output::kStderr);
}

// kill -9 after a replacement is stored and before it is broadcast, and the first transaction
// mined while the service is down: the restart finds the replaced hash mined, settles the swap
// with it, and the replacement that never left stays replaced.
TEST_F(LiveTradingTest, AKillBetweenStoringAReplacementAndSendingItLeavesOneSwap) {
  Approve();
  const uint64_t nonceBefore = Nonce();
  Env env = LiveEnv();
  env["TX_REPLACE_AFTER_SECONDS"] = "1";
  env["MORVA_FAULT_KILL_AT"] = "replaced";
  auto victim = StartService(env, workdir_.path());
  ASSERT_TRUE(victim) << victim.error().message();
  ASSERT_TRUE(GridBuilt(**victim));
  ASSERT_TRUE(node_->MovePriceTo(1950));
  ASSERT_TRUE(node_->SetAutomine(false));
  feed_.Set(1950);
  auto killed = (*victim)->Wait(60s);
  ASSERT_TRUE(killed) << (*victim)->Text(Output::kStdout);
  ASSERT_EQ(killed->signal, SIGKILL) << killed->ToString() << (*victim)->Text(Output::kStderr);
  std::vector<json::Value> rows = TxRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["state"], "replaced");
  EXPECT_EQ(rows[1]["state"], "signed");
  const std::string first = rows[0]["tx_hash"].get<std::string>();

  ASSERT_TRUE(node_->Mine(1));  // the one transaction the node holds
  ASSERT_TRUE(node_->SetAutomine(true));
  auto service = StartService(LiveEnv(), workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(testing::WaitUntil([&] { return Count("SELECT COUNT(*) FROM trade_history") == 1; },
                                 40s, 100ms))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  rows = TxRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["state"], "settled");
  EXPECT_EQ(rows[1]["state"], "replaced");
  EXPECT_TRUE(Mined(first));
  EXPECT_FALSE(Mined(rows[1]["tx_hash"].get<std::string>()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trade_history WHERE tx_hash = '" + first + "'"), 1);
  EXPECT_EQ(Nonce(), nonceBefore + 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM grid_state WHERE is_active AND "
                  "grid_levels_json::text LIKE '%pending%'"),
            0);
  auto stopped = Terminate(p);
  ASSERT_TRUE(stopped);
}

// A swap signed at the fee cap cannot be bumped: one chat line says so, however long it waits,
// nothing is replaced, and it settles once a block takes it.
TEST_F(LiveTradingTest, AFeeCapReachedIsSaidOnceAndTheSwapWaitsAsItIs) {
  Approve();
  // The cap between the next base fee and what the first swap would ask (twice it plus a tip),
  // so that swap is signed at the cap.
  auto history = node_->Rpc("eth_feeHistory", json::Value::array({"0x1", "latest", json::Value::array()}));
  ASSERT_TRUE(history) << history.error().message();
  auto base = chain::ParseQuantity((*history)["baseFeePerGas"].back().get<std::string>());
  ASSERT_TRUE(base && *base > 100);
  const U256 cap = *base * 3 / 2;
  Env env = LiveEnv();
  env["TX_REPLACE_AFTER_SECONDS"] = "1";
  env["MAX_FEE_PER_GAS_GWEI"] = chain::FormatUnits(cap, 9);
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(GridBuilt(p));
  ASSERT_TRUE(node_->MovePriceTo(1950));
  ASSERT_TRUE(node_->SetAutomine(false));
  feed_.Set(1950);
  auto line = p.WaitForLine(Output::kStdout, "[LIVE] BUY swap for grid level 1 not replaced: ", 30s);
  ASSERT_TRUE(line) << p.Text(Output::kStdout);
  EXPECT_TRUE(Contains(*line, "above the fee cap " + chain::FormatUnits(cap, 9) + " gwei")) << *line;
  // Several more periods: nothing more is said or signed.
  const auto checks = p.Lines(Output::kStdout).size();
  ASSERT_TRUE(testing::WaitUntil([&] { return p.Lines(Output::kStdout).size() > checks + 4; },
                                 20s, 100ms));
  EXPECT_EQ(Matching(p.Lines(Output::kStdout), " not replaced: ").size(), 1u)
      << p.Text(Output::kStdout);
  std::vector<json::Value> rows = TxRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["state"], "sent");
  EXPECT_EQ(rows[0]["fee"], chain::FormatDecimal(cap));

  ASSERT_TRUE(node_->SetAutomine(true));
  ASSERT_TRUE(node_->Mine(1));
  ASSERT_TRUE(testing::WaitUntil([&] { return OneSettledTrade(); }, 40s, 100ms))
      << p.Text(Output::kStdout);
  auto stopped = Terminate(p);
  ASSERT_TRUE(stopped);
}

}  // namespace
}  // namespace morva::e2e
