/*
 * Stores the chain transactions that are signed and moves their rows from state to state. A move
 * is a compare-and-set on hash and expected state: when no row matches, the caller gets
 * kStaleTransition and nothing changes. Swapping one transaction for another takes two writes,
 * which share one database transaction. With a term set, the repository's writes are also checked
 * against the fence, while its reads are not.
 */
#include "internal/repository/chaintx.h"

#include <algorithm>

#include "internal/models/scan.h"
#include "internal/repository/gridstate.h"
#include "internal/repository/reads.h"

namespace morva::repository {

// Wrapped together with the hash and both states, so a caller can tell a row that has moved on
// from a failing database.
const Error kStaleTransition = Error::Sentinel("transaction row is no longer in that state");

namespace {

using models::kChainTxColumns;
using models::Sql;

// A confirmed row still counts as unfinished, until it moves to a state outside these four. Oldest
// first.
constexpr std::string_view kUnfinished =
    Sql<"SELECT ", kChainTxColumns,
        " FROM chain_transactions WHERE state IN ('signed', 'sent', 'mined', 'confirmed') "
        "ORDER BY id">;
// Replaced rows whose nonce is still held by an unfinished row, newest first. Either transaction
// can be the one that gets mined, since both were signed for the same nonce; TakeOver records the
// case where the older one wins.
constexpr std::string_view kSuperseded =
    Sql<"SELECT ", kChainTxColumns,
        " FROM chain_transactions WHERE state = 'replaced' AND (chain_id, from_address, nonce) IN "
        "(SELECT chain_id, from_address, nonce FROM chain_transactions WHERE state IN ('signed', "
        "'sent', 'mined', 'confirmed')) ORDER BY id DESC">;
constexpr std::string_view kByHash =
    Sql<"SELECT ", kChainTxColumns, " FROM chain_transactions WHERE tx_hash = $1">;
// A dropped or reverted approval is still returned; only replaced ones are passed over, so the
// caller has to look at the state.
constexpr std::string_view kLatestApproval =
    Sql<"SELECT ", kChainTxColumns,
        " FROM chain_transactions WHERE kind = 'approve' AND chain_id = $1 AND from_address = $2 "
        "AND state <> 'replaced' ORDER BY id DESC LIMIT 1">;
// Replaced and dropped rows do not hold their nonce, so it can be given out again. With no row
// left, max() yields one row holding NULL.
constexpr std::string_view kMaxNonce =
    "SELECT max(nonce) FROM chain_transactions WHERE chain_id = $1 AND from_address = $2 AND "
    "state NOT IN ('replaced', 'dropped')";
// Exact in numeric up to the division.
constexpr std::string_view kGasSpent =
    "SELECT (COALESCE(sum(gas_used * effective_gas_price), 0) / 1e18)::float8 "
    "FROM chain_transactions WHERE gas_used IS NOT NULL AND effective_gas_price IS NOT NULL";
// $2 NULL: from the newest row.
constexpr std::string_view kRecent =
    Sql<"SELECT ", kChainTxColumns,
        " FROM chain_transactions WHERE $2::bigint IS NULL OR id < $2 ORDER BY id DESC LIMIT $1">;

constexpr auto kChainTxs = &All<models::ChainTx, models::collectChainTxs>;

// The row as a swap's signing writes it; RETURNING the whole row.
const std::string_view kInsertChainTx =
    Sql<"INSERT INTO chain_transactions (intent, grid_level, side, eth_amount_wei, token_limit, "
        "tick_price, chain_id, from_address, nonce, tx_hash, raw_tx, max_fee_per_gas, "
        "max_priority_fee_per_gas, gas_limit, state, signed_at, updated_at, kind) VALUES ($1,$2,"
        "$3,$4::numeric,$5::numeric,$6,$7,$8,$9,$10,$11,$12::numeric,$13::numeric,$14,'signed',"
        "$15,$15,$16) RETURNING ", kChainTxColumns>;

db::Params ChainTxInsertParams(const models::ChainTx& tx) {
  // An approval's row leaves a swap's columns empty rather than holding made-up values.
  const bool swap = tx.Kind == "swap";
  // In the order of $1 to $16 in kInsertChainTx. SignedAt, as $15, fills both signed_at and
  // updated_at. The state is no parameter: a new row is 'signed' whatever tx says.
  return {db::Param::Text(tx.Intent),
          swap ? db::Param::Int(tx.GridLevel) : db::Param::Null(),
          swap ? db::Param::Text(tx.Side) : db::Param::Null(),
          swap ? db::Param::Text(tx.ETHAmountWei) : db::Param::Null(),
          db::Param::Text(tx.TokenLimit),
          swap ? db::Param::Float(tx.TickPrice) : db::Param::Null(),
          db::Param::Int(tx.ChainID),
          db::Param::Text(tx.From),
          db::Param::Int(tx.Nonce),
          db::Param::Text(tx.TxHash),
          db::Param::Text(tx.RawTx),
          db::Param::Text(tx.MaxFeePerGas),
          db::Param::Text(tx.MaxPriorityFeePerGas),
          db::Param::Int(tx.GasLimit),
          db::Param::Timestamp(tx.SignedAt),
          db::Param::Text(tx.Kind)};
}

}  // namespace

// Runs inside the caller's transaction and neither checks the fence nor commits; both are left to
// the caller, as Insert shows.
Result<models::ChainTx> InsertChainTx(db::Tx& t, const Context& ctx,
                                      const models::ChainTx& tx) {
  MORVA_TRY(db::Row row, t.QueryRow(ctx, kInsertChainTx, ChainTxInsertParams(tx)));
  return models::scanChainTx(row);
}

// A move to 'sent' also serves a transaction that has lost its block: it clears the mining time,
// block, gas used and price, even if the parameters carry values, but keeps the first sent_at. For
// other moves a NULL parameter leaves the stored value alone, so settling a row need not repeat
// its block. last_error is likewise kept until a new text replaces it. RETURNING id tells the
// caller whether a row matched.
const std::string_view kAdvanceChainTx =
    "UPDATE chain_transactions SET state = $3, updated_at = $4, "
    "sent_at = CASE WHEN $3 = 'sent' THEN COALESCE(sent_at, $4) ELSE sent_at END, "
    "mined_at = CASE WHEN $3 = 'sent' THEN NULL WHEN $3 IN ('mined', 'reverted') "
    "THEN COALESCE(mined_at, $4) ELSE mined_at END, "
    "settled_at = CASE WHEN $3 = 'settled' THEN $4 ELSE settled_at END, "
    "block_number = CASE WHEN $3 = 'sent' THEN NULL ELSE COALESCE($5, block_number) END, "
    "block_hash = CASE WHEN $3 = 'sent' THEN NULL ELSE COALESCE($6, block_hash) END, "
    "gas_used = CASE WHEN $3 = 'sent' THEN NULL ELSE COALESCE($7::numeric, gas_used) END, "
    "effective_gas_price = CASE WHEN $3 = 'sent' THEN NULL "
    "ELSE COALESCE($8::numeric, effective_gas_price) END, "
    "last_error = COALESCE($9, last_error) "
    "WHERE tx_hash = $1 AND state = $2 RETURNING id";


// In the order of $1 to $9 in kAdvanceChainTx; From is the state expected now, not the sender's
// address.
db::Params ChainTxAdvanceParams(const ChainTxTransition& t) {
  return {db::Param::Text(t.TxHash),          db::Param::Text(t.From),
          db::Param::Text(t.To),              db::Param::Timestamp(t.At),
          db::Param::OptInt(t.BlockNumber),   db::Param::OptText(t.BlockHash),
          db::Param::OptText(t.GasUsed),      db::Param::OptText(t.EffectiveGasPrice),
          db::Param::OptText(t.Error)};
}

ChainTxRepo::ChainTxRepo(std::shared_ptr<db::Pool> pool, std::optional<Term> term)
    : pool_(std::move(pool)), term_(std::move(term)) {}

// RecentAsync reads through the loop pool, which only this constructor sets.
ChainTxRepo::ChainTxRepo(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::LoopPool> loops,
                         std::optional<Term> term)
    : pool_(std::move(pool)), loops_(std::move(loops)), term_(std::move(term)) {}

// Pages run from newest to oldest: passing the last id of one page as beforeID gives the next,
// without repeating that row.
db::Read<std::vector<models::ChainTx>> ChainTxRepo::RecentAsync(
    const Context& ctx, int64_t limit, std::optional<int64_t> beforeID) const {
  return {loops_.get(), ctx, kRecent, {db::Param::Int(limit), db::Param::OptInt(beforeID)},
          kChainTxs};
}

Result<std::vector<models::ChainTx>> ChainTxRepo::Unfinished(const Context& ctx) const {
  MORVA_TRY(db::Rows rows, pool_->Query(ctx, kUnfinished));
  return models::collectChainTxs(rows);
}

Result<std::vector<models::ChainTx>> ChainTxRepo::Superseded(const Context& ctx) const {
  MORVA_TRY(db::Rows rows, pool_->Query(ctx, kSuperseded));
  return models::collectChainTxs(rows);
}

Result<std::optional<models::ChainTx>> ChainTxRepo::ByHash(const Context& ctx,
                                                           const std::string& txHash) const {
  MORVA_TRY(db::Rows rows, pool_->Query(ctx, kByHash, {db::Param::Text(txHash)}));
  // An unknown hash is an empty result, not an error.
  if (!rows.Next()) return std::nullopt;
  MORVA_TRY(models::ChainTx t, models::scanChainTx(rows.row()));
  return t;
}

Result<std::optional<int64_t>> ChainTxRepo::MaxNonce(const Context& ctx, int64_t chainID,
                                                     const std::string& from) const {
  MORVA_TRY(db::Rows rows,
            pool_->Query(ctx, kMaxNonce, {db::Param::Int(chainID), db::Param::Text(from)}));
  if (!rows.Next()) return std::nullopt;
  // The NULL that max() gives for an address without counting rows becomes nullopt here, which
  // NextNonce takes as nothing stored.
  return rows.row().OptInt(0);
}

// Sums every row with both gas figures, whatever its state, so reverted transactions and approvals
// count too. A row moved back to 'sent' has lost its figures and drops out of the sum.
Result<double> ChainTxRepo::GasSpentETH(const Context& ctx) const {
  MORVA_TRY(db::Row row, pool_->QueryRow(ctx, kGasSpent));
  return row.Float(0);
}

Status ChainTxRepo::Advance(const Context& ctx, const ChainTxTransition& t) const {
  return WriteFenced(*pool_, ctx, term_, [&](auto& on) -> Status {
    MORVA_TRY(db::Rows rows, on.Query(ctx, kAdvanceChainTx, ChainTxAdvanceParams(t)));
    // Either the hash is unknown or the row has left t.From. Repeating a move between two
    // different states ends here as well, since the first call already changed the state.
    if (!rows.Next()) {
      return Fail(Error::Wrap(Sprintf("move %s from %s to %s", t.TxHash, t.From, t.To),
                              kStaleTransition));
    }
    return Ok();
  });
}

Result<models::ChainTx> ChainTxRepo::Insert(const Context& ctx, const models::ChainTx& tx) const {
  MORVA_TRY(db::Tx t, pool_->Begin(ctx));
  MORVA_TRY(models::ChainTx stored, InsertChainTx(t, ctx, tx));
  // Checked after the write and just before the commit; a failure returns without committing the
  // new row.
  if (term_) MORVA_RETURN_IF_ERROR(CheckFence(t, ctx, *term_));
  MORVA_RETURN_IF_ERROR(CommitOrUncertain(t, ctx));
  return stored;
}

Result<std::optional<models::ChainTx>> ChainTxRepo::LatestApproval(const Context& ctx,
                                                                   int64_t chainID,
                                                                   const std::string& from) const {
  MORVA_TRY(db::Rows rows,
            pool_->Query(ctx, kLatestApproval, {db::Param::Int(chainID), db::Param::Text(from)}));
  if (!rows.Next()) return std::nullopt;
  MORVA_TRY(models::ChainTx t, models::scanChainTx(rows.row()));
  return t;
}

namespace {

// One move inside `t`; kStaleTransition when the row is not in t.From.
Status advanceIn(db::Tx& t, const Context& ctx, const ChainTxTransition& move) {
  MORVA_TRY(db::Rows rows, t.Query(ctx, kAdvanceChainTx, ChainTxAdvanceParams(move)));
  if (!rows.Next()) {
    return Fail(Error::Wrap(Sprintf("move %s from %s to %s", move.TxHash, move.From, move.To),
                            kStaleTransition));
  }
  return Ok();
}

}  // namespace

// The old row must be in 'sent'. In any other state the first move fails with kStaleTransition and
// the new row is never inserted, so a transaction already recorded as mined is not replaced.
Result<models::ChainTx> ChainTxRepo::Replace(const Context& ctx, const std::string& oldHash,
                                             const models::ChainTx& next, Time at) const {
  MORVA_TRY(db::Tx t, pool_->Begin(ctx));
  // The old row gives up the nonce and the intent first: the unique indexes hold at every
  // statement.
  MORVA_RETURN_IF_ERROR(advanceIn(t, ctx, {oldHash, "sent", "replaced", at}));
  MORVA_TRY(db::Row row, t.QueryRow(ctx, kInsertChainTx, ChainTxInsertParams(next)));
  MORVA_TRY(models::ChainTx stored, models::scanChainTx(row));
  if (term_) MORVA_RETURN_IF_ERROR(CheckFence(t, ctx, *term_));
  // A connection lost during the commit does not tell whether the database carried it out. The
  // error is therefore marked uncertain, and the caller must not take it to mean that the old row
  // still stands.
  if (auto committed = t.Commit(ctx); !committed) {
    return Fail(Error::Wrap(committed.error().message(), kCommitUncertain));
  }
  return stored;
}

Status ChainTxRepo::TakeOver(const Context& ctx, const std::string& liveHash,
                             const std::string& liveState, const ChainTxTransition& mined) const {
  MORVA_TRY(db::Tx t, pool_->Begin(ctx));
  // As in Replace, the live row gives up the nonce and the intent before the other claims them;
  // the opposite order would break the unique indexes. If either row has moved on, neither change
  // is committed.
  MORVA_RETURN_IF_ERROR(advanceIn(t, ctx, {liveHash, liveState, "replaced", mined.At}));
  MORVA_RETURN_IF_ERROR(advanceIn(t, ctx, mined));
  if (term_) MORVA_RETURN_IF_ERROR(CheckFence(t, ctx, *term_));
  return t.Commit(ctx);
}

// The chain's count of transactions is itself the next free nonce, since nonces start at 0, while
// the highest stored one is already used and needs the +1. Stored 7 with count 5 gives 8, as the
// chain has not yet seen all of ours; stored 7 with count 10 gives 10; nothing stored and count 0
// gives 0.
int64_t NextNonce(std::optional<int64_t> maxStored, int64_t chainLatestCount) {
  return std::max(maxStored ? *maxStored + 1 : 0, chainLatestCount);
}

}  // namespace morva::repository
