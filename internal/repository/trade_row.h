// The trade history's insert statement and its parameters, shared by the trade store and by the
// grid state store, which writes a trade's row inside the trade's transaction.
#pragma once

#include <string_view>

#include "internal/db/pool.h"
#include "internal/models/columns.h"
#include "internal/models/models.h"

namespace morva::repository {

inline constexpr models::Literal kInsertTradeValues =
    "INSERT INTO trade_history (timestamp, trading_day, side, price, quantity, usd_value, "
    "grid_level, tx_hash, is_paper_trade, slippage_percent, gas_cost_eth) "
    "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)";

inline constexpr std::string_view kInsertTrade =
    models::Sql<kInsertTradeValues, " RETURNING ", models::kTradeColumns>;

// For a trade that may be stored already (written again after a COMMIT that got no answer): the
// unique index on tx_hash turns the second insert into nothing, and no row comes back. Without
// that index (a database holding duplicates from an older version) it inserts like kInsertTrade.
inline constexpr std::string_view kInsertTradeOnce = models::Sql<
    kInsertTradeValues, " ON CONFLICT DO NOTHING RETURNING ", models::kTradeColumns>;
inline constexpr std::string_view kSelectTradeByTxHash =
    models::Sql<"SELECT ", models::kTradeColumns,
                " FROM trade_history WHERE tx_hash = $1 ORDER BY id LIMIT 1">;

// The parameters of kInsertTrade for `t`; an unset Timestamp becomes the current time.
db::Params TradeInsertParams(const models::Trade& t);

}  // namespace morva::repository
