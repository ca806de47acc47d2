// The support/resistance history store: records every S/R result, serves the latest one and the
// history, and judges whether a new midpoint has moved far enough from the last stored one.
// Stateless apart from the shared pools, so one instance may be used from any number of threads.
// Database errors come back unchanged. The API's reads are in their event-loop form (see PriceRepo).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/loop_pool.h"
#include "internal/db/pool.h"
#include "internal/repository/fence.h"
#include "internal/models/models.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/rules/rebuild.h"

namespace morva::repository {

// How a new S/R result compares with the latest stored one (the comparison is
// rules::AnalyzeChange), with that stored result.
struct ChangeAnalysis : rules::MidpointChange {
  std::optional<models::SupportResistance> Previous;
};

// Keys hasChanged, changePercent, previous, reason; absent values (and a percentage JSON cannot
// hold) as null.
void to_json(json::Value& out, const ChangeAnalysis& a);

class SRRepo {
 public:
  // With `term`, every write is fenced by it (fence.h); without one it is not.
  explicit SRRepo(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::LoopPool> loops = nullptr,
                     std::optional<Term> term = std::nullopt);
  // Virtual so that tests of callers can substitute a store that fails on purpose.
  virtual ~SRRepo() = default;

  // Stores `sr` (its ID and CreatedAt are ignored); an unset Timestamp becomes the current time,
  // and an average price that is absent or NaN is stored as NULL. Returns the stored row.
  virtual Result<models::SupportResistance> Record(const Context& ctx,
                                                   const models::SupportResistance& sr) const;
  // Compares newSR.Midpoint with the latest stored result; a change of at least
  // `thresholdPercent` counts as significant. Fails only when reading the latest result fails.
  virtual Result<ChangeAnalysis> CheckSignificantChange(const Context& ctx,
                                                        const models::SupportResistance& newSR,
                                                        double thresholdPercent) const;

  // The result with the latest timestamp; none for an empty table.
  virtual db::Read<std::optional<models::SupportResistance>> GetLatestAsync(
      const Context& ctx) const;
  // The `limit` most recent results, newest first. The database rejects a negative limit.
  virtual db::Read<std::vector<models::SupportResistance>> GetHistoryAsync(const Context& ctx,
                                                                           int64_t limit) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<db::LoopPool> loops_;
  std::optional<Term> term_;
};

std::shared_ptr<SRRepo> NewSRRepo(std::shared_ptr<db::Pool> pool,
                                  std::shared_ptr<db::LoopPool> loops = nullptr,
                                  std::optional<Term> term = std::nullopt);

}  // namespace morva::repository
