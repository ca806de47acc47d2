// Many replays over one series held in memory: each thread takes the next few replays that no
// one has taken yet and runs them over the whole series, so a thread never waits for another
// (a shared read would hold every thread to the pace of the slowest replay).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "internal/backtest/replay/replay.h"
#include "internal/series/tick.h"

namespace morva::backtest {

// How many replays a thread takes at once: they go through the series together a chunk at a
// time, so each chunk is read from memory once for all of them while it sits in the core's
// cache; few enough that the threads still share the work evenly at the end.
size_t ReplayGroupSize(size_t replays, int jobs);

// Feeds all of `ticks` to every replay on up to `jobs` threads (1: the calling thread alone) and
// calls `progress` with the replays finished so far (from the thread that finished them, one call
// at a time). After the first error no new group starts; the error of the lowest-numbered replay
// that failed is returned. The results do not depend on `jobs`.
Status RunInMemory(std::span<const series::Tick> ticks, std::vector<Replay>& replays, int jobs,
                   const std::function<void(size_t)>& progress = {});

}  // namespace morva::backtest
