// The price history's insert statement and its parameters, shared by the price store and by the
// grid state store, which writes a trade's price row inside the trade's transaction.
#pragma once

#include <string_view>

#include "internal/db/pool.h"
#include "internal/models/columns.h"
#include "internal/platform/timeutil.h"

namespace morva::repository {

inline constexpr std::string_view kInsertPrice =
    models::Sql<"INSERT INTO price_history (timestamp, price, trading_day, source) "
                "VALUES ($1, $2, $3, $4) RETURNING ", models::kPriceColumns>;

// The parameters of kInsertPrice: `price` at `ts` (unchanged), its trading day and the source.
db::Params PriceInsertParams(double price, const Time& ts);

}  // namespace morva::repository
