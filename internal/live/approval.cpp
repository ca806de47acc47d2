/*
 * Decides whether the router's allowance covers a buy, signs the approve transaction that raises
 * it, and takes in how that transaction ended. Covers comes first, and its error picks the path:
 * kApprovalNeeded calls for Prepare, kApprovalPending for waiting. TakeEnds closes the loop from
 * the executor's reconciliation: it remembers a settled approval in confirmed_ and a reverted one
 * in stopped_, and the next Covers reads both. These fields live in memory only, so a restart
 * forgets them.
 */
#include "internal/live/approval.h"

#include <limits>
#include <utility>

#include "internal/chain/abi.h"
#include "internal/chain/transaction.h"
#include "internal/live/executor.h"
#include "internal/live/swap_order.h"
#include "internal/platform/format.h"

namespace morva::live {

// Both sentinels are returned wrapped in text that varies, so callers tell them apart with Is.
const Error kApprovalNeeded = Error::Sentinel("approval needed");
const Error kApprovalPending = Error::Sentinel("not confirmed yet");

using chain::U256;

U256 UnlimitedAllowance() { return std::numeric_limits<U256>::max(); }

// s_ is a reference, not a copy: the settings must outlive this object.
Approval::Approval(const ExecutorSettings& settings, std::shared_ptr<const chain::RpcClient> rpc,
                   std::shared_ptr<const chain::Signer> signer,
                   std::shared_ptr<const repository::ChainTxRepo> txs)
    : s_(settings), rpc_(std::move(rpc)), signer_(std::move(signer)), txs_(std::move(txs)) {}

// Only the exact uint256 maximum reads as unlimited; one unit less prints as a figure.
std::string Approval::CapText() const {
  if (s_.AllowanceCap == UnlimitedAllowance()) return "an unlimited amount";
  return chain::FormatUnits(s_.AllowanceCap, s_.TokenDecimals);
}

// The order of the checks matters: only a shortfall that passes every refusal below ends in
// kApprovalNeeded, the one answer that lets gas be spent.
Status Approval::Covers(const Context& ctx, const U256& allowed, const U256& need,
                        const U256& inFlight) const {
  // An approval in flight holds every buy back until it is confirmed, even one its block already
  // covers: the block may yet be reorganised away.
  MORVA_TRY(auto latest, txs_->LatestApproval(ctx, static_cast<int64_t>(s_.ChainID),
                                              s_.Wallet.ToHex()));
  // "confirmed" still counts as in flight: the row becomes "settled" only when TakeEnds stores its
  // end, which also sets confirmed_ for the check below.
  if (latest && (latest->State == "signed" || latest->State == "sent" ||
                 latest->State == "mined" || latest->State == "confirmed")) {
    // The same line for as long as this approval is in flight, so it is printed once.
    return Fail(Error::Wrap(Sprintf("approval %s (nonce %d)", latest->TxHash, latest->Nonce),
                            kApprovalPending));
  }
  // The buys in flight use up allowance when they are mined: what they may take is not this
  // buy's, or it would pass the node's estimate and revert after them.
  const U256 free = allowed > inFlight ? allowed - inFlight : U256(0);
  // With 100 allowed and 70 in flight, 30 is free, so a buy of 40 is short although the allowance
  // alone would cover it.
  if (free >= need) {
    // The last approval took effect: a later shortfall is the buys spending it.
    confirmed_.reset();
    return Ok();
  }
  const std::string have = chain::FormatUnits(allowed, s_.TokenDecimals);
  const std::string want = chain::FormatUnits(need, s_.TokenDecimals);
  // The line prints the whole allowance, so the part held must be named too, or 100 against a need
  // of 40 would look like enough.
  const std::string held =
      inFlight == 0 ? std::string()
                    : Sprintf(" (%s of it for the buys in flight)",
                              chain::FormatUnits(inFlight, s_.TokenDecimals));
  const std::string prefix = Sprintf("the router may spend %s of the quote token%s, this buy up "
                                     "to %s", have, held, want);
  if (s_.AllowanceCap == 0) {
    return Fail(prefix + ": approve the router for more (or set ROUTER_ALLOWANCE_CAP)");
  }
  // An approval sets the allowance to the cap, so a cap below the need would cost gas and still
  // leave this buy refused.
  if (s_.AllowanceCap < need) {
    return Fail(Sprintf("%s, above ROUTER_ALLOWANCE_CAP %s: raise it or approve the router by "
                        "hand", prefix, CapText()));
  }
  if (stopped_) {
    return Fail(Sprintf("%s; the service approves no more until a restart (%s): approve the "
                        "router by hand", prefix, *stopped_));
  }
  // Compares the whole allowance, not the free part: a shortfall caused only by buys in flight
  // does not show that the approval had no effect.
  if (confirmed_ && allowed < need) {
    // A token that answers approve without granting it: approving again would only spend gas.
    stopped_ = Sprintf("approval %s was confirmed and the allowance is still %s", *confirmed_,
                       have);
    // Queued once, since later shortfalls return at the stopped_ check above.
    notices_.push_back("[LIVE] Automatic approvals stopped: " + *stopped_ +
                       "; approve the router by hand, then restart");
    return Fail(Sprintf("%s; the service approves no more until a restart (%s): approve the "
                        "router by hand", prefix, *stopped_));
  }
  return Fail(Error::Wrap(prefix, kApprovalNeeded));
}

Result<models::ChainTx> Approval::Prepare(const Context& ctx, Time now) const {
  auto history = rpc_->GetFeeHistory(ctx, 5, chain::BlockTag::Latest(), {50});
  if (!history) return Fail(Error::Wrap("fee history", history.error().error));
  MORVA_TRY(Fees fees, FeesFrom(*history, s_.MaxFeePerGas));
  auto eth = rpc_->GetBalance(ctx, s_.Wallet, chain::BlockTag::Latest());
  if (!eth) return Fail(Error::Wrap("ETH balance", eth.error().error));
  // The swaps in flight (a sale's ETH, every one's gas) come first: their nonces are lower.
  MORVA_TRY(const Committed held, CommittedFunds(ctx, *txs_, s_));
  // The estimate comes later, so the reserve takes the configured gas limit: 300000 gas at 20 gwei
  // needs 0.006 ETH.
  const U256 gasReserve = U256(s_.GasLimit) * fees.MaxFeePerGas;
  if (*eth < gasReserve + held.ETHWei) {
    return Fail(Errorf("insufficient ETH for the approval's gas: have %s, need %s%s",
                       chain::FormatUnits(*eth, 18), chain::FormatUnits(gasReserve, 18),
                       held.ETHWei == 0 ? std::string()
                                        : Sprintf(" beside %s held by the transactions in flight",
                                                  chain::FormatUnits(held.ETHWei, 18))));
  }
  chain::CallRequest call;
  call.from = s_.Wallet;
  call.to = s_.Token;
  // approve replaces the allowance and does not add to it: with 20 left and a cap of 5000 the
  // router may spend 5000, not 5020.
  call.data = chain::abi::EncodeApprove(s_.Router, s_.AllowanceCap);
  auto estimate = rpc_->EstimateGas(ctx, call);
  if (!estimate) {
    const chain::CallError& e = estimate.error();
    if (e.rpc && e.rpc->revert_reason) {
      return Fail(Errorf("approval estimate reverted: %s", *e.rpc->revert_reason));
    }
    return Fail(Error::Wrap("approval estimate", e.error));
  }
  MORVA_TRY(uint64_t gasLimit, GasLimitFor(*estimate, s_.GasMultiplier, s_.GasLimit));
  // The nonce is read, not reserved: until the returned row is stored, another call can get the
  // same one.
  MORVA_TRY(int64_t nonce, NextNonceOf(ctx, *rpc_, *txs_, s_));
  MORVA_TRY(models::ChainTx row,
            SignedRow(*signer_, s_, std::move(call), nonce, fees, gasLimit, now));
  // TakeEnds picks approvals out by this kind, and CommittedFunds counts only their gas, so the
  // cap in TokenLimit is not taken for tokens about to be spent.
  row.Kind = "approve";
  row.Intent = Sprintf("approve-%d", nonce);
  row.TokenLimit = chain::FormatDecimal(s_.AllowanceCap);
  return row;
}

// After an error `ends` may be partly moved from and must not be used; Reconcile returns the error
// and drops it.
Status Approval::TakeEnds(const Context& ctx, std::vector<SwapEnd>& ends,
                          const std::function<Status(const SwapEnd&)>& store) const {
  std::vector<SwapEnd> swaps;
  for (SwapEnd& end : ends) {
    if (end.tx.Kind != "approve") {
      swaps.push_back(std::move(end));
      continue;
    }
    // A stale transition does not stop the loop: the end is still remembered and announced. Any
    // other error returns before either happens.
    if (auto moved = store ? store(end) : txs_->Advance(ctx, end.move);
        !moved && !moved.error().Is(repository::kStaleTransition)) {
      return moved;
    }
    const std::string& hash = end.tx.TxHash;
    // Settled proves only that the transaction succeeded; whether the allowance rose shows at the
    // next Covers.
    if (end.move.To == "settled") {
      confirmed_ = hash;
      notices_.push_back(Sprintf("[LIVE] Router approved: it may spend up to %s of the quote "
                                 "token (%s confirmed); the buys go on",
                                 CapText(), hash));
    } else if (end.move.To == "reverted") {
      stopped_ = Sprintf("approval %s reverted", hash);
      notices_.push_back(Sprintf("[LIVE] The router's approval %s reverted (gas %.6f ETH): no "
                                 "other is signed until a restart; approve the router by hand "
                                 "or restart to try again",
                                 hash, end.GasETH));
    } else {
      // Neither field is set here, so the next short buy may ask for a new approval.
      notices_.push_back(Sprintf("[LIVE] The router's approval %s was not mined: %s", hash,
                                 end.why));
    }
  }
  ends = std::move(swaps);
  return Ok();
}

std::vector<std::string> Approval::TakeNotices() const { return std::exchange(notices_, {}); }

}  // namespace morva::live
