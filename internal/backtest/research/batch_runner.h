// One read of a price series fed to many replays: the series is read once, in batches, and every
// batch goes to every replay, on the calling thread alone or on worker threads that share the
// batches in a ring of slots, so a sweep of many combinations costs one read of the file or the
// database.
//
// Not thread-safe itself: one Run at a time. The replays are the runner's until Run returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/backtest/replay/replay.h"
#include "internal/series/tick.h"

namespace morva::backtest {

class BatchRunner {
 public:
  // `jobs` threads (1: the calling thread alone), at most one per replay.
  BatchRunner(series::PriceSource& source, std::vector<Replay>& replays, int jobs);
  BatchRunner(const BatchRunner&) = delete;
  BatchRunner& operator=(const BatchRunner&) = delete;
  ~BatchRunner();

  // Feeds the whole series to every replay and calls `progress` with the prices read so far after
  // each batch. The first error of the source or of a replay stops the run; the replays are back
  // in their vector, in their order, whatever happened.
  Status Run(const std::function<void(int64_t)>& progress = {});

 private:
  struct Lane;

  Status runSerial(const std::function<void(int64_t)>& progress);
  Status runParallel(const std::function<void(int64_t)>& progress);
  void work();
  Lane* claimable();  // requires mu_
  bool allDone();     // requires mu_
  int64_t slowest();  // requires mu_

  series::PriceSource& source_;
  std::vector<Replay>& replays_;
  int jobs_;
  std::vector<series::Tick> first_;  // the first batch, read before the threads are chosen
  size_t firstCount_ = 0;

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<std::vector<series::Tick>> slots_;
  std::vector<size_t> filled_;  // guarded by mu_ (each slot's count of ticks)
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t published_ = 0;         // guarded by mu_: batches b < published_ are in their slots
  bool finished_ = false;         // guarded by mu_: no batch will follow
  std::optional<Error> failure_;  // guarded by mu_: the first replay error; everyone stops
};

}  // namespace morva::backtest
