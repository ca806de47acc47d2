// The search for the next price that matters. Between two trades a grid's state does not change,
// and a price check only does something when its price reaches an armed level or leaves the sane
// range; a replay of millions of prices spends most of them in such quiet stretches, so it finds
// the end of one with a scan of the prices (and of the times that end a stretch for other
// reasons) and counts the stretch at once instead of stepping through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace morva::engine {

// The prices strictly between `low` and `high` change nothing in a price check but its count
// and the last price (Engine::Quiet).
struct QuietBand {
  double low = 0;
  double high = 0;
  bool Holds(double price) const { return price > low && price < high; }
};

// The times t with (uint64)(t - from) < length: a stretch of Unix nanoseconds that may wrap, so
// that "before X", "from X on" and "within a minute of X" are all one test.
struct TimeWindow {
  int64_t from = 0;
  uint64_t length = UINT64_MAX;
  bool Holds(int64_t at) const {
    return static_cast<uint64_t>(at) - static_cast<uint64_t>(from) < length;
  }
};
TimeWindow Before(int64_t at);  // t < at
TimeWindow From(int64_t at);    // t >= at

// Room for the windows a replay needs at once; only those given are tested.
inline constexpr size_t kMaxWindows = 4;

// A series as a replay holds it: prices and times interleaved, `stride` values apart.
struct Series {
  const double* price = nullptr;
  const int64_t* at = nullptr;
  size_t stride = 1;
  size_t size = 0;
};

// The index of the first price of `s` outside `band` or at a time outside one of `windows` (at
// most kMaxWindows); s.size when there is none. It may stop earlier than that, never later.
size_t NextTrigger(const Series& s, QuietBand band, std::span<const TimeWindow> windows);
// The same, one price at a time: the reference the vector path is checked against.
size_t NextTriggerScalar(const Series& s, QuietBand band, std::span<const TimeWindow> windows);

}  // namespace morva::engine
