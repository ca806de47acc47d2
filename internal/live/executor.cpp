#include "internal/live/executor.h"

#include <algorithm>

#include "internal/chain/abi.h"
#include "internal/chain/transaction.h"
#include "internal/live/swap_order.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace morva::live {
namespace {

using chain::U256;

std::string hex(const chain::Hash& h) { return chain::ToHex(h); }

double ethOf(const U256& wei) { return chain::UnitsToDouble(wei, chain::kEtherDecimals); }

// A call's error as the line prints it: the revert's reason when the node gave one.
Error callError(const char* what, const chain::CallError& e) {
  if (e.rpc && e.rpc->revert_reason) return Errorf("%s reverted: %s", what, *e.rpc->revert_reason);
  return Error::Wrap(what, e.error);
}

// A node's refusal of a transaction priced too low: below the fees of the one it holds for the
// nonce ("replacement transaction underpriced" on geth, "Replacement transaction underpriced. A
// gasPrice/maxFeePerGas of at least ..." on Hardhat), or below its own minimum.
bool underpriced(std::string_view answer) {
  return ToLower(answer).find("underpriced") != std::string::npos;
}

}  // namespace

Executor::Executor(const Chain& chain, std::shared_ptr<const repository::ChainTxRepo> txs)
    : s_(chain.settings),
      rpc_(chain.rpc),
      signer_(chain.signer),
      txs_(std::move(txs)),
      approval_(s_, rpc_, signer_, txs_) {}

Status CheckChain(const Context& ctx, const Chain& chain) {
  auto id = chain.rpc->ChainId(ctx);
  if (!id) return Fail(Error::Wrap("chain id", id.error().error));
  if (*id != chain.settings.ChainID) {
    return Fail(Errorf("the node at %s is chain %d, CHAIN_ID is %d", chain.rpc->Redacted(), *id,
                       chain.settings.ChainID));
  }
  return Ok();
}

Result<int64_t> NextNonceOf(const Context& ctx, const chain::RpcClient& rpc,
                            const repository::ChainTxRepo& txs, const ExecutorSettings& s) {
  auto count = rpc.GetTransactionCount(ctx, s.Wallet, chain::BlockTag::Latest());
  if (!count) return Fail(Error::Wrap("transaction count", count.error().error));
  MORVA_TRY(auto stored, txs.MaxNonce(ctx, static_cast<int64_t>(s.ChainID), s.Wallet.ToHex()));
  return repository::NextNonce(stored, static_cast<int64_t>(*count));
}

Result<Committed> CommittedFunds(const Context& ctx, const repository::ChainTxRepo& txs,
                                 const ExecutorSettings& s, std::string_view except) {
  MORVA_TRY(std::vector<models::ChainTx> rows, txs.Unfinished(ctx));
  const std::string from = s.Wallet.ToHex();
  Committed out;
  for (const models::ChainTx& tx : rows) {
    // Mined ones have taken what they took: the latest block's figures show it.
    if (tx.State != "signed" && tx.State != "sent") continue;
    if (tx.From != from || tx.ChainID != static_cast<int64_t>(s.ChainID)) continue;
    if (!except.empty() && tx.TxHash == except) continue;
    MORVA_TRY(U256 maxFee, chain::ParseDecimal(tx.MaxFeePerGas));
    out.ETHWei += U256(tx.GasLimit) * maxFee;
    if (tx.Kind != "swap") continue;
    if (tx.Side == "sell") {
      MORVA_TRY(U256 value, chain::ParseDecimal(tx.ETHAmountWei));
      out.ETHWei += value;
    } else {
      MORVA_TRY(U256 tokens, chain::ParseDecimal(tx.TokenLimit));
      out.TokenUnits += tokens;
    }
  }
  return out;
}

namespace {

// What is left of `have` once `held` is taken from it.
U256 freeOf(const U256& have, const U256& held) { return have > held ? have - held : U256(0); }

// ", 0.02 of it held by the transactions in flight" when some is.
std::string heldText(const U256& held, int decimals) {
  if (held == 0) return {};
  return Sprintf(", %s of it held by the transactions in flight", chain::FormatUnits(held, decimals));
}

}  // namespace

