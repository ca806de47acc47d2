// The trading day of a point in time. Prices and trades are grouped by trading days that begin at
// 17:00 UTC: trading day D runs from D 17:00:00 UTC up to, but not including, D+1 17:00:00 UTC.
// The answer depends only on the instant, never on its offset or on the host's zone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/timeutil.h"

namespace morva::repository {

// "YYYY-MM-DD" of the trading day that contains `ts`.
std::string TradingDay(const Time& ts);
// The trading day of the current time.
std::string TradingDayNow();

// The longest day text a read sends to the database. PostgreSQL reads many more spellings of a
// date than "YYYY-MM-DD" (weekday and month names, an era, a time and a zone beside it), none
// anywhere near this long; a longer text from a client is refused before it is sent, so that it
// fills neither the database's log nor the answer that quotes the database's refusal.
inline constexpr size_t kMaxDayText = 128;
// Ok for a day text of at most kMaxDayText bytes, else the refusal.
Status CheckDayText(std::string_view day);

}  // namespace morva::repository
