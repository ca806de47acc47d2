// The statements of chain_transactions that the grid state store runs inside a trade's own
// transaction (a swap's row with its pending level, its end with its trade), shared with the
// transaction store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/db/pool.h"
#include "internal/models/columns.h"
#include "internal/models/models.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/timeutil.h"

namespace morva::repository {

// A row's move from one state to the next, with what the chain said of it. Only a row still in
// `From` moves, so two writers (an old leader and a new one, say) cannot both take the step.
struct ChainTxTransition {
  std::string TxHash;
  std::string From;
  std::string To;
  Time At;
  std::optional<int64_t> BlockNumber = {};
  std::optional<std::string> BlockHash = {};
  std::optional<std::string> GasUsed = {};            // decimal
  std::optional<std::string> EffectiveGasPrice = {};  // decimal, wei per gas
  std::optional<std::string> Error = {};              // the send's or the revert's reason
};

// Inserts `tx` inside `t` as its signing writes it ("signed"); the row as stored.
Result<models::ChainTx> InsertChainTx(db::Tx& t, const Context& ctx, const models::ChainTx& tx);

// Moves one row (ChainTxTransition); RETURNING the id of the row moved, none when it was not in
// the state the move starts from. Back to sent (a receipt gone with a reorganised block) clears
// the block's facts.
extern const std::string_view kAdvanceChainTx;
db::Params ChainTxAdvanceParams(const ChainTxTransition& t);

// A move refused because the row is no longer in the state it starts from.
extern const Error kStaleTransition;

}  // namespace morva::repository
