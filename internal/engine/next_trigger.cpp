#include "internal/engine/next_trigger.h"

#include <algorithm>
#include <array>

namespace morva::engine {
namespace {

// Blocks this long are tested whole, in packed compares without a branch per price; the block
// that holds the trigger is then searched price by price.
constexpr size_t kBlock = 16;

struct Windows {
  std::array<uint64_t, kMaxWindows> from{};
  std::array<uint64_t, kMaxWindows> length{};
  size_t count = 0;
};

Windows packed(std::span<const TimeWindow> windows) {
  Windows w;
  w.count = std::min(windows.size(), kMaxWindows);
  for (size_t k = 0; k < w.count; ++k) {
    w.from[k] = static_cast<uint64_t>(windows[k].from);
    w.length[k] = windows[k].length;
  }
  return w;
}

[[gnu::always_inline]] inline bool outside(double p, int64_t at, const QuietBand& band,
                                           const Windows& w) {
  bool out = !(p > band.low) | !(p < band.high);
  for (size_t k = 0; k < w.count; ++k) {
    out |= static_cast<uint64_t>(at) - w.from[k] >= w.length[k];
  }
  return out;
}

[[gnu::always_inline]] inline size_t scalarFrom(const Series& s, size_t i, const QuietBand& band,
                                                const Windows& w) {
  for (; i < s.size; ++i) {
    if (outside(s.price[i * s.stride], s.at[i * s.stride], band, w)) return i;
  }
  return s.size;
}

}  // namespace
}  // namespace morva::engine

// The packed scan, compiled for each instruction set Highway targets and chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "internal/engine/next_trigger-inl.h"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "internal/engine/next_trigger-inl.h"

namespace morva::engine {
namespace {

HWY_EXPORT(VectorScan);

}  // namespace

TimeWindow Before(int64_t at) {
  return TimeWindow{INT64_MIN, static_cast<uint64_t>(at) - static_cast<uint64_t>(INT64_MIN)};
}

TimeWindow From(int64_t at) {
  // Every time from `at` to the largest; the largest itself is left out when `at` is the
  // smallest (the length would be 2^64), which only ends the stretch early.
  uint64_t length = static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(at) + 1;
  return TimeWindow{at, length == 0 ? UINT64_MAX : length};
}

size_t NextTrigger(const Series& s, QuietBand band, std::span<const TimeWindow> windows) {
  if (windows.size() > kMaxWindows) return 0;  // never past a window it cannot test
  return HWY_DYNAMIC_DISPATCH(VectorScan)(s, band, packed(windows));
}

size_t NextTriggerScalar(const Series& s, QuietBand band, std::span<const TimeWindow> windows) {
  if (windows.size() > kMaxWindows) return 0;
  return scalarFrom(s, 0, band, packed(windows));
}

}  // namespace morva::engine
