/*
 * Writes and reads price_history through two drivers: blocking statements run on the shared pool,
 * and event-loop reads are built over the LoopPool and returned for the caller to await. The SQL
 * constants and the row decoders are shared by both forms, so a read offered twice cannot drift
 * apart. A write passes through WriteFenced with the stored term, derives its trading day from the
 * price's own timestamp and hands back the row the database returned.
 */
#include "internal/repository/price.h"

#include "internal/models/columns.h"
#include "internal/models/scan.h"
#include "internal/repository/price_row.h"
#include "internal/repository/reads.h"
#include "internal/repository/tradingday.h"

namespace morva::repository {
namespace {

using models::kPriceColumns;
using models::Sql;

constexpr std::string_view kSelectPricesByDay =
    Sql<"SELECT ", kPriceColumns, " FROM price_history WHERE trading_day = $1 ORDER BY timestamp ASC">;
// The days one below the other, each found by one probe of the trading_day index: a DISTINCT
// would read every price of a year to give thirty days.
constexpr std::string_view kSelectAvailableDays =
    "WITH RECURSIVE days AS (SELECT max(trading_day) AS day FROM price_history UNION ALL "
    "SELECT (SELECT max(trading_day) FROM price_history WHERE trading_day < days.day) FROM days "
    "WHERE days.day IS NOT NULL) "
    "SELECT day FROM days WHERE day IS NOT NULL LIMIT 30";
constexpr std::string_view kSelectDaySpan =
    "SELECT min(trading_day), max(trading_day) FROM price_history";
constexpr std::string_view kSelectLatestPrice =
    Sql<"SELECT ", kPriceColumns, " FROM price_history ORDER BY timestamp DESC LIMIT 1">;
// Both halves use the timestamp index; the outer order prefers the price at or before $1.
constexpr std::string_view kSelectPriceAt =
    Sql<"SELECT ", kPriceColumns, " FROM ((SELECT ", kPriceColumns,
        " FROM price_history WHERE timestamp <= $1 ORDER BY timestamp DESC LIMIT 1) UNION ALL "
        "(SELECT ", kPriceColumns, " FROM price_history WHERE timestamp > $1 "
        "ORDER BY timestamp ASC LIMIT 1)) AS around ORDER BY timestamp ASC LIMIT 1">;

// Fixed as plain function pointers so that a blocking method can call the decoder on a finished
// query while an event-loop method passes the same pointer along with its statement.
constexpr auto kPrices = &All<models::PricePoint, models::collectPrices>;
// A single-row read where no row means no price.
constexpr auto kOptionalPrice = &OptionalFirst<models::PricePoint, models::scanPrice>;

// Takes the query's result whole, so a failed query passes through as its error. A date that
// cannot be read discards the days collected so far instead of returning a shortened list; no rows
// give an empty vector.
Result<std::vector<std::string>> Days(Result<db::Rows> result) {
  MORVA_TRY(db::Rows rows, std::move(result));
  std::vector<std::string> days;
  while (rows.Next()) {
    MORVA_TRY(std::string day, rows.row().Date(0));
    days.push_back(std::move(day));
  }
  return days;
}

}  // namespace

PriceRepo::PriceRepo(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::LoopPool> loops,
                     std::optional<Term> term)
    : pool_(std::move(pool)), loops_(std::move(loops)), term_(std::move(term)) {}

std::shared_ptr<PriceRepo> NewPriceRepo(std::shared_ptr<db::Pool> pool,
                                  std::shared_ptr<db::LoopPool> loops,
                                  std::optional<Term> term) {
  return std::make_shared<PriceRepo>(std::move(pool), std::move(loops), std::move(term));
}

// The order must follow the column list of kInsertPrice, $1 to $4. The day comes from `ts`, not
// from the clock, so a price recorded late is still filed under the day it belongs to.
db::Params PriceInsertParams(double price, const Time& ts) {
  return {db::Param::Timestamp(ts), db::Param::Float(price), db::Param::Text(TradingDay(ts)),
          db::Param::Text(std::string(kPriceSource))};
}

Result<models::PricePoint> PriceRepo::Record(const Context& ctx, double price,
                                             const Time& ts) const {
  // The callback takes `auto&` because WriteFenced chooses what the insert runs on. Decoding
  // inside it makes an unreadable returned row an error of the write itself.
  return WriteFenced(*pool_, ctx, term_, [&](auto& on) -> Result<models::PricePoint> {
    MORVA_TRY(db::Row row, on.QueryRow(ctx, kInsertPrice, PriceInsertParams(price, ts)));
    return models::scanPrice(row);
  });
}

Result<std::vector<models::PricePoint>> PriceRepo::GetByDay(const Context& ctx,
                                                            std::string_view tradingDay) const {
  // Text refused here returns before a query is sent.
  MORVA_RETURN_IF_ERROR(CheckDayText(tradingDay));
  return kPrices(pool_->Query(ctx, kSelectPricesByDay, {db::Param::Text(std::string(tradingDay))}));
}

Result<std::optional<std::pair<std::string, std::string>>> PriceRepo::GetDaySpan(
    const Context& ctx) const {
  MORVA_TRY(db::Row row, pool_->QueryRow(ctx, kSelectDaySpan));
  // An aggregate over no rows still gives one row, of NULLs.
  if (row.IsNull(0)) return std::nullopt;
  // min and max both skip NULLs, so they are NULL together and testing the first column covers
  // both. With a single day stored, the pair holds that day twice.
  MORVA_TRY(std::string first, row.Date(0));
  MORVA_TRY(std::string last, row.Date(1));
  return std::pair{std::move(first), std::move(last)};
}

db::Read<std::vector<models::PricePoint>> PriceRepo::GetByDayAsync(
    const Context& ctx, std::string_view tradingDay) const {
  // The return type is a read, not a Result, so a refused day is wrapped as a read that has
  // already failed and the caller meets the error where it awaits. The day is then copied into a
  // string, since the caller's view may not last until the read runs.
  if (Status ok = CheckDayText(tradingDay); !ok) {
    return db::Read<std::vector<models::PricePoint>>::Failed(ok.error());
  }
  return {loops_.get(), ctx, kSelectPricesByDay, {db::Param::Text(std::string(tradingDay))},
          kPrices};
}

// With prices on 2024-05-10 and 2024-05-08 the recursion yields those two days, then NULL, which
// ends it and is filtered out. An empty table starts with NULL and so gives no days.
db::Read<std::vector<std::string>> PriceRepo::GetAvailableDaysAsync(const Context& ctx) const {
  return {loops_.get(), ctx, kSelectAvailableDays, {}, &Days};
}

db::Read<std::optional<models::PricePoint>> PriceRepo::GetLatestAsync(const Context& ctx) const {
  return {loops_.get(), ctx, kSelectLatestPrice, {}, kOptionalPrice};
}

// With prices at 10:00 and 10:10, asking for 10:05 finds one row on each side and the ascending
// order picks 10:00. Asking for 09:00 leaves the first half empty, so 10:00 is returned as the
// next price after it.
Result<std::optional<models::PricePoint>> PriceRepo::GetAt(const Context& ctx,
                                                          const Time& ts) const {
  return kOptionalPrice(pool_->Query(ctx, kSelectPriceAt, {db::Param::Timestamp(ts)}));
}

db::Read<std::optional<models::PricePoint>> PriceRepo::GetAtAsync(const Context& ctx,
                                                                  const Time& ts) const {
  return {loops_.get(), ctx, kSelectPriceAt, {db::Param::Timestamp(ts)}, kOptionalPrice};
}

}  // namespace morva::repository
