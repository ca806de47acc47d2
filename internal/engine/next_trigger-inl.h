// The packed part of the trigger scan (next_trigger.cpp), in Highway's portable vectors: this file
// is compiled once for each instruction set Highway targets (foreach_target.h includes it again
// for each) and the best the machine has is chosen at run time. Only next_trigger.cpp includes
// it; the toggle below stands for the include guard, letting each target's pass in.
#if defined(MORVA_ENGINE_NEXT_TRIGGER_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef MORVA_ENGINE_NEXT_TRIGGER_INL_H_
#undef MORVA_ENGINE_NEXT_TRIGGER_INL_H_
#else
#define MORVA_ENGINE_NEXT_TRIGGER_INL_H_
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace morva::engine {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

// The values at p[0], p[2], p[4] ... filling one vector of `d`.
template <class D, typename T>
HWY_INLINE hn::Vec<D> evenOf(D d, const T* p) {
#if HWY_TARGET == HWY_SCALAR
  return hn::LoadU(d, p);  // one lane
#else
  return hn::ConcatEven(d, hn::LoadU(d, p + hn::Lanes(d)), hn::LoadU(d, p));
#endif
}

// Blocks of kBlock prices, as many at a time as a vector holds: every test is done for every
// price of the block and the results and-ed together, with one branch per block; only the
// windows given are tested (a replay without equity lines or re-centring has one). With prices
// and times interleaved (a replay's series, Stride 2) a load of prices takes the value after
// the last of them, so a block is tested this way only when a price follows it.
template <size_t Stride, size_t Count>
HWY_INLINE size_t blocks(const Series& s, const QuietBand& band, const Windows& w) {
  static_assert(Stride == 1 || Stride == 2);
  const hn::ScalableTag<double> d;
  const hn::RebindToUnsigned<decltype(d)> du;
  using VU = hn::Vec<decltype(du)>;
  const size_t n = hn::Lanes(d);
  const auto low = hn::Set(d, band.low), high = hn::Set(d, band.high);
  VU from[kMaxWindows], length[kMaxWindows];
  for (size_t k = 0; k < Count; ++k) {
    from[k] = hn::Set(du, w.from[k]);
    length[k] = hn::Set(du, w.length[k]);
  }
  const uint64_t* at = reinterpret_cast<const uint64_t*>(s.at);
  size_t i = 0;
  for (; Stride == 1 ? i + kBlock <= s.size : i + kBlock < s.size; i += kBlock) {
    auto all = hn::FirstN(du, n);
    for (size_t j = i; j < i + kBlock; j += n) {
      hn::Vec<decltype(d)> price;
      VU time;
      if constexpr (Stride == 1) {
        price = hn::LoadU(d, s.price + j);
        time = hn::LoadU(du, at + j);
      } else {
        // price, time, price, time ... and time, price, time, price ...: the even lanes.
        price = evenOf(d, s.price + 2 * j);
        time = evenOf(du, at + 2 * j);
      }
      auto ok = hn::RebindMask(du, hn::And(hn::Gt(price, low), hn::Lt(price, high)));
      for (size_t k = 0; k < Count; ++k) ok = hn::And(ok, hn::Lt(hn::Sub(time, from[k]), length[k]));
      all = hn::And(all, ok);
    }
    if (!hn::AllTrue(du, all)) break;
  }
  return scalarFrom(s, i, band, w);
}

template <size_t Stride>
HWY_INLINE size_t blocksOf(const Series& s, const QuietBand& band, const Windows& w) {
  static_assert(kMaxWindows == 4);
  switch (w.count) {
    case 0: return blocks<Stride, 0>(s, band, w);
    case 1: return blocks<Stride, 1>(s, band, w);
    case 2: return blocks<Stride, 2>(s, band, w);
    case 3: return blocks<Stride, 3>(s, band, w);
    default: return blocks<Stride, 4>(s, band, w);
  }
}

}  // namespace

size_t VectorScan(const Series& s, const QuietBand& band, const Windows& w) {
  if (s.stride == 2) return blocksOf<2>(s, band, w);
  if (s.stride == 1) return blocksOf<1>(s, band, w);
  return scalarFrom(s, 0, band, w);
}

}  // namespace HWY_NAMESPACE
}  // namespace morva::engine
HWY_AFTER_NAMESPACE();

#endif  // MORVA_ENGINE_NEXT_TRIGGER_INL_H_ toggle
