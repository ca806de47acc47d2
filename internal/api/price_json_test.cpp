#include "internal/api/price_json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/platform/json.h"

namespace morva::api {
namespace {

models::PricePoint At(int64_t unix_nanos, double price) {
  models::PricePoint p;
  p.Timestamp = Time::FromUnixNanos(unix_nanos);
  p.Price = price;
  return p;
}

// The text the charts have always read: what json::Encode makes of the same record.
std::string Encoded(const models::PricePoint& p) {
  json::Value v = json::Value::object();
  v["t"] = p.Timestamp.UnixMillis();
  v["p"] = p.Price;
  return json::Encode(v);
}

TEST(PriceJsonTest, RecordsReadAsTheirJsonValueForm) {
  const models::PricePoint cases[] = {
      At(1'734'710'400'123'456'789, 2512.3456789),  // sub-millisecond part dropped
      At(0, 100),                                    // whole numbers without ".0"
      At(-1'000'000, 0.1),                           // before the epoch
      At(1'734'710'400'000'000'000, 1e-7),
      At(1'734'710'400'000'000'000, 1e21),
      At(1'734'710'400'000'000'000, 826.4462809917355),
      At(1'734'710'400'000'000'000, NAN),  // written as null, as Encode does
  };
  std::vector<models::PricePoint> all;
  std::string list = "[";
  for (const auto& p : cases) {
    EXPECT_EQ(PriceJSON(p), Encoded(p));
    list += (all.empty() ? "" : ",") + Encoded(p);
    all.push_back(p);
  }
  EXPECT_EQ(PriceListJSON(all), list + "]");
  EXPECT_EQ(PriceListJSON({}), "[]");
}

}  // namespace
}  // namespace morva::api
