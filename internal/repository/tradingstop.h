// The store of the stops of live trading (trading_stops): a limit that stopped trading is kept
// until a start with that limit changed resumes it, so a restart, a crash or a failover never
// trades again by itself. Writes are fenced like the other stores'. Stateless apart from the
// pool; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/pool.h"
#include "internal/models/models.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/timeutil.h"
#include "internal/repository/fence.h"

namespace morva::repository {

class TradingStopRepo {
 public:
  explicit TradingStopRepo(std::shared_ptr<db::Pool> pool,
                           std::optional<Term> term = std::nullopt);
  virtual ~TradingStopRepo() = default;

  // The stops in force (not resumed), oldest first: at most one per limit.
  virtual Result<std::vector<models::TradingStop>> InForce(const Context& ctx) const;
  // Stores `stop` (its ID and resumption are ignored) as in force. A limit that has a stop in
  // force already keeps that one: writing a stop again (a write whose COMMIT got no answer) is a
  // no-op.
  virtual Status Record(const Context& ctx, const models::TradingStop& stop) const;
  // Marks stop `id` resumed at `at`, saying why; a stop resumed already stays as it was.
  virtual Status Resume(const Context& ctx, int64_t id, Time at, const std::string& why) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  std::optional<Term> term_;
};

}  // namespace morva::repository
