// Prices of the market simulator's seeded random walk, one per price check interval from a fixed
// start, generated as they are read.
#pragma once

#include <cstdint>

#include "internal/series/random_walk.h"
#include "internal/series/tick.h"

namespace morva::series {

// 2025-01-01T00:00:00Z: a fixed start, so a simulated run repeats exactly.
inline constexpr int64_t kSimStartNanos = 1'735'689'600'000'000'000;

struct SimOptions {
  int64_t count = 0;         // prices in the series, the start price included; MaxSimPrices at most
  uint64_t seed = 1;
  int64_t stepSeconds = 30;  // > 0
  WalkOptions walk;
};

// The most prices `stepSeconds` (> 0) apart whose times, from the fixed start, an int64 of
// nanoseconds holds (the last falls before 2262-04-12).
int64_t MaxSimPrices(int64_t stepSeconds);

class SimSource final : public PriceSource {
 public:
  explicit SimSource(const SimOptions& options);
  Result<size_t> Read(std::span<Tick> out) override;

 private:
  SimOptions options_;
  WalkSteps steps_;
  int64_t produced_ = 0;
};

}  // namespace morva::series
