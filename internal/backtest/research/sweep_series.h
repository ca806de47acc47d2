// The series of a sweep's replays: read once into memory, where each thread runs replays of its
// own over the whole array and none waits for another, and kept for every later part of the
// sweep. A series that must stream (the service's history, paged from the database as long as it
// has grown) and one over series::kMaxHeldPrices are read afresh for each part and shared batch
// by batch.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "internal/backtest/replay/replay.h"
#include "internal/platform/error.h"
#include "internal/series/held.h"
#include "internal/series/tick.h"

namespace morva::backtest {

class SweepSeries {
 public:
  // Opens the series: once when it is held, once for each part when it streams.
  using Opener = std::function<Result<std::unique_ptr<series::PriceSource>>()>;

  SweepSeries(Opener open, bool streams, int jobs)
      : open_(std::move(open)), streams_(streams), jobs_(jobs) {}

  // Runs `replays` over the whole series on `jobs` threads, showing the progress on `err` when it
  // is a terminal. The opener's errors and the series' are returned as they are.
  Status Feed(std::vector<Replay>& replays, std::FILE* err);

 private:
  Opener open_;
  bool streams_;
  int jobs_;
  std::optional<series::HeldSeries> held_;
};

// series::ReadHeld with the count read so far shown on `err` when it is a terminal.
Result<std::optional<series::HeldSeries>> ReadHeldShowingProgress(
    std::unique_ptr<series::PriceSource>& source, std::FILE* err);

}  // namespace morva::backtest
