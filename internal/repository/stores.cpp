#include "internal/repository/stores.h"

namespace morva::repository {

Stores NewStores(const std::shared_ptr<db::Pool>& pool,
                 const std::shared_ptr<db::LoopPool>& loops) {
  return Stores{NewPriceRepo(pool, loops), NewTradeRepo(pool, loops), NewSRRepo(pool, loops),
                NewGridStateRepo(pool, loops)};
}

}  // namespace morva::repository
