#include "internal/repository/tradingday.h"

#include <string>

#include <gtest/gtest.h>

namespace morva::repository {
namespace {

Time At(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time());
}

TEST(TradingDay, BeginsAt1700UTCWhateverTheHostZone) {
  struct Case {
    const char* time;
    const char* day;
  };
  const Case cases[] = {
      {"2024-05-10T16:59:59.999Z", "2024-05-09"},
      {"2024-05-10T17:00:00Z", "2024-05-10"},
      {"2024-05-10T23:59:59Z", "2024-05-10"},
      {"2024-05-11T00:00:00Z", "2024-05-10"},
      {"2024-03-01T09:00:00Z", "2024-02-29"},
      {"2023-03-01T09:00:00Z", "2023-02-28"},
      {"2025-01-01T16:00:00Z", "2024-12-31"},
      {"2024-05-10T12:30:00-05:00", "2024-05-10"},
      {"2024-05-10T18:30:00+02:00", "2024-05-09"},
  };
  // ctest runs this test with the host far east of UTC and again far west of it (the zones are
  // given in its registration, as POSIX strings that need no zone database).
  if (Time::NowUTC().Local().OffsetSeconds() == 0) {
    GTEST_SKIP() << "the host is on UTC: run through ctest, which sets TZ";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    Time t = At(c.time);
    EXPECT_EQ(TradingDay(t), c.day);
    // The same instant expressed in the host's zone.
    Time local = t.Local();
    ASSERT_NE(local.OffsetSeconds(), 0);
    EXPECT_EQ(TradingDay(local), c.day);
  }
  std::string before = TradingDay(Time::NowUTC());
  std::string now = TradingDayNow();
  std::string after = TradingDay(Time::NowUTC());
  EXPECT_TRUE(now == before || now == after) << now;
  EXPECT_EQ(now.size(), 10u);
}

}  // namespace
}  // namespace morva::repository
