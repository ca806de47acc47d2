// The store of the transactions the service signs (chain_transactions): what reconciliation reads
// at start and at every new lead, the nonces already taken, and the moves of a row from one state
// to the next. A swap's first row, and its end, are written by the grid state store in the
// transaction of the level they change (GridStateRepo::SaveSubmission, SaveSwapEnd). Writes are
// fenced like the other stores'. Stateless apart from the pool; any thread.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "internal/db/loop_pool.h"
#include "internal/db/pool.h"
#include "internal/models/models.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/repository/chaintx_row.h"
#include "internal/repository/fence.h"

namespace morva::repository {

class ChainTxRepo {
 public:
  explicit ChainTxRepo(std::shared_ptr<db::Pool> pool, std::optional<Term> term = std::nullopt);
  // With `loops`, the API's read (RecentAsync) runs over those event-loop connections.
  ChainTxRepo(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::LoopPool> loops,
              std::optional<Term> term = std::nullopt);
  virtual ~ChainTxRepo() = default;

  // Rows not at an end yet (signed, sent, mined, confirmed), oldest first: each intent's live
  // transaction.
  virtual Result<std::vector<models::ChainTx>> Unfinished(const Context& ctx) const;
  // The replaced rows of the nonces still unfinished, newest first: the other transactions of
  // those nonces, any of which may yet be mined instead of the live one.
  virtual Result<std::vector<models::ChainTx>> Superseded(const Context& ctx) const;
  virtual Result<std::optional<models::ChainTx>> ByHash(const Context& ctx,
                                                        const std::string& txHash) const;
  // The highest nonce that the account's rows hold (every state but replaced and dropped, which
  // gave theirs up); none when it has none.
  virtual Result<std::optional<int64_t>> MaxNonce(const Context& ctx, int64_t chainID,
                                                  const std::string& from) const;
  // The ETH every mined transaction of the rows paid (gas used x effective gas price), reverted
  // ones included: the gas spent since the first live start, whatever restarts came between.
  virtual Result<double> GasSpentETH(const Context& ctx) const;
  // Moves a row (see ChainTxTransition); an error that Is(kStaleTransition) when it is no longer
  // in t.From, and nothing changes.
  virtual Status Advance(const Context& ctx, const ChainTxTransition& t) const;

  // Stores a signed transaction that changes no grid level (an approval), fenced, as "signed";
  // returns the stored row. A swap's row goes with its level (GridStateRepo::SaveSubmission). A
  // COMMIT without answer fails with an error that Is(kCommitUncertain): the row may be there.
  virtual Result<models::ChainTx> Insert(const Context& ctx, const models::ChainTx& tx) const;
  // The account's newest approval, in any state but replaced (a replaced one's outcome is its
  // nonce's live row, which may be older when the replaced one was mined); none when it has
  // never approved.
  virtual Result<std::optional<models::ChainTx>> LatestApproval(const Context& ctx,
                                                                int64_t chainID,
                                                                const std::string& from) const;

  // The API's list: at most `limit` rows, newest first (by id, the order they were signed in);
  // with `beforeID`, only rows older than that one, so a client pages back through them.
  virtual db::Read<std::vector<models::ChainTx>> RecentAsync(const Context& ctx, int64_t limit,
                                                     std::optional<int64_t> beforeID) const;
  // `next` replaces the sent row `oldHash` (the same intent and nonce, higher fees): in one
  // transaction the old row is marked replaced and `next` stored as signed, so an intent has one
  // live row at every moment. Returns the stored row. Errors: Is(kStaleTransition) when the old
  // row is no longer sent, and nothing changes; Is(kCommitUncertain) when the COMMIT got no
  // answer (the next Unfinished tells which row is live).
  virtual Result<models::ChainTx> Replace(const Context& ctx, const std::string& oldHash,
                                          const models::ChainTx& next, Time at) const;
  // A replaced row whose hash was mined after all: in one transaction the intent's live row
  // (`liveHash`, in `liveState`) is marked replaced and `mined` (from replaced to mined, with
  // its block) takes its place. Is(kStaleTransition) when either is no longer where it was.
  virtual Status TakeOver(const Context& ctx, const std::string& liveHash,
                          const std::string& liveState, const ChainTxTransition& mined) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<db::LoopPool> loops_;
  std::optional<Term> term_;
};

// The nonce to sign the next transaction with: one past the service's own highest, or the
// chain's count of the account's mined transactions ("latest") when that is higher, as it is
// after a transaction sent from elsewhere. Never the node's guess of pending ones, which forgets
// a transaction the node dropped and counts one that never reached it.
int64_t NextNonce(std::optional<int64_t> maxStored, int64_t chainLatestCount);

}  // namespace morva::repository
