// The router's allowance over the wallet's quote token, granted by the service itself up to the
// cap the user set (ROUTER_ALLOWANCE_CAP), never more. A buy the allowance does not cover waits
// for one approve(router, cap): signed with the next nonce of the service's one sequence (swaps
// and approvals alike), stored under the lead's fence before it is broadcast, and followed on
// the chain by the executor's reconciliation exactly as a swap is. While it is in flight no buy
// is sent; a second approval is never signed beside it (the table holds one in flight at most).
// An approval that reverts, or one confirmed that did not raise the allowance, stops automatic
// approvals until the service starts again: a token that refuses them would otherwise take gas
// at every check.
//
// Not thread-safe: the executor that owns it is used by the bot's run loop only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/chain/quantity.h"
#include "internal/chain/rpc.h"
#include "internal/chain/signer.h"
#include "internal/models/models.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/timeutil.h"
#include "internal/repository/chaintx.h"

namespace morva::live {

struct ExecutorSettings;
struct SwapEnd;

// Why a buy is not sent for want of allowance (Executor::Prepare's errors):
// the service may approve the router now (sign with Approval::Prepare, store, send);
extern const Error kApprovalNeeded;
// an approval is in flight: the buy waits for it, its level armed.
extern const Error kApprovalPending;

class Approval {
 public:
  Approval(const ExecutorSettings& settings, std::shared_ptr<const chain::RpcClient> rpc,
           std::shared_ptr<const chain::Signer> signer,
           std::shared_ptr<const repository::ChainTxRepo> txs);

  // Ok when `allowed`, less the `inFlight` that the buys not mined yet may take from it, covers
  // `need`. Otherwise why the buy is not sent: Is(kApprovalPending)
  // while an approval is in flight, Is(kApprovalNeeded) when the service may approve now, or a
  // refusal that tells the operator what to do (no cap set, a cap below the buy, automatic
  // approvals stopped).
  Status Covers(const Context& ctx, const chain::U256& allowed, const chain::U256& need,
                const chain::U256& inFlight = 0) const;

  // approve(router, cap) as the row to store (ChainTxRepo::Insert) before it is sent. Errors,
  // with nothing signed: too little ETH for its gas, the node's estimate refusing it, a base fee
  // above the fee cap.
  Result<models::ChainTx> Prepare(const Context& ctx, Time now) const;

  // Takes the approvals' ends out of a reconciliation's `ends` and stores each (reverted,
  // dropped or settled once confirmed) with `store` when given, else by the row's move; the
  // swaps' ends stay for the bot. Each approval's end leaves a line for the operator
  // (TakeNotices).
  Status TakeEnds(const Context& ctx, std::vector<SwapEnd>& ends,
                  const std::function<Status(const SwapEnd&)>& store = {}) const;
  // The lines since the last call, for the chat.
  std::vector<std::string> TakeNotices() const;

  // The cap as the lines print it: "5000" of the token, or "an unlimited amount".
  std::string CapText() const;

 private:
  const ExecutorSettings& s_;
  std::shared_ptr<const chain::RpcClient> rpc_;
  std::shared_ptr<const chain::Signer> signer_;
  std::shared_ptr<const repository::ChainTxRepo> txs_;
  // Set when automatic approvals stopped: why, for every buy refused after it.
  mutable std::optional<std::string> stopped_;
  // The approval confirmed last, until a buy finds the allowance it granted.
  mutable std::optional<std::string> confirmed_;
  mutable std::vector<std::string> notices_;
};

// The most a uint256 holds: what ROUTER_ALLOWANCE_CAP=unlimited approves.
chain::U256 UnlimitedAllowance();

}  // namespace morva::live
