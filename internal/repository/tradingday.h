// The trading day of a point in time. Prices and trades are grouped by trading days that begin at
// 17:00 UTC: trading day D runs from D 17:00:00 UTC up to, but not including, D+1 17:00:00 UTC.
// The answer depends only on the instant, never on its offset or on the host's zone.
#pragma once

#include <string>

#include "internal/platform/timeutil.h"

namespace morva::repository {

// "YYYY-MM-DD" of the trading day that contains `ts`.
std::string TradingDay(const Time& ts);
// The trading day of the current time.
std::string TradingDayNow();

}  // namespace morva::repository
