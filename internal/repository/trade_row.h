// The trade history's insert statement and its parameters, shared by the trade store and by the
// grid state store, which writes a trade's row inside the trade's transaction.
#pragma once

#include <string_view>

#include "internal/db/pool.h"
#include "internal/models/columns.h"
#include "internal/models/models.h"

namespace morva::repository {

inline constexpr std::string_view kInsertTrade = models::Sql<
    "INSERT INTO trade_history (timestamp, trading_day, side, price, quantity, usd_value, "
    "grid_level, tx_hash, is_paper_trade, slippage_percent, gas_cost_eth) "
    "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11) RETURNING ", models::kTradeColumns>;

// The parameters of kInsertTrade for `t`; an unset Timestamp becomes the current time.
db::Params TradeInsertParams(const models::Trade& t);

}  // namespace morva::repository
