// The live side of a trade: a grid order signed as a router swap, stored before it is sent, sent,
// and followed on the chain until it ends. It reads the wallet's balances and allowance, asks the
// node to estimate the swap (a swap the pool would refuse is never sent), takes the fees from
// the recent blocks and the nonce from the service's own rows and the chain's count, and signs.
// Reconcile walks every unfinished row (at start, at a new lead, before every check) and says
// which swaps have ended and how, and which have waited unmined too long; the bot stores each end
// with its level, and has each stuck one replaced (Replace: the same nonce and call, higher
// fees). Every transaction of a nonce is watched until one of them is mined.
//
// Not thread-safe: the bot's run loop uses it. Calls to the node are bounded by its client's
// time limit and the Context given.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/chain/address.h"
#include "internal/chain/rpc.h"
#include "internal/chain/signer.h"
#include "internal/engine/step.h"
#include "internal/live/approval.h"
#include "internal/live/swap_order.h"
#include "internal/models/models.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/repository/chaintx.h"

namespace morva::live {

struct ExecutorSettings {
  uint64_t ChainID = 0;
  chain::Address Wallet;
  chain::Address Token;
  int TokenDecimals = 6;
  chain::Address WETH;
  chain::Address Router;
  double SlippagePercent = 0.5;  // MAX_SLIPPAGE_PERCENT
  double GasMultiplier = 1.2;
  uint64_t GasLimit = 250000;    // the cap
  chain::U256 MaxFeePerGas;      // wei per gas, the cap
  uint64_t Confirmations = 2;    // blocks deep before a swap settles
  std::chrono::seconds Deadline{300};  // a swap not mined by then reverts instead of filling late
  // ROUTER_ALLOWANCE_CAP in the token's smallest unit: what the service approves the router
  // for when a buy needs more (UnlimitedAllowance() only when asked); 0 never approves.
  chain::U256 AllowanceCap = 0;
  // A transaction still not mined this long after it was sent is replaced; zero never.
  std::chrono::seconds ReplaceAfter{120};
};

// What the executors of every term share: the settings, the node and the key.
struct Chain {
  ExecutorSettings settings;
  std::shared_ptr<const chain::RpcClient> rpc;
  std::shared_ptr<const chain::Signer> signer;
};

// Ok when the node's chain is CHAIN_ID ("the node at ... is chain 1, CHAIN_ID is 31337").
Status CheckChain(const Context& ctx, const Chain& chain);

// The nonce the wallet's next transaction is signed with (repository::NextNonce): swaps and
// approvals take theirs from this one sequence, so none is shared or skipped.
Result<int64_t> NextNonceOf(const Context& ctx, const chain::RpcClient& rpc,
                            const repository::ChainTxRepo& txs, const ExecutorSettings& s);

// What the wallet's transactions not mined yet (signed or sent) may still take from it once they
// are: each one's gas limit at its fee cap plus the ETH a sale sends, and the quote token a buy
// may spend (its amountInMax, which is also allowance it uses up). The balances and the allowance
// read at the latest block do not show them yet: a second trade checked against those alone
// passes, then reverts or sticks on the chain once the first one is mined.
struct Committed {
  chain::U256 ETHWei = 0;
  chain::U256 TokenUnits = 0;
};
// `except` leaves out one row: the transaction being replaced, whose cost its replacement takes.
Result<Committed> CommittedFunds(const Context& ctx, const repository::ChainTxRepo& txs,
                                 const ExecutorSettings& s, std::string_view except = {});

// The transaction of `call` (its recipient, value and data) from the wallet of `s` at `nonce`,
// with `fees` and `gasLimit`, signed with `signer`, as the chain_tx row that records it before
// it is sent: what every transaction of the wallet records (chain, sender, nonce, hash, raw
// bytes, fee caps, gas limit), in state "signed" at `now`. The caller adds what its kind has of
// its own.
Result<models::ChainTx> SignedRow(const chain::Signer& signer, const ExecutorSettings& s,
                                  chain::CallRequest call, int64_t nonce, const Fees& fees,
                                  uint64_t gasLimit, Time now);

// How a swap ended.
struct SwapEnd {
  models::ChainTx tx;
  repository::ChainTxTransition move;  // to settled, reverted or dropped
  // Settled: what it did. Otherwise none, and `why` says what happened.
  std::optional<engine::Settlement> settled;
  std::string why;
  double GasETH = 0;  // paid, settled or reverted
  // The first broadcast of its nonce: the row's own, or that of a transaction it replaced.
  std::optional<Time> FirstSentAt;
};

// What one pass of reconciliation found.
struct Reconciled {
  std::vector<SwapEnd> ends;
  // Live rows sent ReplaceAfter ago or more (or last tried that long ago), not mined, their
  // nonce still free: each is for Replace. A row whose fees are at the cap is not listed again.
  std::vector<models::ChainTx> stuck;
};

// What Replace did with a stuck transaction.
struct Replacement {
  models::ChainTx old;
  // The replacement, stored as signed and not sent yet: Send it. None when the old one's fees
  // are at the cap already; `capped` then says why, and the old one stays as it is, watched.
  std::optional<models::ChainTx> tx;
  std::string capped;
};

class Executor {
 public:
  // `txs` writes under the term the executor trades for.
  Executor(const Chain& chain, std::shared_ptr<const repository::ChainTxRepo> txs);
  Executor(const Executor&) = delete;  // its Approval refers to its settings
  Executor& operator=(const Executor&) = delete;

