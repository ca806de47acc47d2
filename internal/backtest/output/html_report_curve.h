// The value curve of a report, thinned while it is recorded: a page needs a few thousand points,
// and a run of years holds millions of equity samples. The samples fall into stretches of equal
// count; each stretch keeps its first and last point and those of its lowest and highest price
// and its deepest drawdown, so no spike, trough or trade's price disappears from the picture.
// When there are too many stretches, neighbours merge and stretches double in length, so the
// memory stays bounded whatever the run's length.
//
// Not thread-safe; one per replay.
#pragma once

#include <cstddef>
#include <vector>

#include "internal/backtest/replay/replay.h"

namespace morva::backtest {

class CurveThinner {
 public:
  // At most about `maxPoints` points come out (5 per stretch).
  explicit CurveThinner(size_t maxPoints);

  // Samples in time order.
  void Add(const EquityPoint& p);

  // A kept sample, with how far its value stood below the running peak of every sample before
  // it, in percent (zero or negative).
  struct Point {
    EquityPoint sample;
    double drawdownPercent = 0;
  };
  // The kept points in time order.
  std::vector<Point> Points() const;

 private:
  struct Stretch {
    size_t count = 0;
    // Positions into the stretch's samples as numbered from the first sample of the run.
    Point first, last, low, high, deepest;
    size_t firstAt = 0, lastAt = 0, lowAt = 0, highAt = 0, deepestAt = 0;
  };
  static void merge(Stretch& into, const Stretch& next);

  size_t maxStretches_;
  size_t width_ = 1;  // samples per stretch
  size_t seen_ = 0;
  double peak_ = 0;
  std::vector<Stretch> stretches_;  // the last one may be open (count < width_)
};

}  // namespace morva::backtest
