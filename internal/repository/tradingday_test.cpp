#include "internal/repository/tradingday.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace morva::repository {
namespace {

// Sets TZ for the life of the object and restores the previous value afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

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
  // POSIX zone strings need no zone database: far east of UTC and west of it.
  for (const char* tz : {"<+14>-14", "<-11>11"}) {
    ScopedTZ zone(tz);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tz) + " " + c.time);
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
}

}  // namespace
}  // namespace morva::repository
