/*
 * Checks parsing, formatting and ordering of Time and the duration text, mostly by parsing a
 * literal and comparing what is written back. The cases lean on the limits: the last second int64
 * nanoseconds hold, offsets with seconds, and the zero time.
 */
#include "internal/platform/timeutil.h"

#include <gtest/gtest.h>

namespace morva {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, RFC3339FormsKeepTheOffset) {
  auto t = ParseRFC3339("2024-01-15T14:03:07.500+02:00");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->RFC3339Nano(), "2024-01-15T14:03:07.5+02:00");
  EXPECT_EQ(t->RFC3339(), "2024-01-15T14:03:07+02:00");
  EXPECT_EQ(t->UTCMillis(), "2024-01-15T12:03:07.500Z");
  EXPECT_EQ(t->UTC().RFC3339Nano(), "2024-01-15T12:03:07.5Z");
  EXPECT_EQ(ParseRFC3339("2024-01-15T14:03:07.123456789123Z")->RFC3339Nano(),
            "2024-01-15T14:03:07.123456789Z");
  EXPECT_EQ(Time::FromUnixNanos(1'999'999'999).UTCMillis(), "1970-01-01T00:00:01.999Z")
      << "milliseconds are truncated, not rounded";
}

TEST(TimeTest, RejectsMalformedTimes) {
  // Syntax errors and range errors are mixed, since both must fail. The 2262 and 1677 entries lie
  // less than a second outside what int64 nanoseconds hold.
  for (const char* bad : {"", "2024-01-15", "2024-01-15T14:03:07", "2024-13-01T00:00:00Z",
                          "2024-02-30T00:00:00Z", "2024-01-15T14:03:07Zjunk", "2024-01-15T14:03:07.",
                          "2262-04-11T23:47:17Z", "1677-09-21T00:12:43Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad).has_value());
  }
  EXPECT_TRUE(ParseRFC3339("2262-04-11T23:47:16Z")) << "the last whole second int64 holds";
}

TEST(TimeTest, PostgresTimestamptzText) {
  // `utc` is the text's time minus its offset: 14:03:07+05:30 gives 08:33:07Z, and
  // 12:00:00-04:56:02 gives 16:56:02Z.
  struct Case {
    const char* text;
    const char* utc;
  } cases[] = {
      {"2024-01-15 14:03:07.5+00", "2024-01-15T14:03:07.5Z"},
      {"2024-01-15 14:03:07+05:30", "2024-01-15T08:33:07Z"},
      {"1883-11-18 12:00:00-04:56:02", "1883-11-18T16:56:02Z"},
      {"2024-01-15 14:03:07.000001-01", "2024-01-15T15:03:07.000001Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParsePostgresTimestamp(c.text);
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->UTC().RFC3339Nano(), c.utc);
  }
}

TEST(TimeTest, ZeroTimeIsFarInThePast) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  Time now = Time::Now();
  EXPECT_TRUE(zero < now);
  // Sub saturates at about 292 years here. Had the zero time counted as 1970, the difference would
  // fall short of these 100 years.
  EXPECT_GT(now.Sub(zero), std::chrono::hours(24 * 365 * 100));
}

TEST(TimeTest, GoDurationNotation) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{1h, "1h0m0s"}, {90min, "1h30m0s"}, {125s, "2m5s"}, {1500ms, "1.5s"},
               {250ms, "250ms"}, {0s, "0s"}, {-30s, "-30s"}, {26h + 3s, "26h0m3s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

}  // namespace
}  // namespace morva
