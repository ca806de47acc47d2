// The trade history store: records every executed trade, stamped with its trading day, and
// serves the history and statistics over all trades. Stateless apart from the shared pools, so
// one instance may be used from any number of threads. Database errors come back unchanged. The
// reads are the API's, in their event-loop form (see PriceRepo).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/db/loop_pool.h"
#include "internal/db/pool.h"
#include "internal/repository/fence.h"
#include "internal/models/models.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace morva::repository {

class TradeRepo {
 public:
  // With `term`, every write is fenced by it (fence.h); without one it is not.
  explicit TradeRepo(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::LoopPool> loops = nullptr,
                     std::optional<Term> term = std::nullopt);
  // Virtual so that tests of callers can substitute a store that fails on purpose.
  virtual ~TradeRepo() = default;

  // Stores `t` (its ID, TradingDay and CreatedAt are ignored); an unset Timestamp becomes the
  // current time. Returns the stored row.
  virtual Result<models::Trade> Record(const Context& ctx, const models::Trade& t) const;
  // The trades of one trading day ("YYYY-MM-DD"), oldest first.
  virtual db::Read<std::vector<models::Trade>> GetByDayAsync(const Context& ctx,
                                                             std::string_view tradingDay) const;
  // The `limit` most recent trades, newest first. The database rejects a negative limit.
  virtual db::Read<std::vector<models::Trade>> GetAllAsync(const Context& ctx,
                                                           int64_t limit) const;
  // How many live trades (not paper ones) one trading day ("YYYY-MM-DD") holds: the daily trade
  // limit counts from these, so a restart does not reset it.
  virtual Result<int64_t> CountLiveOnDay(const Context& ctx, std::string_view tradingDay) const;
  // Counts, volume, mean price and time range over every trade.
  virtual db::Read<models::TradeStats> GetStatsAsync(const Context& ctx) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<db::LoopPool> loops_;
  std::optional<Term> term_;
};

std::shared_ptr<TradeRepo> NewTradeRepo(std::shared_ptr<db::Pool> pool,
                                  std::shared_ptr<db::LoopPool> loops = nullptr,
                                  std::optional<Term> term = std::nullopt);

}  // namespace morva::repository
