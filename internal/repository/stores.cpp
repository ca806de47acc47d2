/*
 * Builds the stores over one shared pool, set of event-loop connections and fence, so all their
 * writes obey the same fence.
 */
#include "internal/repository/stores.h"

namespace morva::repository {

Stores NewStores(const std::shared_ptr<db::Pool>& pool, const std::shared_ptr<db::LoopPool>& loops,
                 const std::shared_ptr<WriteFence>& fence) {
  return Stores{NewPriceRepo(pool, loops, fence), NewTradeRepo(pool, loops, fence),
                NewSRRepo(pool, loops, fence), NewGridStateRepo(pool, loops, fence)};
}

}  // namespace morva::repository
