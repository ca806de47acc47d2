/*
 * Stores support/resistance results and compares a new one with the latest stored. Writes go
 * through WriteFenced and the comparison reads on the blocking pool, while the API's reads are
 * returned as event-loop reads to await. "Latest" means the greatest timestamp, not the last
 * insert, and the comparison and the API share one statement for it. A caller that both compares
 * and records a result must compare first, or the result may be measured against itself.
 */
#include "internal/repository/sr.h"

#include <cmath>

#include "internal/models/columns.h"
#include "internal/models/scan.h"
#include "internal/repository/reads.h"

namespace morva::repository {
namespace {

using models::kSRColumns;
using models::Sql;

// The midpoint is stored as supplied, not recomputed from support and resistance.
constexpr std::string_view kInsertSR =
    Sql<"INSERT INTO support_resistance_history (timestamp, method, lookback_days, support, "
        "resistance, midpoint, avg_price, grid_recalculated) "
        "VALUES ($1,$2,$3,$4,$5,$6,$7,$8) RETURNING ", kSRColumns>;
constexpr std::string_view kSelectLatestSR =
    Sql<"SELECT ", kSRColumns, " FROM support_resistance_history ORDER BY timestamp DESC LIMIT 1">;
constexpr std::string_view kSelectSRHistory =
    Sql<"SELECT ", kSRColumns, " FROM support_resistance_history ORDER BY timestamp DESC LIMIT $1">;

constexpr auto kLatest = &OptionalFirst<models::SupportResistance, models::scanSR>;
constexpr auto kHistory = &All<models::SupportResistance, models::collectSRs>;

}  // namespace

void to_json(json::Value& out, const ChangeAnalysis& a) {
  // Starting from a fresh object drops whatever `out` held before.
  out = json::Value::object();
  out["hasChanged"] = a.HasChanged;
  out["changePercent"] = a.ChangePercent ? json::Value(*a.ChangePercent) : json::Value(nullptr);
  out["previous"] = a.Previous ? json::Value(*a.Previous) : json::Value(nullptr);
  out["reason"] = a.Reason;
}

SRRepo::SRRepo(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::LoopPool> loops,
                     std::optional<Term> term)
    : pool_(std::move(pool)), loops_(std::move(loops)), term_(std::move(term)) {}

std::shared_ptr<SRRepo> NewSRRepo(std::shared_ptr<db::Pool> pool,
                                  std::shared_ptr<db::LoopPool> loops,
                                  std::optional<Term> term) {
  return std::make_shared<SRRepo>(std::move(pool), std::move(loops), std::move(term));
}

Result<models::SupportResistance> SRRepo::Record(const Context& ctx,
                                                 const models::SupportResistance& sr) const {
  // Settled before the write begins, so the stored row carries the time at which Record was
  // called, not the time the insert ran.
  Time ts = sr.Timestamp.IsZero() ? Time::Now() : sr.Timestamp;
  // The analytics client yields NaN when its row has no average; stored as such it would reach
  // the API, which cannot write NaN as JSON, so it is stored as "no average".
  db::Param avg = sr.AvgPrice && !std::isnan(*sr.AvgPrice) ? db::Param::Float(*sr.AvgPrice)
                                                           : db::Param::Null();
  // Positions must match $1 to $8 of kInsertSR; the average is $7 and may be NULL.
  const db::Params params = {
      db::Param::Timestamp(ts),  db::Param::Text(sr.Method),
      db::Param::Int(sr.LookbackDays), db::Param::Float(sr.Support),
      db::Param::Float(sr.Resistance), db::Param::Float(sr.Midpoint),
      avg,                       db::Param::Bool(sr.GridRecalculated),
  };
  return WriteFenced(*pool_, ctx, term_,
                     [&](auto& on) -> Result<models::SupportResistance> {
                       // The returned row is decoded inside the fenced callback, so a decoding
                       // failure is reported as the result of the write.
                       MORVA_TRY(db::Row row, on.QueryRow(ctx, kInsertSR, params));
                       return models::scanSR(row);
                     });
}

db::Read<std::optional<models::SupportResistance>> SRRepo::GetLatestAsync(
    const Context& ctx) const {
  return {loops_.get(), ctx, kSelectLatestSR, {}, kLatest};
}

// `limit` is bound as $1 of the statement; zero gives an empty history.
db::Read<std::vector<models::SupportResistance>> SRRepo::GetHistoryAsync(const Context& ctx,
                                                                         int64_t limit) const {
  return {loops_.get(), ctx, kSelectSRHistory, {db::Param::Int(limit)}, kHistory};
}

// If newSR were already stored with the latest timestamp, `previous` would be that same row, the
// two midpoints would be equal and a real move would go unseen.
Result<ChangeAnalysis> SRRepo::CheckSignificantChange(const Context& ctx,
                                                      const models::SupportResistance& newSR,
                                                      double thresholdPercent) const {
  // The scheduler runs off the API's loops, so this one read blocks on the pool.
  MORVA_TRY(auto previous, kLatest(pool_->Query(ctx, kSelectLatestSR)));
  // Stays empty when the table has no rows, which tells AnalyzeChange that there is nothing to
  // compare with. The midpoint is copied out, so moving `previous` into the result below does not
  // affect it.
  std::optional<double> previousMidpoint;
  if (previous) previousMidpoint = previous->Midpoint;
  // Aggregate initialisation: the first value fills the MidpointChange base, the second the
  // Previous field.
  return ChangeAnalysis{rules::AnalyzeChange(previousMidpoint, newSR.Midpoint, thresholdPercent),
                        std::move(previous)};
}

}  // namespace morva::repository
