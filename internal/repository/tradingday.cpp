#include "internal/repository/tradingday.h"

#include <chrono>

namespace morva::repository {

namespace {
constexpr int kDayStartMinutes = 17 * 60;
}  // namespace

std::string TradingDay(const Time& ts) {
  Time utc = ts.UTC();
  int utcMinutes = utc.Hour() * 60 + utc.Minute();
  // Before 17:00 UTC the day still belongs to the trading day that began yesterday. UTC has no
  // daylight-saving jumps, so stepping back 24 hours lands on the previous calendar date.
  if (utcMinutes < kDayStartMinutes) utc = utc.Add(-std::chrono::hours(24));
  return utc.Date();
}

std::string TradingDayNow() { return TradingDay(Time::NowUTC()); }

Status CheckDayText(std::string_view day) {
  if (day.size() <= kMaxDayText) return Ok();
  return Fail(Errorf("invalid trading day: %d bytes long (a date is at most %d)", day.size(),
                     kMaxDayText));
}

}  // namespace morva::repository
