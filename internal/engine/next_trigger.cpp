#include "internal/engine/next_trigger.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/platform/packed.h"

namespace morva::engine {
namespace {

// Blocks this long are tested whole, without a branch per price, which the compiler turns into
// packed compares; the block that holds the trigger is then searched price by price.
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

// Every test is done for every price of the block and the results and-ed together, so that the
// vectoriser sees one straight-line loop of packed compares; only the windows given are tested
// (a replay without equity lines or re-centring has one).
template <size_t Stride, size_t Count>
[[gnu::always_inline]] inline size_t blocks(const Series& s, const QuietBand& band,
                                            const Windows& w) {
  const double low = band.low, high = band.high;
  std::array<uint64_t, kMaxWindows> from = w.from, length = w.length;
  size_t i = 0;
  for (; i + kBlock <= s.size; i += kBlock) {
    const double* p = s.price + i * Stride;
    const int64_t* t = s.at + i * Stride;
    int64_t all = -1;
    for (size_t j = 0; j < kBlock; ++j) {
      const double v = p[j * Stride];
      const uint64_t at = static_cast<uint64_t>(t[j * Stride]);
      int64_t ok = -static_cast<int64_t>(v > low) & -static_cast<int64_t>(v < high);
      for (size_t k = 0; k < Count; ++k) ok &= -static_cast<int64_t>(at - from[k] < length[k]);
      all &= ok;
    }
    if (all == 0) break;
  }
  return scalarFrom(s, i, band, w);
}

using packed::Doubles;
using packed::Words;

// Prices and times interleaved (a replay's series), four of each at a time in packed compares,
// which the compiler does not make of the loop above for them. A load takes a price and the
// time after it, so a block is tested this way only when a price follows it.
template <size_t Count>
[[gnu::always_inline]] inline size_t pairedBlocks(const Series& s, const QuietBand& band,
                                                  const Windows& w) {
  const Doubles low = Doubles{} + band.low, high = Doubles{} + band.high;
  Words from[kMaxWindows], length[kMaxWindows];
  for (size_t k = 0; k < Count; ++k) {
    from[k] = Words{} + w.from[k];
    length[k] = Words{} + w.length[k];
  }
  size_t i = 0;
  for (; i + kBlock < s.size; i += kBlock) {
    Words all = ~Words{};
    for (size_t j = i; j < i + kBlock; j += 4) {
      Doubles p0, p1;
      Words t0, t1;
      std::memcpy(&p0, s.price + 2 * j, sizeof p0);  // price, time, price, time
      std::memcpy(&p1, s.price + 2 * j + 4, sizeof p1);
      std::memcpy(&t0, s.at + 2 * j, sizeof t0);  // time, price, time, price
      std::memcpy(&t1, s.at + 2 * j + 4, sizeof t1);
      const Doubles price = __builtin_shufflevector(p0, p1, 0, 2, 4, 6);
      const Words at = __builtin_shufflevector(t0, t1, 0, 2, 4, 6);
      Words ok = (Words)((price > low) & (price < high));
      for (size_t k = 0; k < Count; ++k) ok &= (Words)(at - from[k] < length[k]);
      all &= ok;
    }
    if (!packed::All(all)) break;
  }
  return scalarFrom(s, i, band, w);
}

template <size_t Stride>
[[gnu::always_inline]] inline size_t blocksOf(const Series& s, const QuietBand& band,
                                              const Windows& w) {
  static_assert(kMaxWindows == 4);
  if constexpr (Stride == 2) {
    switch (w.count) {
      case 0: return pairedBlocks<0>(s, band, w);
      case 1: return pairedBlocks<1>(s, band, w);
      case 2: return pairedBlocks<2>(s, band, w);
      case 3: return pairedBlocks<3>(s, band, w);
      default: return pairedBlocks<4>(s, band, w);
    }
  } else {
    switch (w.count) {
      case 0: return blocks<Stride, 0>(s, band, w);
      case 1: return blocks<Stride, 1>(s, band, w);
      case 2: return blocks<Stride, 2>(s, band, w);
      case 3: return blocks<Stride, 3>(s, band, w);
      default: return blocks<Stride, 4>(s, band, w);
    }
  }
}

// One copy for the vector units of recent x86 machines, one for every other machine.
__attribute__((target_clones("avx2", "default"))) size_t
vectorScan(const Series& s, const QuietBand& band, const Windows& w) {
  if (s.stride == 2) return blocksOf<2>(s, band, w);
  if (s.stride == 1) return blocksOf<1>(s, band, w);
  return scalarFrom(s, 0, band, w);
}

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
  return vectorScan(s, band, packed(windows));
}

size_t NextTriggerScalar(const Series& s, QuietBand band, std::span<const TimeWindow> windows) {
  if (windows.size() > kMaxWindows) return 0;
  return scalarFrom(s, 0, band, packed(windows));
}

}  // namespace morva::engine
