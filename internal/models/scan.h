// Reading rows into records. Every read of the stores selects (or returns) its table's column
// list of columns.h, and the readers find each field by its name in that list, so the order of
// the table's columns does not matter. A NULL, or text of the wrong type, in a column
// whose field is not optional fails the read with the database client's error, unchanged.
#pragma once

#include <vector>

#include "internal/db/row.h"
#include "internal/models/models.h"
#include "internal/platform/error.h"

namespace morva::models {

Result<PricePoint> scanPrice(const db::Row& row);
Result<Trade> scanTrade(const db::Row& row);
Result<SupportResistance> scanSR(const db::Row& row);
Result<GridState> scanGridState(const db::Row& row);
// A row that begins with grid_state's columns and has `extra` more after them, for a read that
// brings figures of its own beside the row.
Result<GridState> scanGridStateLeading(const db::Row& row, int extra);
Result<ChainTx> scanChainTx(const db::Row& row);
Result<TradingStop> scanTradingStop(const db::Row& row);

// Every remaining row of the cursor, in the order they come; the first row that fails to read
// fails the whole list.
Result<std::vector<PricePoint>> collectPrices(db::Rows& rows);
Result<std::vector<Trade>> collectTrades(db::Rows& rows);
Result<std::vector<SupportResistance>> collectSRs(db::Rows& rows);
Result<std::vector<ChainTx>> collectChainTxs(db::Rows& rows);
Result<std::vector<TradingStop>> collectTradingStops(db::Rows& rows);

}  // namespace morva::models
