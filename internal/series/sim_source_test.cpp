/*
 * Drains a daily series of the greatest allowed length through one reused buffer, then checks that
 * its last time lies within one step of the int64 limit.
 */
#include "internal/series/sim_source.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "internal/series/test_support.h"

namespace morva::series {
namespace {

TEST(SimSource, TheLongestSeriesEndsInsideTheRepresentableTimes) {
  SimOptions o;
  o.stepSeconds = 86400;
  o.count = MaxSimPrices(o.stepSeconds);
  SimSource src(o);
  std::vector<Tick> buf(1 << 14);
  int64_t n = 0, last = 0;
  for (size_t got; (got = src.Read(buf).value()) > 0; n += static_cast<int64_t>(got)) {
    // The final batch may be partly filled, so the last tick is found from the returned count.
    last = buf[got - 1].at;
  }
  EXPECT_EQ(n, o.count);
  EXPECT_GT(last, INT64_MAX - o.stepSeconds * kSec) << "one more price would pass INT64_MAX";
  EXPECT_EQ(MaxSimPrices(INT64_MAX), 1) << "an absurd spacing leaves the start price alone";
}

}  // namespace
}  // namespace morva::series
