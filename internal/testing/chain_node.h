// A real local Ethereum chain for tests: the development node of tests/chain/ (installed by
// scripts/install-chain) as a child process on a free loopback port, with WETH9, the six-decimal
// test token, the Uniswap V2 factory and Router02 deployed and a WETH/token pool funded at a
// given ETH price. The accounts are the node's twenty well-known test accounts (public keys of a
// public mnemonic, worth nothing anywhere else): account 0 deployed everything and holds the
// pool's liquidity, account 1 is the market that MovePriceTo trades as, accounts 2 and up are
// free for the code under test. Each has 10000 ETH and 10 million tokens at the start.
//
// The node's output and the scripts' errors go to a log file in a directory of the node's own;
// the directory is removed with the node unless a test of the process has failed, in which case
// its path is printed. The node dies with the ChainNode, and with the thread that started it
// (the kernel's parent-death signal), so a crashed test leaves no node behind.
//
// Calls block for a bounded time each; a ChainNode is for one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/chain/quantity.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace morva::testing {

struct ChainNodeOptions {
  uint64_t chain_id = 31337;
  // The pool's first price (USD per ETH) and its depth in ETH.
  double eth_price = 2000;
  double liquidity_eth = 1000;
  // False: a bare node with its funded accounts and nothing deployed.
  bool deploy = true;
  // Starting the node and deploying, each.
  std::chrono::milliseconds start_timeout = std::chrono::seconds(60);
};

struct ChainAccount {
  std::string address;      // EIP-55, "0xf39F..."
  std::string private_key;  // "0x" and 64 hex digits
};

// The pool's reserves in the smallest units.
struct PoolReserves {
  chain::U256 eth;
  chain::U256 token;
};

class ChainNode {
 public:
  // Starts the node, waits until it answers and deploys (see ChainNodeOptions). Fails with the
  // log's last lines when the node or the deployment does not come up in time, and with a hint
  // when the chain is not installed.
  static Result<std::unique_ptr<ChainNode>> Start(ChainNodeOptions options);
  ~ChainNode();  // kills the node
  ChainNode(const ChainNode&) = delete;
  ChainNode& operator=(const ChainNode&) = delete;

  // "http://127.0.0.1:PORT"; the same after Stop and Start.
  const std::string& rpc_url() const { return rpc_url_; }
  int port() const { return port_; }
  uint64_t chain_id() const { return options_.chain_id; }

  // Deployed addresses (EIP-55); empty without deployment.
  const std::string& weth() const { return weth_; }
  const std::string& token() const { return token_; }
  int token_decimals() const { return 6; }
  const std::string& factory() const { return factory_; }
  const std::string& router() const { return router_; }
  const std::string& pair() const { return pair_; }
  const std::vector<ChainAccount>& accounts() const { return accounts_; }
  // The deployment's JSON file, which the scripts in tests/chain/ take as --addresses.
  const std::string& addresses_file() const { return addresses_file_; }
  const std::string& log_file() const { return log_file_; }
  // The chain's Node and tests/chain/, for a script that runs beside the test (RunScript waits).
  const std::string& node_binary() const { return node_bin_; }
  const std::string& chain_dir() const { return chain_dir_; }
  // The log's last `lines` lines, for a failure message.
  std::string LogTail(size_t lines = 40) const;

  // One JSON-RPC call; `params` is a JSON array. A JSON-RPC error fails with its code and message.
  Result<json::Value> Rpc(std::string_view method, const json::Value& params = json::Value::array());

  // USD per ETH as the pool's reserves say (a double: for tests' comparisons only).
  Result<double> PoolPrice();
  Result<PoolReserves> Reserves();
  // One swap from account 1 that brings the pool's price to `usd` (to a fraction of a cent).
  // Needs blocks to be mined: automine, or interval mining.
  Status MovePriceTo(double usd);

  Result<chain::U256> EthBalance(std::string_view address);
  Result<chain::U256> TokenBalance(std::string_view address);
  Result<uint64_t> BlockNumber();

  // Mining: automine mines a block for every transaction; interval mining mines one every
  // `interval` (zero stops it). Interval mining alone is SetAutomine(false) with
  // SetIntervalMining(ms); back is SetIntervalMining(0) with SetAutomine(true).
  Status SetAutomine(bool on);
  Status SetIntervalMining(std::chrono::milliseconds interval);
  // Mines `blocks` blocks now, whatever the mode.
  Status Mine(int blocks = 1);

  // Kills the node. The chain lived in its memory and is gone: Start brings up a new node on the
  // same port and chain id at block 0 and deploys again, which puts every contract at the same
  // address with fresh balances.
  Status Stop();
  Status Start();  // the node again, after Stop
  bool running() const { return pid_ > 0; }
  // Closes the node's port and every open connection, the chain kept in memory: a node that
  // went away. OpenRpc listens on the same port again, with the chain as it was.
  Status CloseRpc();
  Status OpenRpc();

  // Runs a script of tests/chain/ with the chain's Node, e.g. {"swap.mjs", "--addresses",
  // addresses_file(), "--account", "2", "--sell-eth", "1"}. Returns its standard output; its
  // standard error goes to the log. Fails on a non-zero exit or after `timeout` (then with the
  // script killed).
  Result<std::string> RunScript(const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  explicit ChainNode(ChainNodeOptions options) : options_(options) {}
  Status launch(int port);
  Status deploy();
  Result<std::string> call(std::string_view to, std::string_view data);
  Result<std::string> runNode(const std::vector<std::string>& args, std::chrono::milliseconds timeout);

  ChainNodeOptions options_;
  std::string chain_dir_;  // tests/chain
  std::string node_bin_;
  std::string dir_;  // this node's log, ready and addresses files
  std::string log_file_;
  std::string addresses_file_;
  std::string rpc_url_;
  int port_ = 0;
  pid_t pid_ = -1;
  int runs_ = 0;  // scripts run, to name their output files
  std::string weth_, token_, factory_, router_, pair_;
  bool weth_is_token0_ = false;
  std::vector<ChainAccount> accounts_;
};

}  // namespace morva::testing
