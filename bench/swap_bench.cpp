// A live swap's time from the tick's decision to its settlement on the local chain with
// automine: the same calls a check of the bot makes, in order, timed apart. Prepare (fee history,
// balances, allowance, the node's estimate, nonce, signing), store (the swap's row with its
// pending level, one transaction), send, then reconcile until the receipt settles it and store
// its end (the trade row with the filled level). Buys and sells alternate at the pool's price.
// Needs the local chain (scripts/install-chain); starts a throwaway PostgreSQL and a node of its
// own. Run it in a network namespace of its own:
//
//   unshare -n bash -c 'ip link set lo up; build/bench/bench_swap [SWAPS]'
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/chain/abi.h"
#include "internal/chain/rpc.h"
#include "internal/chain/signer.h"
#include "internal/live/executor.h"
#include "internal/platform/format.h"
#include "internal/repository/chaintx.h"
#include "internal/repository/gridstate.h"
#include "internal/testing/chain_node.h"
#include "internal/testing/postgres.h"

namespace {

using namespace morva;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Phases {
  std::vector<double> prepare, store, send, settle, total;
};

void print(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-8s median %7.2f ms  p90 %7.2f ms  min %7.2f ms  max %7.2f ms\n", name,
              v[v.size() / 2], v[v.size() * 9 / 10], v.front(), v.back());
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_swap: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int swaps = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  if (auto ok = http::GlobalInit(); !ok) return fail(ok.error().message());
  auto node = morva::testing::ChainNode::Start({.eth_price = 2000, .liquidity_eth = 1000});
  if (!node) return fail(node.error().message());
  const morva::testing::ChainAccount wallet = (*node)->accounts()[2];
  auto& db = morva::testing::TestDatabase::Get();
  if (auto emptied = db.Truncate(); !emptied) return fail(emptied.error().message());

  // The wallet lets the router spend its tokens.
  json::Value approve = json::Value::object();
  approve["from"] = wallet.address;
  approve["to"] = (*node)->token();
  approve["data"] = chain::ToHex(chain::abi::EncodeApprove(*chain::Address::Parse((*node)->router()),
                                                           chain::U256(1) << 200));
  if (auto sent = (*node)->Rpc("eth_sendTransaction", json::Value::array({approve})); !sent) {
    return fail(sent.error().message());
  }

  auto signer = chain::Signer::FromHex(wallet.private_key);
  if (!signer) return fail(signer.error().message());
  live::Chain liveChain;
  liveChain.settings.ChainID = (*node)->chain_id();
  liveChain.settings.Wallet = signer->address();
  liveChain.settings.Token = *chain::Address::Parse((*node)->token());
  liveChain.settings.WETH = *chain::Address::Parse((*node)->weth());
  liveChain.settings.Router = *chain::Address::Parse((*node)->router());
  liveChain.settings.MaxFeePerGas = chain::U256(200'000'000'000ull);
  liveChain.settings.Confirmations = 1;
  liveChain.rpc = std::make_shared<const chain::RpcClient>((*node)->rpc_url());
  liveChain.signer = std::make_shared<const chain::Signer>(std::move(*signer));
  auto txs = std::make_shared<repository::ChainTxRepo>(db.Pool());
  repository::GridStateRepo grid(db.Pool());
  live::Executor executor(liveChain, txs);

  const Context ctx = Context::Background();
  Phases p;
  for (int i = 0; i < swaps; ++i) {
    engine::Submitted sub;
    sub.Triggered.Level = 0;
    sub.Triggered.Direction = i % 2 == 0 ? engine::Side::kBuy : engine::Side::kSell;
    sub.Triggered.LevelPrice = 2000;
    sub.Triggered.Price = 2000;
    sub.Triggered.Quantity = 0.05;
    sub.Triggered.ExpectedUSDC = 100;
    sub.Intent = Sprintf("bench-%d", i);
    models::GridState state;
    state.BasePrice = 2000;
    state.GridLevelsJSON = Sprintf(
        R"([{"index":0,"price":2000,"side":"%s","quantity":0.05,"filled":false,"pending":"%s"}])",
        engine::SideText(sub.Triggered.Direction), sub.Intent);

    const auto t0 = Clock::now();
    auto tx = executor.Prepare(ctx, sub, 2000, Time::Now());
    if (!tx) return fail("prepare: " + tx.error().message());
    const auto t1 = Clock::now();
    auto stored = grid.SaveSubmission(ctx, state, *tx);
    if (!stored) return fail("store: " + stored.error().message());
    const auto t2 = Clock::now();
    executor.Send(ctx, *stored);
    const auto t3 = Clock::now();
    std::vector<live::SwapEnd> ends;
    while (ends.empty()) {
      auto round = executor.Reconcile(ctx, Time::Now());
      if (!round) return fail("reconcile: " + round.error().message());
      ends = std::move(round->ends);
    }
    if (!ends.front().settled) return fail("swap did not settle: " + ends.front().why);
    state.GridLevelsJSON = R"([{"index":0,"price":2000,"side":"buy","quantity":0.05,"filled":true}])";
    models::Trade trade;
    trade.Side = std::string(engine::SideText(sub.Triggered.Direction));
    trade.Price = ends.front().settled->Price;
    trade.Quantity = ends.front().settled->ETHAmount;
    trade.USDValue = ends.front().settled->USDCAmount;
    trade.TxHash = stored->TxHash;
    if (auto end = grid.SaveSwapEnd(ctx, state, ends.front().move, trade); !end) {
      return fail("store end: " + end.error().message());
    }
    const auto t4 = Clock::now();
    p.prepare.push_back(ms(t1 - t0));
    p.store.push_back(ms(t2 - t1));
    p.send.push_back(ms(t3 - t2));
    p.settle.push_back(ms(t4 - t3));
    p.total.push_back(ms(t4 - t0));
  }
  std::printf("%d swaps on the local chain (automine, 1 confirmation), alternating buy and sell:\n",
              swaps);
  print("prepare", p.prepare);
  print("store", p.store);
  print("send", p.send);
  print("settle", p.settle);
  print("total", p.total);
  return 0;
}
