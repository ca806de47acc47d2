// Prices from the service's own price_history, one trading day at a time (oldest first), so no
// more than a day of prices is held at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/repository/price.h"
#include "internal/series/tick.h"

namespace morva::series {

// Trading days FROM:TO ("YYYY-MM-DD:YYYY-MM-DD", both inclusive).
struct DayRange {
  std::string from;
  std::string to;
};
// "bad --days: ..." when the text is not two dates in order.
Result<DayRange> ParseDayRange(std::string_view text);

class DbSource final : public PriceSource {
 public:
  // Every trading day of `range`, or of the whole table without one. Fails when the table cannot
  // be read.
  static Result<std::unique_ptr<DbSource>> Open(const Context& ctx,
                                                std::shared_ptr<repository::PriceRepo> repo,
                                                std::optional<DayRange> range);
  Result<size_t> Read(std::span<Tick> out) override;

 private:
  DbSource(Context ctx, std::shared_ptr<repository::PriceRepo> repo, std::string next,
           std::string last);

  Context ctx_;
  std::shared_ptr<repository::PriceRepo> repo_;
  std::string nextDay_;  // empty once past the last day
  std::string lastDay_;
  std::vector<models::PricePoint> day_;
  size_t pos_ = 0;
};

}  // namespace morva::series
