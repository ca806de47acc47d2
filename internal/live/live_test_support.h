// The live side's settings for a service trading from one of a local node's test accounts, as
// the tests that drive the executor or the bot against that node set them up.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "internal/chain/address.h"
#include "internal/chain/rpc.h"
#include "internal/chain/signer.h"
#include "internal/live/executor.h"
#include "internal/testing/chain_node.h"

namespace morva::live::testsupport {

// Trading from `account` with the node's contracts, a fee cap of 200 gwei and `confirmations`
// blocks before a swap settles. Empty (with a test failure) when the account's key is unusable.
inline std::optional<Chain> LocalChain(const morva::testing::ChainNode& node,
                                       const morva::testing::ChainAccount& account,
                                       uint64_t confirmations) {
  auto signer = chain::Signer::FromHex(account.private_key);
  EXPECT_TRUE(signer) << "the test account's key";
  if (!signer) return std::nullopt;
  Chain c;
  c.settings.ChainID = node.chain_id();
  c.settings.Wallet = signer->address();
  c.settings.Token = *chain::Address::Parse(node.token());
  c.settings.WETH = *chain::Address::Parse(node.weth());
  c.settings.Router = *chain::Address::Parse(node.router());
  c.settings.MaxFeePerGas = chain::U256(200'000'000'000ull);
  c.settings.Confirmations = confirmations;
  c.rpc = std::make_shared<const chain::RpcClient>(node.rpc_url());
  c.signer = std::make_shared<const chain::Signer>(std::move(*signer));
  return c;
}

}  // namespace morva::live::testsupport
