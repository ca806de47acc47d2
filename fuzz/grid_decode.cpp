// The stored grid's decoder on arbitrary row text, and what the bot asks of whatever it accepts.
// A grid that decodes must survive being written back (the next save) and read again unchanged,
// and the questions the trading loop asks of it must stay inside it.
#include "fuzz/check.h"
#include "internal/strategy/grid.h"

using namespace morva::strategy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto grid = DecodeGrid(morva::fuzz::Text(data, size));
  if (!grid) {
    MORVA_FUZZ_CHECK(!grid.error().message().empty(), "a rejected grid says why");
    return 0;
  }
  auto back = DecodeGrid(EncodeGrid(*grid));
  MORVA_FUZZ_CHECK(back.has_value(), "an encoded grid decodes");
  MORVA_FUZZ_CHECK(*back == *grid, "a grid reads back as it was written");

  const double probes[] = {0, 1, 2000, 1e12};
  for (double price : probes) {
    if (const GridLevel* hit = FindTriggeredLevel(price, *grid)) {
      MORVA_FUZZ_CHECK(hit >= grid->data() && hit < grid->data() + grid->size(),
                       "a triggered level lies in the grid");
      if (auto opposite = GetOppositeLevelIndex(*hit, grid->size())) {
        MORVA_FUZZ_CHECK(*opposite >= 0 && static_cast<size_t>(*opposite) < grid->size(),
                         "the opposite level lies in the grid");
      }
    }
    (void)IsPriceOutsideGrid(price, *grid);
  }
  GridStats stats = GetGridStats(*grid);
  MORVA_FUZZ_CHECK(stats.Levels == static_cast<int>(grid->size()), "stats count every level");
  (void)AreAllSideFilled(*grid, "buy");
  (void)FormatGridDisplay(*grid, 2000, 100);
  return 0;
}
