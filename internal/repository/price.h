// The price history store: records every ETH spot price the bot accepts, stamped with its trading
// day, and serves the history by trading day. Stateless apart from the shared pools, so one
// instance may be used from any number of threads. Database errors come back unchanged. The API's
// reads come in their event-loop form (…Async, over the LoopPool given at construction) that an
// asynchronous handler awaits on its I/O thread; only the reads that callers off the loops make
// (the backtest's stored series) block on the pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/loop_pool.h"
#include "internal/db/pool.h"
#include "internal/repository/fence.h"
#include "internal/models/models.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/timeutil.h"

namespace morva::repository {

// The source written with every price: the spot price service the bot polls.
inline constexpr std::string_view kPriceSource = "coingecko";

class PriceRepo {
 public:
  // With `term`, every write is fenced by it (fence.h); without one it is not.
  explicit PriceRepo(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::LoopPool> loops = nullptr,
                     std::optional<Term> term = std::nullopt);
  // Virtual so that tests of callers can substitute a store that fails on purpose.
  virtual ~PriceRepo() = default;

  // Stores `price` at `ts` (unchanged) with the trading day of `ts`; returns the stored row.
  virtual Result<models::PricePoint> Record(const Context& ctx, double price, const Time& ts) const;
  // The prices of one trading day ("YYYY-MM-DD"), oldest first. Text that is not a date comes
  // back as the database's error. Both forms run the same statement.
  virtual Result<std::vector<models::PricePoint>> GetByDay(const Context& ctx,
                                                           std::string_view tradingDay) const;
  virtual db::Read<std::vector<models::PricePoint>> GetByDayAsync(
      const Context& ctx, std::string_view tradingDay) const;
  // The first and the last trading day that have prices; none for an empty table.
  virtual Result<std::optional<std::pair<std::string, std::string>>> GetDaySpan(
      const Context& ctx) const;

  // Trading days that have prices, newest first, at most 30.
  virtual db::Read<std::vector<std::string>> GetAvailableDaysAsync(const Context& ctx) const;
  // The price with the latest timestamp; none for an empty table.
  virtual db::Read<std::optional<models::PricePoint>> GetLatestAsync(const Context& ctx) const;
  // The price in force at `ts`: the last one at or before it, else the first after it; none for
  // an empty table.
  // The same, for the bot's own task.
  virtual Result<std::optional<models::PricePoint>> GetAt(const Context& ctx, const Time& ts) const;
  virtual db::Read<std::optional<models::PricePoint>> GetAtAsync(const Context& ctx,
                                                                 const Time& ts) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<db::LoopPool> loops_;
  std::optional<Term> term_;
};

std::shared_ptr<PriceRepo> NewPriceRepo(std::shared_ptr<db::Pool> pool,
                                  std::shared_ptr<db::LoopPool> loops = nullptr,
                                  std::optional<Term> term = std::nullopt);

}  // namespace morva::repository
