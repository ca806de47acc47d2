#include "internal/series/price_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "internal/series/test_support.h"

namespace morva::series {
namespace {

std::vector<Tick> readAll(PriceSource& src) {
  std::vector<Tick> all, batch(2);
  for (;;) {
    auto n = src.Read(batch);
    EXPECT_TRUE(n) << n.error().message();
    if (!n || *n == 0) return all;
    all.insert(all.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

std::vector<std::pair<int64_t, double>> pairs(const std::vector<Tick>& ticks) {
  std::vector<std::pair<int64_t, double>> out;
  for (const Tick& t : ticks) out.emplace_back(t.at, t.price);
  return out;
}

std::vector<Tick> cached(const std::string& path, std::optional<CsvColumns> c = {}) {
  auto src = OpenCached(path, std::move(c));
  EXPECT_TRUE(src) << src.error().message();
  return src ? readAll(**src) : std::vector<Tick>{};
}

// The copy gives the CSV's own prices; it is used while it matches the file and made again when
// the file's size, its time or the columns asked for change.
TEST(PriceCache, SameTicksAsTheCsvAndMadeAgainWhenTheFileChanges) {
  TempFile csv("time,open,close\n1700000000,1,2000.5\n1700000060,1,2001.25\n");
  auto plain = CsvSource::Open(csv.path());
  ASSERT_TRUE(plain);
  EXPECT_EQ(pairs(cached(csv.path())), pairs(readAll(**plain)));
  ASSERT_TRUE(std::filesystem::exists(CachePath(csv.path())));

  // A copy that is used reads back what it holds: spoil one price in it and the run sees it.
  {
    std::fstream f(CachePath(csv.path()), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-static_cast<std::streamoff>(sizeof(double)), std::ios::end);
    const double spoiled = 7;
    f.write(reinterpret_cast<const char*>(&spoiled), sizeof spoiled);
  }
  EXPECT_EQ(cached(csv.path()).back().price, 7);
  // Other columns asked for: made again from the file.
  EXPECT_EQ(cached(csv.path(), CsvColumns{"time", "open"}).back().price, 1);
  EXPECT_EQ(cached(csv.path()).back().price, 2001.25);
  // The other candle time: made again, a candle later; and back again.
  auto open = OpenCached(csv.path(), {}, CandleTime::kOpen);
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(readAll(**open).back().at, 1'700'000'120'000'000'000);
  EXPECT_EQ(cached(csv.path()).back().at, 1'700'000'060'000'000'000);

  // The file grows: made again.
  std::ofstream(csv.path(), std::ios::app) << "1700000120,1,2002\n";
  EXPECT_EQ(cached(csv.path()).size(), 3u);
  // Same size, new time: made again.
  std::ofstream(csv.path(), std::ios::trunc)
      << "time,open,close\n1700000000,1,2000.5\n1700000060,1,2001.25\n1700000120,1,2009\n";
  std::filesystem::last_write_time(
      csv.path(), std::filesystem::last_write_time(csv.path()) + std::chrono::seconds(5));
  EXPECT_EQ(cached(csv.path()).back().price, 2009);
}

// A sweep reads the mapped copy where it lies: what is left of it after a read, the same ticks
// as reading them. The text itself has nothing in memory to give.
TEST(PriceCache, TheCopyIsHeldInPlace) {
  TempFile csv("1700000000,2000\n1700000060,2001\n1700000120,2002\n");
  auto src = OpenCached(csv.path(), {});
  ASSERT_TRUE(src) << src.error().message();
  std::vector<Tick> first(1);
  ASSERT_EQ(*(*src)->Read(first), 1u);
  auto held = (*src)->Held();
  ASSERT_TRUE(held);
  EXPECT_EQ(pairs(std::vector<Tick>(held->begin(), held->end())),
            (std::vector<std::pair<int64_t, double>>{{1700000060'000'000'000, 2001},
                                                     {1700000120'000'000'000, 2002}}));
  auto plain = OpenCsv(csv.path(), {}, false);
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->Held());
}

TEST(PriceCache, TheCsvsErrorsAndNoCopyLeftForThem) {
  TempFile csv("1700000000,2000\n1700000060,abc\n");
  auto src = OpenCached(csv.path(), {});
  ASSERT_FALSE(src);
  EXPECT_NE(src.error().message().find("line 2: price is not a positive number"),
            std::string::npos)
      << src.error().message();
  EXPECT_FALSE(std::filesystem::exists(CachePath(csv.path())));
  auto missing = OpenCached(csv.path() + ".gone", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("open "), std::string::npos);
}

}  // namespace
}  // namespace morva::series
