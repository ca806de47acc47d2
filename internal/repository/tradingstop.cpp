/*
 * Keeps each trading stop as a row that is in force while its resumed_at is NULL. Record inserts
 * such a row, InForce lists them, and Resume fills in resumed_at, which leaves the row as history
 * and frees its limit for a new stop. Both writes are fenced and return Ok even when they change
 * no row, so repeating one is not an error.
 */
#include "internal/repository/tradingstop.h"

#include "internal/models/columns.h"
#include "internal/models/scan.h"

namespace morva::repository {
namespace {

using models::kTradingStopColumns;
using models::Sql;

constexpr std::string_view kInForce =
    Sql<"SELECT ", kTradingStopColumns,
        " FROM trading_stops WHERE resumed_at IS NULL ORDER BY id">;
// Only a row still in force conflicts; resumed rows of the same limit do not. PostgreSQL rejects
// this statement unless the table has a unique index that fits the conflict target.
constexpr std::string_view kRecord =
    "INSERT INTO trading_stops (limit_name, setting, figure, reason, stopped_at) "
    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (limit_name) WHERE resumed_at IS NULL DO NOTHING";
// The resumed_at condition preserves the time and reason of the first resumption. An unknown id
// matches no row either and also ends in Ok.
constexpr std::string_view kResume =
    "UPDATE trading_stops SET resumed_at = $2, resume_reason = $3 "
    "WHERE id = $1 AND resumed_at IS NULL";

}  // namespace

TradingStopRepo::TradingStopRepo(std::shared_ptr<db::Pool> pool, std::optional<Term> term)
    : pool_(std::move(pool)), term_(std::move(term)) {}

Result<std::vector<models::TradingStop>> TradingStopRepo::InForce(const Context& ctx) const {
  MORVA_TRY(db::Rows rows, pool_->Query(ctx, kInForce));
  return models::collectTradingStops(rows);
}

Status TradingStopRepo::Record(const Context& ctx, const models::TradingStop& stop) const {
  return WriteFenced(*pool_, ctx, term_, [&](auto& on) -> Status {
    MORVA_TRY(int64_t written,
              on.Exec(ctx, kRecord,
                      {db::Param::Text(stop.Limit), db::Param::Float(stop.Setting),
                       db::Param::Float(stop.Figure), db::Param::Text(stop.Reason),
                       db::Param::Timestamp(stop.StoppedAt)}));
    (void)written;  // none when the limit has a stop in force already
    return Ok();
  });
}

Status TradingStopRepo::Resume(const Context& ctx, int64_t id, Time at,
                               const std::string& why) const {
  return WriteFenced(*pool_, ctx, term_, [&](auto& on) -> Status {
    MORVA_TRY(int64_t written, on.Exec(ctx, kResume, {db::Param::Int(id),
                                                       db::Param::Timestamp(at),
                                                       db::Param::Text(why)}));
    (void)written;  // none when it was resumed already
    return Ok();
  });
}

}  // namespace morva::repository
