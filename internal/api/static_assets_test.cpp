/*
 * Runs AcceptsGzip over a table of Accept-Encoding values and compares each verdict with the
 * expected one.
 */
#include "internal/api/static_assets.h"

#include <gtest/gtest.h>

#include <string>

namespace morva::api {
namespace {

TEST(AcceptsGzipTest, ListedOrWildcardUnlessWeightedZero) {
  struct Case {
    std::string header;
    bool want;
  };
  // "x-gzip" is refused because the whole coding name is compared, not its ending.
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br, zstd", true},
      {"br;q=1.0, GZIP;q=0.5", true},
      {"deflate, *", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"*;q=0", false},
      {"deflate, br", false},
      {"x-gzip", false},
      {"identity", false},
  };
  for (const Case& c : cases) {
    // Names the header in a failure, as EXPECT_EQ lets the loop go on.
    SCOPED_TRACE(c.header);
    EXPECT_EQ(AcceptsGzip(c.header), c.want);
  }
}

}  // namespace
}  // namespace morva::api
