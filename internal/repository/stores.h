// The stores of the service over one database, as the process entry and the API hold them.
#pragma once

#include <memory>

#include "internal/db/loop_pool.h"
#include "internal/db/pool.h"
#include "internal/repository/chaintx.h"
#include "internal/repository/gridstate.h"
#include "internal/repository/price.h"
#include "internal/repository/sr.h"
#include "internal/repository/trade.h"

namespace morva::repository {

struct Stores {
  std::shared_ptr<PriceRepo> prices;
  std::shared_ptr<TradeRepo> trades;
  std::shared_ptr<SRRepo> sr;
  std::shared_ptr<GridStateRepo> grid;
  std::shared_ptr<ChainTxRepo> chainTxs;  // the signed transactions, for the API's list
};

// The stores over `pool`; with `loops`, their asynchronous reads go over those event-loop
// connections; with `term`, every write they make is fenced by that term (fence.h).
Stores NewStores(const std::shared_ptr<db::Pool>& pool,
                 const std::shared_ptr<db::LoopPool>& loops = nullptr,
                 const std::optional<Term>& term = std::nullopt);

}  // namespace morva::repository
