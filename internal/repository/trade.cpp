/*
 * Turns trades into rows of trade_history and back. Record writes through WriteFenced and scans
 * the row that the insert returns, so the caller gets the ID and the trading day as stored. The
 * history and statistics reads only build a db::Read, which pairs a statement and its parameters
 * with the function that decodes its rows, while CountLiveOnDay queries pool_ directly. Day texts
 * pass CheckDayText before they are sent.
 */
#include "internal/repository/trade.h"

#include "internal/models/columns.h"
#include "internal/models/scan.h"
#include "internal/repository/reads.h"
#include "internal/repository/trade_row.h"
#include "internal/repository/tradingday.h"

namespace morva::repository {
namespace {

using models::kTradeColumns;
using models::Sql;

constexpr std::string_view kSelectTradesByDay =
    Sql<"SELECT ", kTradeColumns, " FROM trade_history WHERE trading_day = $1 ORDER BY timestamp ASC">;
constexpr std::string_view kSelectRecentTrades =
    Sql<"SELECT ", kTradeColumns, " FROM trade_history ORDER BY timestamp DESC LIMIT $1">;
// A CASE without ELSE gives NULL, which COUNT skips, so a side other than buy or sell adds to the
// total alone. Stats reads these columns by position: a change of order here needs the same change
// there.
constexpr std::string_view kSelectTradeStats =
    "SELECT COUNT(*), COUNT(CASE WHEN side = 'buy' THEN 1 END), "
    "COUNT(CASE WHEN side = 'sell' THEN 1 END), SUM(usd_value), AVG(price), MIN(timestamp), "
    "MAX(timestamp) FROM trade_history";

constexpr std::string_view kCountLiveOnDay =
    "SELECT COUNT(*) FROM trade_history WHERE trading_day = $1 AND NOT is_paper_trade";

constexpr auto kTrades = &All<models::Trade, models::collectTrades>;

// Without a GROUP BY the query yields one row even for an empty table. The counts are then 0, but
// SUM, AVG, MIN and MAX are NULL, which is why columns 3 to 6 are read as optional.
Result<models::TradeStats> Stats(Result<db::Rows> rows) {
  MORVA_TRY(db::Row row, db::FirstRowOf(std::move(rows)));
  models::TradeStats s;
  MORVA_TRY(s.TotalTrades, row.Int(0));
  MORVA_TRY(s.BuyCount, row.Int(1));
  MORVA_TRY(s.SellCount, row.Int(2));
  MORVA_TRY(s.TotalVolume, row.OptFloat(3));
  MORVA_TRY(s.AvgPrice, row.OptFloat(4));
  MORVA_TRY(s.FirstTrade, row.OptTimestamp(5));
  MORVA_TRY(s.LastTrade, row.OptTimestamp(6));
  return s;
}

}  // namespace

TradeRepo::TradeRepo(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::LoopPool> loops,
                     std::optional<Term> term)
    : pool_(std::move(pool)), loops_(std::move(loops)), term_(std::move(term)) {}

std::shared_ptr<TradeRepo> NewTradeRepo(std::shared_ptr<db::Pool> pool,
                                  std::shared_ptr<db::LoopPool> loops,
                                  std::optional<Term> term) {
  return std::make_shared<TradeRepo>(std::move(pool), std::move(loops), std::move(term));
}

db::Params TradeInsertParams(const models::Trade& t) {
  // The time is fixed once, so the stored timestamp and the trading day derived from it agree even
  // when the day turns at 17:00 UTC during the call.
  Time ts = t.Timestamp.IsZero() ? Time::Now() : t.Timestamp;
  // The order must stay that of $1 to $11 in kInsertTradeValues.
  return {
      db::Param::Timestamp(ts),
      db::Param::Text(TradingDay(ts)),
      db::Param::Text(t.Side),
      db::Param::Float(t.Price),
      db::Param::Float(t.Quantity),
      db::Param::Float(t.USDValue),
      db::Param::OptInt(t.GridLevel),
      db::Param::OptText(t.TxHash),
      db::Param::Bool(t.IsPaperTrade),
      db::Param::OptFloat(t.SlippagePercent),
      db::Param::OptFloat(t.GasCostETH),
  };
}

Result<models::Trade> TradeRepo::Record(const Context& ctx, const models::Trade& t) const {
  return WriteFenced(*pool_, ctx, term_, [&](auto& on) -> Result<models::Trade> {
    // The parameters are built inside the callback, so an unset Timestamp takes the time at which
    // the write runs.
    MORVA_TRY(db::Row row, on.QueryRow(ctx, kInsertTrade, TradeInsertParams(t)));
    return models::scanTrade(row);
  });
}

Result<int64_t> TradeRepo::CountLiveOnDay(const Context& ctx, std::string_view tradingDay) const {
  MORVA_RETURN_IF_ERROR(CheckDayText(tradingDay));
  MORVA_TRY(db::Row row,
            pool_->QueryRow(ctx, kCountLiveOnDay, {db::Param::Text(std::string(tradingDay))}));
  return row.Int(0);
}

db::Read<std::vector<models::Trade>> TradeRepo::GetByDayAsync(const Context& ctx,
                                                              std::string_view tradingDay) const {
  // An overlong day text is refused inside the returned Read, so the caller handles it like a
  // database error.
  if (Status ok = CheckDayText(tradingDay); !ok) {
    return db::Read<std::vector<models::Trade>>::Failed(ok.error());
  }
  return {loops_.get(), ctx, kSelectTradesByDay, {db::Param::Text(std::string(tradingDay))},
          kTrades};
}

db::Read<std::vector<models::Trade>> TradeRepo::GetAllAsync(const Context& ctx,
                                                            int64_t limit) const {
  return {loops_.get(), ctx, kSelectRecentTrades, {db::Param::Int(limit)}, kTrades};
}

db::Read<models::TradeStats> TradeRepo::GetStatsAsync(const Context& ctx) const {
  return {loops_.get(), ctx, kSelectTradeStats, {}, &Stats};
}

}  // namespace morva::repository