Result<U256> Executor::tokenCall(const Context& ctx, const chain::Bytes& data) const {
  chain::CallRequest call;
  call.to = s_.Token;
  call.data = data;
  auto answer = rpc_->Call(ctx, call, chain::BlockTag::Latest());
  if (!answer) return Fail(answer.error().error);
  return chain::abi::DecodeUint256(*answer);
}

Result<engine::BalSnap> Executor::Balances(const Context& ctx) const {
  auto eth = rpc_->GetBalance(ctx, s_.Wallet, chain::BlockTag::Latest());
  if (!eth) return Fail(Error::Wrap("ETH balance", eth.error().error));
  auto token = tokenCall(ctx, chain::abi::EncodeBalanceOf(s_.Wallet));
  if (!token) return Fail(Error::Wrap("token balance", token.error()));
  return engine::BalSnap{ethOf(*eth), chain::UnitsToDouble(*token, s_.TokenDecimals)};
}

Result<models::ChainTx> SignedRow(const chain::Signer& signer, const ExecutorSettings& s,
                                  chain::CallRequest call, int64_t nonce, const Fees& fees,
                                  uint64_t gasLimit, Time now) {
  chain::Eip1559Tx tx;
  tx.chain_id = s.ChainID;
  tx.nonce = static_cast<uint64_t>(nonce);
  tx.max_priority_fee_per_gas = fees.MaxPriorityFeePerGas;
  tx.max_fee_per_gas = fees.MaxFeePerGas;
  tx.gas_limit = gasLimit;
  tx.to = call.to;
  tx.value = call.value.value_or(0);
  tx.data = std::move(call.data);
  MORVA_TRY(chain::SignedTx signed_, signer.Sign(tx));
  models::ChainTx row;
  row.ChainID = static_cast<int64_t>(tx.chain_id);
  row.From = s.Wallet.ToHex();
  row.Nonce = static_cast<int64_t>(tx.nonce);
  row.TxHash = hex(signed_.hash);
  row.RawTx = chain::ToHex(signed_.raw);
  row.MaxFeePerGas = chain::FormatDecimal(tx.max_fee_per_gas);
  row.MaxPriorityFeePerGas = chain::FormatDecimal(tx.max_priority_fee_per_gas);
  row.GasLimit = static_cast<int64_t>(tx.gas_limit);
  row.State = "signed";
  row.SignedAt = now;
  return row;
}

