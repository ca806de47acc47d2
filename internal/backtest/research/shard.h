// One of N deterministic parts of a sweep's combination space, so that N processes (the tasks of
// a Slurm array job, the pods of a Kubernetes Indexed Job) share a sweep without talking to each
// other: combination i (in combination order, from 0) belongs to shard i mod N.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/platform/error.h"

namespace morva::backtest {

struct Shard {
  size_t index = 0;  // K, from 0
  size_t count = 1;  // N
  bool Holds(size_t combination) const { return combination % count == index; }
};

// "K/N" with 0 <= K < N.
Result<Shard> ParseShard(std::string_view text);

}  // namespace morva::backtest
