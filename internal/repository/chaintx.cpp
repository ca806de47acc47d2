#include "internal/repository/chaintx.h"

#include <algorithm>

#include "internal/platform/format.h"

namespace morva::repository {

const Error kStaleTransition = Error::Sentinel("transaction row is no longer in that state");

namespace {

using models::kChainTx;
using models::kChainTxColumns;
using models::Sql;

constexpr std::string_view kUnfinished =
    Sql<"SELECT ", kChainTxColumns,
        " FROM chain_transactions WHERE state IN ('signed', 'sent', 'mined', 'confirmed') "
        "ORDER BY id">;
constexpr std::string_view kByHash =
    Sql<"SELECT ", kChainTxColumns, " FROM chain_transactions WHERE tx_hash = $1">;
constexpr std::string_view kMaxNonce =
    "SELECT max(nonce) FROM chain_transactions WHERE chain_id = $1 AND from_address = $2 AND "
    "state NOT IN ('replaced', 'dropped')";

}  // namespace

const std::string_view kInsertChainTx =
    Sql<"INSERT INTO chain_transactions (intent, grid_level, side, eth_amount_wei, token_limit, "
        "tick_price, chain_id, from_address, nonce, tx_hash, raw_tx, max_fee_per_gas, "
        "max_priority_fee_per_gas, gas_limit, state, signed_at, updated_at) VALUES ($1,$2,$3,"
        "$4::numeric,$5::numeric,$6,$7,$8,$9,$10,$11,$12::numeric,$13::numeric,$14,'signed',$15,"
        "$15) RETURNING ", kChainTxColumns>;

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

db::Params ChainTxInsertParams(const models::ChainTx& tx) {
  return {db::Param::Text(tx.Intent),
          db::Param::Int(tx.GridLevel),
          db::Param::Text(tx.Side),
          db::Param::Text(tx.ETHAmountWei),
          db::Param::Text(tx.TokenLimit),
          db::Param::Float(tx.TickPrice),
          db::Param::Int(tx.ChainID),
          db::Param::Text(tx.From),
          db::Param::Int(tx.Nonce),
          db::Param::Text(tx.TxHash),
          db::Param::Text(tx.RawTx),
          db::Param::Text(tx.MaxFeePerGas),
          db::Param::Text(tx.MaxPriorityFeePerGas),
          db::Param::Int(tx.GasLimit),
          db::Param::Timestamp(tx.SignedAt)};
}

db::Params ChainTxAdvanceParams(const ChainTxTransition& t) {
  return {db::Param::Text(t.TxHash),          db::Param::Text(t.From),
          db::Param::Text(t.To),              db::Param::Timestamp(t.At),
          db::Param::OptInt(t.BlockNumber),   db::Param::OptText(t.BlockHash),
          db::Param::OptText(t.GasUsed),      db::Param::OptText(t.EffectiveGasPrice),
          db::Param::OptText(t.Error)};
}

Result<models::ChainTx> ScanChainTx(const db::Row& row) {
  // A schema out of step with the code must fail loudly, not fill fields from other columns.
  if (row.Columns() != kChainTx.count()) {
    return Fail(Errorf("row has %d columns, expected %d", row.Columns(), kChainTx.count()));
  }
  models::ChainTx t;
  MORVA_TRY(t.ID, row.Int(kChainTx["id"]));
  MORVA_TRY(t.Intent, row.Text(kChainTx["intent"]));
  MORVA_TRY(int64_t level, row.Int(kChainTx["grid_level"]));
  t.GridLevel = static_cast<int>(level);
  MORVA_TRY(t.Side, row.Text(kChainTx["side"]));
  MORVA_TRY(t.ETHAmountWei, row.Text(kChainTx["eth_amount_wei"]));
  MORVA_TRY(t.TokenLimit, row.Text(kChainTx["token_limit"]));
  MORVA_TRY(t.TickPrice, row.Float(kChainTx["tick_price"]));
  MORVA_TRY(t.ChainID, row.Int(kChainTx["chain_id"]));
  MORVA_TRY(t.From, row.Text(kChainTx["from_address"]));
  MORVA_TRY(t.Nonce, row.Int(kChainTx["nonce"]));
  MORVA_TRY(t.TxHash, row.Text(kChainTx["tx_hash"]));
  MORVA_TRY(t.RawTx, row.Text(kChainTx["raw_tx"]));
  MORVA_TRY(t.MaxFeePerGas, row.Text(kChainTx["max_fee_per_gas"]));
  MORVA_TRY(t.MaxPriorityFeePerGas, row.Text(kChainTx["max_priority_fee_per_gas"]));
  MORVA_TRY(t.GasLimit, row.Int(kChainTx["gas_limit"]));
  MORVA_TRY(t.State, row.Text(kChainTx["state"]));
  MORVA_TRY(t.SignedAt, row.Timestamp(kChainTx["signed_at"]));
  MORVA_TRY(t.SentAt, row.OptTimestamp(kChainTx["sent_at"]));
  MORVA_TRY(t.MinedAt, row.OptTimestamp(kChainTx["mined_at"]));
  MORVA_TRY(t.SettledAt, row.OptTimestamp(kChainTx["settled_at"]));
  MORVA_TRY(t.UpdatedAt, row.Timestamp(kChainTx["updated_at"]));
  MORVA_TRY(t.BlockNumber, row.OptInt(kChainTx["block_number"]));
  MORVA_TRY(t.BlockHash, row.OptText(kChainTx["block_hash"]));
  MORVA_TRY(t.GasUsed, row.OptText(kChainTx["gas_used"]));
  MORVA_TRY(t.EffectiveGasPrice, row.OptText(kChainTx["effective_gas_price"]));
  MORVA_TRY(t.LastError, row.OptText(kChainTx["last_error"]));
  return t;
}

ChainTxRepo::ChainTxRepo(std::shared_ptr<db::Pool> pool, std::optional<Term> term)
    : pool_(std::move(pool)), term_(std::move(term)) {}

Result<std::vector<models::ChainTx>> ChainTxRepo::Unfinished(const Context& ctx) const {
  MORVA_TRY(db::Rows rows, pool_->Query(ctx, kUnfinished));
  std::vector<models::ChainTx> out;
  while (rows.Next()) {
    MORVA_TRY(models::ChainTx t, ScanChainTx(rows.row()));
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::optional<models::ChainTx>> ChainTxRepo::ByHash(const Context& ctx,
                                                           const std::string& txHash) const {
  MORVA_TRY(db::Rows rows, pool_->Query(ctx, kByHash, {db::Param::Text(txHash)}));
  if (!rows.Next()) return std::nullopt;
  MORVA_TRY(models::ChainTx t, ScanChainTx(rows.row()));
  return t;
}

Result<std::optional<int64_t>> ChainTxRepo::MaxNonce(const Context& ctx, int64_t chainID,
                                                     const std::string& from) const {
  MORVA_TRY(db::Rows rows,
            pool_->Query(ctx, kMaxNonce, {db::Param::Int(chainID), db::Param::Text(from)}));
  if (!rows.Next()) return std::nullopt;
  return rows.row().OptInt(0);
}

Status ChainTxRepo::Advance(const Context& ctx, const ChainTxTransition& t) const {
  return WriteFenced(*pool_, ctx, term_, [&](auto& on) -> Status {
    MORVA_TRY(db::Rows rows, on.Query(ctx, kAdvanceChainTx, ChainTxAdvanceParams(t)));
    if (!rows.Next()) {
      return Fail(Error::Wrap(Sprintf("move %s from %s to %s", t.TxHash, t.From, t.To),
                              kStaleTransition));
    }
    return Ok();
  });
}

int64_t NextNonce(std::optional<int64_t> maxStored, int64_t chainLatestCount) {
  return std::max(maxStored ? *maxStored + 1 : 0, chainLatestCount);
}

}  // namespace morva::repository
