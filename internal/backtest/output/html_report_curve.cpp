/*
 * Thins a curve in one pass, keeping up to five points per stretch. Add fills the last stretch;
 * once 2 * maxStretches_ are full it joins them in pairs and doubles width_, so every stretch
 * before the last holds exactly width_ samples. Points only reads what was kept.
 */
#include "internal/backtest/output/html_report_curve.h"

#include <algorithm>

namespace morva::backtest {

// 6000 points give 600 stretches, growing to 1200 before a merge: 1200 * 5 = 6000.
CurveThinner::CurveThinner(size_t maxPoints)
    // Five points a stretch, and up to twice the stretches before neighbours merge.
    : maxStretches_(std::max<size_t>(1, maxPoints / 10)) {}

void CurveThinner::Add(const EquityPoint& p) {
  peak_ = std::max(peak_, p.value);
  // The peak already includes this sample, so a new high has drawdown 0; at peak 1200 a value of
  // 900 gives -25. While no value has been positive the peak is 0 and must not be divided by.
  const Point point{p, peak_ > 0 ? (p.value - peak_) / peak_ * 100 : 0};
  const size_t at = seen_++;
  if (stretches_.empty() || stretches_.back().count == width_) {
    if (stretches_.size() == 2 * maxStretches_) {
      // Every pair of neighbours becomes one stretch twice as long.
      for (size_t i = 0; i < maxStretches_; ++i) {
        // Works in place: 2 * i is never below i, so no stretch is overwritten before it is read.
        stretches_[i] = stretches_[2 * i];
        merge(stretches_[i], stretches_[2 * i + 1]);
      }
      stretches_.resize(maxStretches_);
      width_ *= 2;
    }
    if (stretches_.empty() || stretches_.back().count == width_) {
      stretches_.push_back(Stretch{1, point, point, point, point, point, at, at, at, at, at});
      return;
    }
  }
  Stretch& s = stretches_.back();
  ++s.count;
  s.last = point;
  s.lastAt = at;
  // Strict comparisons keep the earliest of equal samples, here and in merge.
  if (p.price < s.low.sample.price) {
    s.low = point;
    s.lowAt = at;
  }
  if (p.price > s.high.sample.price) {
    s.high = point;
    s.highAt = at;
  }
  if (point.drawdownPercent < s.deepest.drawdownPercent) {
    s.deepest = point;
    s.deepestAt = at;
  }
}

// `next` must directly follow `into` in time: `first` stays and `last` is replaced.
void CurveThinner::merge(Stretch& into, const Stretch& next) {
  into.count += next.count;
  into.last = next.last;
  into.lastAt = next.lastAt;
  if (next.low.sample.price < into.low.sample.price) {
    into.low = next.low;
    into.lowAt = next.lowAt;
  }
  if (next.high.sample.price > into.high.sample.price) {
    into.high = next.high;
    into.highAt = next.highAt;
  }
  if (next.deepest.drawdownPercent < into.deepest.drawdownPercent) {
    into.deepest = next.deepest;
    into.deepestAt = next.deepestAt;
  }
}

std::vector<CurveThinner::Point> CurveThinner::Points() const {
  std::vector<Point> out;
  for (const Stretch& s : stretches_) {
    // One sample can fill several roles: positions 0, 3, 2, 3, 3 sort to 0, 2, 3, 3, 3 and give
    // three points.
    std::pair<size_t, const Point*> kept[] = {{s.firstAt, &s.first},   {s.lowAt, &s.low},
                                              {s.highAt, &s.high},     {s.deepestAt, &s.deepest},
                                              {s.lastAt, &s.last}};
    std::sort(std::begin(kept), std::end(kept),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < std::size(kept); ++i) {
      if (i == 0 || kept[i].first != kept[i - 1].first) out.push_back(*kept[i].second);
    }
  }
  return out;
}

}  // namespace morva::backtest
