/*
 * Builds the five stores from one pool, one loop pool and one term, so they share connections and
 * are given the same fencing term.
 */
#include "internal/repository/stores.h"

namespace morva::repository {

Stores NewStores(const std::shared_ptr<db::Pool>& pool, const std::shared_ptr<db::LoopPool>& loops,
                 const std::optional<Term>& term) {
  return Stores{NewPriceRepo(pool, loops, term), NewTradeRepo(pool, loops, term),
                NewSRRepo(pool, loops, term), NewGridStateRepo(pool, loops, term),
                std::make_shared<ChainTxRepo>(pool, loops, term)};
}

}  // namespace morva::repository