  // The signed swap for `order` (triggered at `tickPrice`), as the row to store before it is
  // sent. Errors, with nothing signed: a balance short of what the swap may spend, a router
  // allowance below it (Approval::Covers: Is(kApprovalNeeded) when PrepareApproval may sign
  // the approval, Is(kApprovalPending) while one is in flight), the node's estimate refusing the
  // swap (its decoded reason), a gas estimate above GAS_LIMIT, a base fee above the fee cap.
  Result<models::ChainTx> Prepare(const Context& ctx, const engine::Submitted& order,
                                  double tickPrice, Time now) const;
  // Broadcasts the row's bytes and moves it to sent. An error from the node is printed, not
  // returned: the transaction may have reached it all the same, which its receipt will tell.
  // `broadcast` runs between the broadcast and the row's move (the tests' fault point).
  void Send(const Context& ctx, const models::ChainTx& tx,
            const std::function<void()>& broadcast = {}) const;

  // One pass over the unfinished rows: rows not mined are broadcast again (the same bytes, so
  // a copy already known changes nothing) while their nonce is free, or listed as stuck; a row
  // whose receipt is missing while a replaced transaction of its nonce was mined gives way to
  // that one; a mined row moves on once it is Confirmations deep; a receipt that vanished (a
  // reorganised block) puts its row back to sent. A nonce taken by a transaction that is none of
  // the service's, Confirmations deep, ends its row as dropped and sets NonceTaken.
  //
  // An approval's end is stored by `storeApproval` when given (the bot stores it with the grid
  // state, whose wallet counts its gas), else by the row's move alone; see Approval::TakeEnds.
  Result<Reconciled> Reconcile(const Context& ctx, Time now,
                               const std::function<Status(const SwapEnd&)>& storeApproval = {}) const;
  // The stuck row signed again with its nonce, destination, value, data and gas limit, and each
  // fee raised (ReplacementFees: the node's price bump with a margin, at least what the recent
  // blocks ask, under the fee cap), stored in place of the old row before anything is sent.
  // Errors leave the old row live; it is tried again after ReplaceAfter.
  Result<Replacement> Replace(const Context& ctx, const models::ChainTx& stuck, Time now) const;
  // Set once a nonce of the wallet was used by another transaction: trading stops.
  bool NonceTaken() const { return nonceTaken_; }

  // The router's approval up to the cap, as the row to store before it is sent (then Send);
  // see Approval. Reconcile follows it, and ends it itself: its ends are not among the swaps'.
  Result<models::ChainTx> PrepareApproval(const Context& ctx, Time now) const {
    return approval_.Prepare(ctx, now);
  }
  // What became of the approvals since the last call (confirmed, reverted), for the chat.
  std::vector<std::string> TakeNotices() const { return approval_.TakeNotices(); }
  std::string AllowanceCapText() const { return approval_.CapText(); }

  // The wallet's ETH and token balances, as the chain holds them.
  Result<engine::BalSnap> Balances(const Context& ctx) const;
  // The nonce the next transaction is signed with: one past the highest the service stored, or
  // the chain's count of the wallet's mined transactions when that is higher.
  Result<int64_t> NextNonce(const Context& ctx) const;
  // The chain's latest block number, from which a mined transaction's depth is counted.
  Result<uint64_t> Head(const Context& ctx) const;

 private:
  Result<chain::U256> tokenCall(const Context& ctx, const chain::Bytes& data) const;
  bool dueForReplacement(const models::ChainTx& tx, Time now) const;
  Result<engine::Settlement> settlement(const Context& ctx, const models::ChainTx& tx,
                                        const chain::Receipt& r, Time now) const;

  ExecutorSettings s_;
  std::shared_ptr<const chain::RpcClient> rpc_;
  std::shared_ptr<const chain::Signer> signer_;
  std::shared_ptr<const repository::ChainTxRepo> txs_;
  Approval approval_;
  mutable bool nonceTaken_ = false;
  // By hash: the rows whose fees are at the cap (said once, never bumped again by this term),
  // when a replacement of a row was last tried, and the node's last answer to a broadcast (a
  // stuck transaction is broadcast at every check; its answer is printed once).
  mutable std::set<std::string> capped_;
  mutable std::map<std::string, Time> tried_;
  mutable std::map<std::string, std::string> answered_;
};

}  // namespace morva::live
