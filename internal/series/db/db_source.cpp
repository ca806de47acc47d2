/*
 * Replays stored prices as ticks, one trading day after another. ParseDayRange checks the caller's
 * dates, Open settles the first and last day, and Read loads a day whenever the one it holds is
 * used up. nextDay_ is the day to load next, and an empty one ends the series.
 */
#include "internal/series/db/db_source.h"

#include <chrono>

#include "internal/platform/timeutil.h"

namespace morva::series {
namespace {

// Int64 nanoseconds run from 1677-09-21T00:12:43 to 2262-04-11T23:47:16 UTC. Both end days are cut
// short, so the range starts a day later and stops a day earlier.
constexpr const char* kFirstDay = "1677-09-22";
constexpr const char* kLastDay = "2262-04-10";

Result<std::string> dayAfter(const std::string& day) {
  MORVA_TRY(Time t, ParseDate(day));
  return t.Add(std::chrono::hours(24)).Date();
}

}  // namespace

Result<DayRange> ParseDayRange(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Fail("bad --days: want FROM:TO, two YYYY-MM-DD dates");
  DayRange r{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  for (const std::string* d : {&r.from, &r.to}) {
    // Every instant of these days, and the day after the last, fits int64 nanoseconds. Dates of
    // this one form compare as text.
    bool shaped = d->size() == 10 && (*d)[4] == '-' && (*d)[7] == '-';
    // Text of another shape skips this test and gets the date message below: "yesterday" has nine
    // characters.
    if (shaped && (*d < kFirstDay || *d > kLastDay)) {
      return Fail(Errorf("bad --days: %s is outside %s..%s, the days a replay's clock holds", *d,
                         kFirstDay, kLastDay));
    }
    auto t = ParseDate(*d);
    // A date that normalises to another one (2024-02-30) is a typo, not a day.
    if (!t || t->Date() != *d) return Fail(Errorf("bad --days: %s is not a YYYY-MM-DD date", *d));
  }
  if (r.to < r.from) return Fail(Errorf("bad --days: %s comes after %s", r.from, r.to));
  return r;
}

Result<std::unique_ptr<DbSource>> DbSource::Open(const Context& ctx,
                                                 std::shared_ptr<repository::PriceRepo> repo,
                                                 std::optional<DayRange> range) {
  if (!range) {
    MORVA_TRY(auto span, repo->GetDaySpan(ctx));
    // An empty table is no error: with no next day, the first Read returns zero.
    if (!span) {
      return std::unique_ptr<DbSource>(new DbSource(ctx, std::move(repo), "", ""));
    }
    range = DayRange{span->first, span->second};
  }
  return std::unique_ptr<DbSource>(
      new DbSource(ctx, std::move(repo), std::move(range->from), std::move(range->to)));
}

DbSource::DbSource(Context ctx, std::shared_ptr<repository::PriceRepo> repo, std::string next,
                   std::string last)
    : ctx_(std::move(ctx)), repo_(std::move(repo)), nextDay_(std::move(next)),
      lastDay_(std::move(last)) {}

Result<size_t> DbSource::Read(std::span<Tick> out) {
  size_t n = 0;
  while (n < out.size()) {
    // True at the start too, with both at zero, so the first Read loads a day. A day without
    // prices leaves it true, and the loop goes on to the next.
    if (pos_ == day_.size()) {
      if (nextDay_.empty()) break;
      auto day = repo_->GetByDay(ctx_, nextDay_);
      if (!day) return Fail(Error::Wrap("read price_history of " + nextDay_, day.error()));
      day_ = std::move(*day);
      pos_ = 0;
      // The end is found by equality, so the first day must not come after the last.
      if (nextDay_ == lastDay_) {
        nextDay_.clear();
      } else {
        MORVA_TRY(nextDay_, dayAfter(nextDay_));
      }
      continue;
    }
    const models::PricePoint& p = day_[pos_++];
    out[n++] = Tick{p.Timestamp.UnixNanos(), p.Price};
  }
  return n;
}

}  // namespace morva::series
