// The stored grid's decoder on arbitrary row text, and what the bot does with whatever it
// accepts. A grid that decodes must survive being written back (the next save) and read again
// unchanged, and the questions the trading loop asks of it must stay inside it. A grid that also
// passes the trading checks is restored into the trading core and traded on at every level's
// price: each decided fill must apply, the grid must still pass the checks afterwards, no balance
// may go negative, and the trades must read back from their stored form. One that fails the
// checks must be refused by the core as well.
#include "fuzz/check.h"
#include "internal/engine/engine.h"
#include "internal/strategy/grid.h"

using namespace morva;
using namespace morva::strategy;

namespace {

void Trade(const Grid& grid) {
  const Time start = Time::FromUnixNanos(1'700'000'000'000'000'000);
  engine::State state;
  state.Grid = grid;
  state.Holdings = engine::Wallet::Fresh(10, 100'000, start);
  engine::Engine core(engine::Settings{}, engine::State{});
  Status restored = core.Restore(state);
  MORVA_FUZZ_CHECK(restored.has_value() == ValidateGrid(grid).has_value(),
                   "the core refuses exactly the grids that fail the checks");
  if (!restored) return;

  engine::SeededRandom random(1);
  int64_t step = 0;
  for (int round = 0; round < 2; ++round) {
    for (const GridLevel& level : grid) {
      for (double price : {level.Price * 0.999, level.Price * 1.001}) {
        Time at = Time::FromUnixNanos(start.UnixNanos() + ++step * 1'000'000'000);
        engine::Stepped d = core.Step(engine::Observation{at, price}, random);
        if (!d.fill()) continue;
        auto change = core.Preview(d);
        Status applied = change ? core.Commit(*change) : Fail(change.error());
        MORVA_FUZZ_CHECK(applied.has_value(), "a fill decided on the state applies to it");
        MORVA_FUZZ_CHECK(core.state().Grid.size() == grid.size(), "trading keeps the levels");
        MORVA_FUZZ_CHECK(ValidateGrid(core.state().Grid).has_value(),
                         "a traded grid still passes the checks");
        const engine::Wallet& w = *core.state().Holdings;
        MORVA_FUZZ_CHECK(w.ETHBalance >= 0 && w.USDCBalance >= 0, "no balance goes negative");
      }
    }
  }
  // The trades as the grid state stores them read back unchanged.
  const auto& trades = core.state().Holdings->Trades;
  engine::PaperTradeList stored = engine::ReadPaperTrades(engine::EncodePaperTrades(trades));
  MORVA_FUZZ_CHECK(!stored.problem && stored.trades == trades, "the stored trades read back");
}

}  // namespace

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
  Trade(*grid);
  return 0;
}
