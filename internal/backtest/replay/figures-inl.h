// The plain blocks of a quiet stretch (figures.cpp), in Highway's portable vectors: this file is
// compiled once for each instruction set Highway targets (foreach_target.h includes it again for
// each) and the best the machine has is chosen at run time. Only figures.cpp includes it; the
// toggle below stands for the include guard, letting each target's pass in.
#if defined(MORVA_BACKTEST_REPLAY_FIGURES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef MORVA_BACKTEST_REPLAY_FIGURES_INL_H_
#undef MORVA_BACKTEST_REPLAY_FIGURES_INL_H_
#else
#define MORVA_BACKTEST_REPLAY_FIGURES_INL_H_
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace morva::backtest {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// The plain blocks from `b` on (at most `blocks`), all of one kind, and their lowest value. As
// many prices at a time as a vector holds, with no branch but the one at the end of a block.
PlainRun PlainBlocks(const series::Tick* b, size_t blocks, const Plain& q) {
  static_assert(sizeof(series::Tick) == 2 * sizeof(double));
  const hn::ScalableTag<double> d;
  const hn::RebindToUnsigned<decltype(d)> du;
  const size_t n = hn::Lanes(d);
  const auto eth = hn::Set(d, q.eth), usdc = hn::Set(d, q.usdc);
  const auto gridLow = hn::Set(d, q.gridLow), gridHigh = hn::Set(d, q.gridHigh);
  const auto peak = hn::Set(d, q.peak), upTo = hn::Set(d, q.upTo);
  const auto first = hn::Set(du, q.first), due = hn::Set(du, q.due);
  const auto outside = hn::FirstN(d, q.outside ? n : 0);
  auto low = hn::Set(d, INFINITY);
  PlainRun run;
  for (; run.blocks < blocks; ++run.blocks) {
    // time, price, time, price ...
    const double* t = reinterpret_cast<const double*>(b + run.blocks * kQuietBlock);
    auto blockLow = low;
    auto ok = hn::FirstN(d, n), below = ok, at = ok;
    for (size_t j = 0; j < kQuietBlock; j += n) {
#if HWY_TARGET == HWY_SCALAR
      const auto price = hn::LoadU(d, t + 2 * j + 1);
      const auto time = hn::BitCast(du, hn::LoadU(d, t + 2 * j));
#else
      const auto x = hn::LoadU(d, t + 2 * j), y = hn::LoadU(d, t + 2 * j + n);
      const auto price = hn::ConcatOdd(d, y, x);
      const auto time = hn::BitCast(du, hn::ConcatEven(d, y, x));
#endif
      const auto value = hn::Add(hn::Mul(eth, price), usdc);
      blockLow = hn::IfThenElse(hn::Lt(value, blockLow), value, blockLow);
      const auto out = hn::Or(hn::Lt(price, gridLow), hn::Gt(price, gridHigh));
      ok = hn::And(ok, hn::AndNot(hn::Xor(out, outside), hn::Le(value, upTo)));
      ok = hn::And(ok, hn::RebindMask(d, hn::Lt(hn::Sub(time, first), due)));
      below = hn::And(below, hn::Lt(value, peak));
      at = hn::And(at, hn::Eq(value, peak));
    }
    if (!hn::AllTrue(d, ok)) break;
    const bool flat = hn::AllTrue(d, at);
    if (!hn::AllTrue(d, below) && !flat) break;
    if (run.blocks == 0) {
      run.flat = flat;
    } else if (flat != run.flat) {
      break;
    }
    low = blockLow;
  }
  HWY_ALIGN double lanes[hn::MaxLanes(d)];
  hn::Store(low, d, lanes);
  run.low = lanes[0];
  for (size_t k = 1; k < n; ++k) run.low = std::min(run.low, lanes[k]);
  return run;
}

}  // namespace HWY_NAMESPACE
}  // namespace morva::backtest
HWY_AFTER_NAMESPACE();

#endif  // MORVA_BACKTEST_REPLAY_FIGURES_INL_H_ toggle
