#include "internal/series/held.h"

#include <cstddef>

namespace morva::series {

Result<std::optional<HeldSeries>> ReadHeld(std::unique_ptr<PriceSource>& source,
                                           const std::function<void(int64_t)>& progress) {
  HeldSeries held;
  if (auto inPlace = source->Held()) {
    held.ticks = *inPlace;
    held.owner = std::move(source);
    return held;
  }
  std::vector<Tick>& ticks = held.copy;
  // Room for the most it holds, taken at once: only the pages written to are the process's, and
  // no doubling of the array ever holds two copies of it.
  ticks.reserve(static_cast<size_t>(kMaxHeldPrices));
  std::vector<Tick> batch(1 << 14);
  for (;;) {
    MORVA_TRY(size_t n, source->Read(batch));
    if (n == 0) break;
    if (ticks.size() + n > static_cast<size_t>(kMaxHeldPrices)) return std::nullopt;
    ticks.insert(ticks.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
    if (progress) progress(static_cast<int64_t>(ticks.size()));
  }
  held.ticks = ticks;
  return held;
}

}  // namespace morva::series
