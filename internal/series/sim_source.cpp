/*
 * Stamps the prices of a seeded walk at fixed intervals, producing them batch by batch and
 * carrying the position across reads.
 */
#include "internal/series/sim_source.h"

#include <cstdint>

namespace morva::series {

int64_t MaxSimPrices(int64_t stepSeconds) {
  int64_t step = 0;
  if (__builtin_mul_overflow(stepSeconds, int64_t{1'000'000'000}, &step)) return 1;
  // The division counts whole steps after the start; the added one is the start price itself, at
  // offset zero.
  return (INT64_MAX - kSimStartNanos) / step + 1;
}

SimSource::SimSource(const SimOptions& options)
    : options_(options),
      steps_(options.walk, options.seed) {}

Result<size_t> SimSource::Read(std::span<Tick> out) {
  size_t n = 0;
  const int64_t step = options_.stepSeconds * 1'000'000'000;
  while (n < out.size() && produced_ < options_.count) {
    // The first tick is the start price, before the walk has taken a step.
    double price = produced_ == 0 ? steps_.price() : steps_.Next();
    out[n++] = Tick{kSimStartNanos + produced_ * step, price};
    ++produced_;
  }
  return n;
}

}  // namespace morva::series