Result<models::ChainTx> Executor::Prepare(const Context& ctx, const engine::Submitted& sub,
                                          double tickPrice, Time now) const {
  const engine::Order& order = sub.Triggered;
  MORVA_TRY(SwapLimits limits, LimitsFor(order.Direction, order.Quantity, order.LevelPrice,
                                         s_.SlippagePercent, s_.TokenDecimals));
  const bool buy = order.Direction == engine::Side::kBuy;

  auto history = rpc_->GetFeeHistory(ctx, 5, chain::BlockTag::Latest(), {50});
  if (!history) return Fail(Error::Wrap("fee history", history.error().error));
  MORVA_TRY(Fees fees, FeesFrom(*history, s_.MaxFeePerGas));

  auto eth = rpc_->GetBalance(ctx, s_.Wallet, chain::BlockTag::Latest());
  if (!eth) return Fail(Error::Wrap("ETH balance", eth.error().error));
  // What the swaps and approvals in flight may still spend is not the next one's to spend.
  MORVA_TRY(const Committed held, CommittedFunds(ctx, *txs_, s_));
  // The gas is paid in ETH whatever the side; a sale sends its ETH on top.
  const U256 gasReserve = U256(s_.GasLimit) * fees.MaxFeePerGas;
  const U256 needETH = gasReserve + (buy ? U256(0) : limits.ETHWei);
  if (freeOf(*eth, held.ETHWei) < needETH) {
    return Fail(Errorf("insufficient ETH: have %s, need %s (with gas)%s",
                       chain::FormatUnits(*eth, 18), chain::FormatUnits(needETH, 18),
                       heldText(held.ETHWei, 18)));
  }
  if (buy) {
    MORVA_TRY(U256 have, tokenCall(ctx, chain::abi::EncodeBalanceOf(s_.Wallet)));
    if (freeOf(have, held.TokenUnits) < limits.TokenLimit) {
      return Fail(Errorf("insufficient quote token: have %s, need up to %s%s",
                         chain::FormatUnits(have, s_.TokenDecimals),
                         chain::FormatUnits(limits.TokenLimit, s_.TokenDecimals),
                         heldText(held.TokenUnits, s_.TokenDecimals)));
    }
    MORVA_TRY(U256 allowed, tokenCall(ctx, chain::abi::EncodeAllowance(s_.Wallet, s_.Router)));
    MORVA_RETURN_IF_ERROR(approval_.Covers(ctx, allowed, limits.TokenLimit, held.TokenUnits));
  }

  // The router compares the deadline with the block's time, which need not be this machine's:
  // the later of the two is where the deadline counts from.
  uint64_t from = static_cast<uint64_t>(now.UnixNanos() / 1'000'000'000);
  auto block = rpc_->GetBlockByNumber(ctx, chain::BlockTag::Latest());
  if (!block) return Fail(Error::Wrap("latest block", block.error().error));
  if (*block) from = std::max(from, (*block)->timestamp);
  const uint64_t deadline = from + static_cast<uint64_t>(s_.Deadline.count());
  chain::CallRequest call;
  call.from = s_.Wallet;
  call.to = s_.Router;
  if (!buy) call.value = limits.ETHWei;
  call.data = SwapCall(order.Direction, limits, s_.Token, s_.WETH, s_.Wallet, deadline);
  auto estimate = rpc_->EstimateGas(ctx, call);
  if (!estimate) return Fail(callError("swap estimate", estimate.error()));
  MORVA_TRY(uint64_t gasLimit, GasLimitFor(*estimate, s_.GasMultiplier, s_.GasLimit));

  MORVA_TRY(const int64_t nonce, NextNonce(ctx));

  MORVA_TRY(models::ChainTx row,
            SignedRow(*signer_, s_, std::move(call), nonce, fees, gasLimit, now));
  row.Intent = sub.Intent;
  row.GridLevel = order.Level;
  row.Side = std::string(engine::SideText(order.Direction));
  row.ETHAmountWei = chain::FormatDecimal(limits.ETHWei);
  row.TokenLimit = chain::FormatDecimal(limits.TokenLimit);
  row.TickPrice = tickPrice;
  return row;
}

void Executor::Send(const Context& ctx, const models::ChainTx& tx,
                    const std::function<void()>& broadcast) const {
  auto raw = chain::ParseHex(tx.RawTx);
  if (raw) {
    if (auto sent = rpc_->SendRawTransaction(ctx, *raw); !sent) {
      // Known already, underpriced, or no answer: the receipt says what became of it. A stuck
      // transaction is broadcast again at every check, so each answer is printed once.
      const std::string& answer = sent.error().message();
      if (std::string& last = answered_[tx.TxHash]; last != answer) {
        last = answer;
        if (underpriced(answer)) {
          log::Printf("[LIVE] The node refused %s as underpriced (%s); the transactions of its "
                      "nonce stay watched, and the next replacement raises the fees again\n",
                      tx.TxHash, answer);
        } else {
          log::Printf("[LIVE] Broadcast of %s answered: %s\n", tx.TxHash, answer);
        }
      }
    }
  }
  if (broadcast) broadcast();
  if (tx.State != "signed") return;
  repository::ChainTxTransition t{tx.TxHash, "signed", "sent", Time::Now()};
  if (auto moved = txs_->Advance(ctx, t); !moved && !moved.error().Is(repository::kStaleTransition)) {
    log::Printf("[LIVE] Could not mark %s sent: %s\n", tx.TxHash, moved.error().message());
  }
}

Result<engine::Settlement> Executor::settlement(const Context& ctx, const models::ChainTx& tx,
                                                const chain::Receipt& r, Time now) const {
  // The pair's Swap event names the router as its sender; WETH is token0 when its address is the
  // lower one.
  const bool wethFirst = s_.WETH < s_.Token;
  std::optional<chain::abi::SwapEvent> swap;
  for (const auto& log : r.logs) {
    if (log.topics.empty() || log.topics[0] != chain::abi::SwapTopic()) continue;
    auto ev = chain::abi::DecodeSwap(log);
    if (ev && ev->sender == s_.Router) swap = *ev;
  }
  if (!swap) return Fail(Errorf("swap %s mined without a Swap event of the pair", tx.TxHash));
  const U256 ethWei = wethFirst ? swap->amount0_in + swap->amount0_out
                                : swap->amount1_in + swap->amount1_out;
  const U256 tokens = wethFirst ? swap->amount1_in + swap->amount1_out
                                : swap->amount0_in + swap->amount0_out;
  engine::Settlement s;
  s.Intent = tx.Intent;
  s.At = now;
  s.ETHAmount = ethOf(ethWei);
  s.USDCAmount = chain::UnitsToDouble(tokens, s_.TokenDecimals);
  s.Price = s.ETHAmount > 0 ? s.USDCAmount / s.ETHAmount : 0;
  s.TickPrice = tx.TickPrice;
  s.Gas = ethOf(U256(r.gas_used) * r.effective_gas_price);
  s.TxHash = tx.TxHash;
  MORVA_TRY(s.BalanceAfter, Balances(ctx));
  return s;
}

Result<Reconciled> Executor::Reconcile(
    const Context& ctx, Time now, const std::function<Status(const SwapEnd&)>& storeApproval) const {
  MORVA_TRY(std::vector<models::ChainTx> rows, txs_->Unfinished(ctx));
  Reconciled out;
  if (rows.empty()) return out;
  MORVA_TRY(std::vector<models::ChainTx> replaced, txs_->Superseded(ctx));
  auto head = rpc_->BlockNumber(ctx);
  if (!head) return Fail(Error::Wrap("block number", head.error().error));
  // The account's count of mined transactions as of the block where one is Confirmations deep,
  // read before any receipt: a nonce below it whose transactions all lack a receipt was taken
  // by another, deep enough that a reorganised block, or a node behind the one that answered the
  // count (a provider's nodes behind one address), cannot be why the receipt is missing; the
  // latest block's count would end a swap mined in its last block as dropped, for good. Read
  // after the receipts, a swap mined in between would look taken.
  const uint64_t deep = std::max<uint64_t>(s_.Confirmations, 1);
  const uint64_t countedAt = *head + 1 >= deep ? *head + 1 - deep : 0;
  auto count = rpc_->GetTransactionCount(ctx, s_.Wallet, chain::BlockTag::Number(countedAt));
  if (!count) return Fail(Error::Wrap("transaction count", count.error().error));
  auto receiptOf = [&](const models::ChainTx& tx) -> Result<std::optional<chain::Receipt>> {
    MORVA_TRY(chain::Hash hash, chain::ParseHash(tx.TxHash));
    auto receipt = rpc_->GetTransactionReceipt(ctx, hash);
    if (!receipt) return Fail(Error::Wrap("receipt of " + tx.TxHash, receipt.error().error));
    return *receipt;
  };
  auto ended = [&](SwapEnd end) {
    end.FirstSentAt = end.tx.SentAt;
    for (const models::ChainTx& old : replaced) {
      if (old.Nonce != end.tx.Nonce || old.From != end.tx.From || !old.SentAt) continue;
      if (!end.FirstSentAt || *old.SentAt < *end.FirstSentAt) end.FirstSentAt = old.SentAt;
    }
    answered_.erase(end.tx.TxHash);
    tried_.erase(end.tx.TxHash);
    capped_.erase(end.tx.TxHash);
    out.ends.push_back(std::move(end));
  };
  for (models::ChainTx& tx : rows) {
    MORVA_TRY(std::optional<chain::Receipt> receipt, receiptOf(tx));
    if (!receipt && (tx.State == "mined" || tx.State == "confirmed")) {
      // Its block is gone: the transaction waits to be mined again.
      MORVA_RETURN_IF_ERROR(txs_->Advance(ctx, {tx.TxHash, tx.State, "sent", now}));
      log::Printf("[LIVE] Receipt of %s vanished (reorganised block) - waiting again\n",
                  tx.TxHash);
      tx.State = "sent";
    }
    if (!receipt) {
      // One of the transactions it replaced may have been mined instead: that one is the
      // intent's transaction now.
      for (const models::ChainTx& old : replaced) {
        if (old.Nonce != tx.Nonce || old.From != tx.From || old.ChainID != tx.ChainID) continue;
        MORVA_TRY(std::optional<chain::Receipt> oldReceipt, receiptOf(old));
        if (!oldReceipt) continue;
        repository::ChainTxTransition mined{old.TxHash, "replaced", "mined", now};
        mined.BlockNumber = static_cast<int64_t>(oldReceipt->block_number);
        mined.BlockHash = hex(oldReceipt->block_hash);
        mined.GasUsed = std::to_string(oldReceipt->gas_used);
        mined.EffectiveGasPrice = chain::FormatDecimal(oldReceipt->effective_gas_price);
        MORVA_RETURN_IF_ERROR(txs_->TakeOver(ctx, tx.TxHash, tx.State, mined));
        log::Printf("[LIVE] %s was mined in place of %s, its replacement\n", old.TxHash,
                    tx.TxHash);
        answered_.erase(tx.TxHash);
        tried_.erase(tx.TxHash);
        capped_.erase(tx.TxHash);
        tx = old;
        tx.State = "mined";
        receipt = std::move(oldReceipt);
        break;
      }
    }
    if (!receipt) {
      if (static_cast<int64_t>(*count) > tx.Nonce) {
        // The nonce is spent, and by none of the service's transactions of it: another one of
        // the wallet took it.
        nonceTaken_ = true;
        SwapEnd end;
        end.tx = tx;
        end.move = {tx.TxHash, tx.State, "dropped", now};
        end.why = Sprintf("nonce %d of the wallet was used by another transaction", tx.Nonce);
        end.move.Error = end.why;
        ended(std::move(end));
        continue;
      }
      if (dueForReplacement(tx, now)) {
        out.stuck.push_back(tx);
        continue;
      }
      Send(ctx, tx);
      continue;
    }
    const chain::Receipt& r = *receipt;
    if (tx.State == "signed" || tx.State == "sent") {
      if (tx.State == "signed") {
        MORVA_RETURN_IF_ERROR(txs_->Advance(ctx, {tx.TxHash, "signed", "sent", now}));
      }
      repository::ChainTxTransition mined{tx.TxHash, "sent", "mined", now};
      mined.BlockNumber = static_cast<int64_t>(r.block_number);
      mined.BlockHash = hex(r.block_hash);
      mined.GasUsed = std::to_string(r.gas_used);
      mined.EffectiveGasPrice = chain::FormatDecimal(r.effective_gas_price);
      MORVA_RETURN_IF_ERROR(txs_->Advance(ctx, mined));
      tx.State = "mined";
    }
    const double gas = ethOf(U256(r.gas_used) * r.effective_gas_price);
    if (!r.succeeded()) {
      SwapEnd end;
      end.tx = tx;
      end.move = {tx.TxHash, tx.State, "reverted", now};
      end.why = Sprintf("swap %s reverted in block %d", tx.TxHash, r.block_number);
      end.GasETH = gas;
      ended(std::move(end));
      continue;
    }
    const uint64_t depth = *head >= r.block_number ? *head - r.block_number + 1 : 0;
    if (depth < std::max<uint64_t>(s_.Confirmations, 1)) continue;
    if (tx.State == "mined") {
      MORVA_RETURN_IF_ERROR(txs_->Advance(ctx, {tx.TxHash, "mined", "confirmed", now}));
      tx.State = "confirmed";
    }
    SwapEnd end;
    end.tx = tx;
    end.move = {tx.TxHash, "confirmed", "settled", now};
    end.GasETH = gas;
    if (tx.Kind == "swap") {  // an approval moves no funds: nothing to settle but its row
      MORVA_TRY(engine::Settlement s, settlement(ctx, tx, r, now));
      end.settled = std::move(s);
    }
    ended(std::move(end));
  }
  MORVA_RETURN_IF_ERROR(approval_.TakeEnds(ctx, out.ends, storeApproval));
  return out;
}

bool Executor::dueForReplacement(const models::ChainTx& tx, Time now) const {
  if (s_.ReplaceAfter.count() <= 0 || tx.State != "sent" || !tx.SentAt) return false;
  if (capped_.contains(tx.TxHash)) return false;
  Time since = *tx.SentAt;
  if (auto t = tried_.find(tx.TxHash); t != tried_.end() && since < t->second) since = t->second;
  return now.Sub(since) >= s_.ReplaceAfter;
}

Result<Replacement> Executor::Replace(const Context& ctx, const models::ChainTx& stuck,
                                      Time now) const {
  // Whatever happens below, the next try waits another ReplaceAfter: a node that keeps failing
  // is asked once per period, not at every check.
  tried_[stuck.TxHash] = now;
  Replacement out;
  out.old = stuck;
  MORVA_TRY(chain::Bytes raw, chain::ParseHex(stuck.RawTx));
  MORVA_TRY(chain::DecodedTx decoded, chain::DecodeSigned(raw));
  const Fees old{decoded.tx.max_fee_per_gas, decoded.tx.max_priority_fee_per_gas};

  auto history = rpc_->GetFeeHistory(ctx, 5, chain::BlockTag::Latest(), {50});
  if (!history) return Fail(Error::Wrap("fee history", history.error().error));
  MORVA_TRY(Fees market, MarketFees(*history));
  auto fees = ReplacementFees(old, market, s_.MaxFeePerGas);
  if (!fees && fees.error().Is(kFeeCapReached)) {
    capped_.insert(stuck.TxHash);
    out.capped = fees.error().message();
    return out;
  }
  if (!fees) return Fail(fees.error());

  // The node takes a replacement only when the wallet can pay its gas at the raised fee (and a
  // sale's ETH) beside the other transactions in flight; one it refuses would stand stored and
  // announced as the live transaction while the old one is all the chain has.
  auto eth = rpc_->GetBalance(ctx, s_.Wallet, chain::BlockTag::Latest());
  if (!eth) return Fail(Error::Wrap("ETH balance", eth.error().error));
  MORVA_TRY(const Committed held, CommittedFunds(ctx, *txs_, s_, stuck.TxHash));
  const U256 cost = U256(decoded.tx.gas_limit) * fees->MaxFeePerGas + decoded.tx.value;
  if (freeOf(*eth, held.ETHWei) < cost) {
    return Fail(Errorf("insufficient ETH for the raised fee: have %s, need %s%s",
                       chain::FormatUnits(*eth, 18), chain::FormatUnits(cost, 18),
                       heldText(held.ETHWei, 18)));
  }

  chain::Eip1559Tx tx = decoded.tx;
  tx.max_fee_per_gas = fees->MaxFeePerGas;
  tx.max_priority_fee_per_gas = fees->MaxPriorityFeePerGas;
  MORVA_TRY(chain::SignedTx signed_, signer_->Sign(tx));

  models::ChainTx next = stuck;
  next.ID = 0;
  next.TxHash = hex(signed_.hash);
  next.RawTx = chain::ToHex(signed_.raw);
  next.MaxFeePerGas = chain::FormatDecimal(fees->MaxFeePerGas);
  next.MaxPriorityFeePerGas = chain::FormatDecimal(fees->MaxPriorityFeePerGas);
  next.State = "signed";
  next.SignedAt = now;
  next.SentAt.reset();
  next.LastError.reset();
  // Stored before it is sent, in the one write that retires the old row: a crash from here on
  // leaves both hashes to watch, never a broadcast transaction the store does not know of.
  MORVA_TRY(out.tx, txs_->Replace(ctx, stuck.TxHash, next, now));
  answered_.erase(stuck.TxHash);
  tried_.erase(stuck.TxHash);
  return out;
}

Result<int64_t> Executor::NextNonce(const Context& ctx) const {
  return NextNonceOf(ctx, *rpc_, *txs_, s_);
}

Result<uint64_t> Executor::Head(const Context& ctx) const {
  auto head = rpc_->BlockNumber(ctx);
  if (!head) return Fail(Error::Wrap("block number", head.error().error));
  return *head;
}

}  // namespace morva::live
