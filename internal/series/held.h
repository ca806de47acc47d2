// A series held in memory whole, for the runs that read it out of order (a walk-forward's
// windows, a Monte Carlo run's resampling) or many times over (a sweep's replays on several
// threads): read into memory, or where its source holds it already (a mapped cache, read in
// place however long: its pages are the file's, not the process's own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/series/tick.h"

namespace morva::series {

// The most prices a run holds in memory (16 bytes each, 320 MB).
inline constexpr int64_t kMaxHeldPrices = 20'000'000;

struct HeldSeries {
  std::unique_ptr<PriceSource> owner;  // keeps the memory of `ticks` when they are not `copy`
  std::vector<Tick> copy;
  std::span<const Tick> ticks;
};

// The whole series of `source` (taken over when it holds the prices itself), or none when it has
// more than kMaxHeldPrices to read, read only that far then. `progress` gets the count read so
// far after each batch. Errors are the source's.
Result<std::optional<HeldSeries>> ReadHeld(std::unique_ptr<PriceSource>& source,
                                           const std::function<void(int64_t)>& progress = {});

}  // namespace morva::series
