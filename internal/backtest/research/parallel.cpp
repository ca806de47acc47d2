/*
 * Workers claim task indices from one shared counter, so a slow task holds up only its own thread.
 * The threads live for a single call.
 */
#include "internal/backtest/research/parallel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace morva::backtest {

Status ParallelFor(size_t count, int jobs, const std::function<Status(size_t)>& task) {
  // Zero or negative jobs count as one, and there are never more threads than tasks.
  const size_t threads = std::clamp<size_t>(static_cast<size_t>(std::max(jobs, 1)), 1,
                                            std::max<size_t>(count, 1));
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::optional<std::pair<size_t, Error>> failure;  // guarded by mu
  auto work = [&] {
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return;
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      Status st = task(i);
      if (!st) {
        std::lock_guard lock(mu);
        // Indices are claimed in ascending order and a claimed task always runs. If task 7 fails
        // while task 3 is still running, a later failure of 3 replaces it.
        if (!failure || i < failure->first) failure.emplace(i, st.error());
        stop = true;
      }
    }
  };
  if (threads == 1) {
    work();
  } else {
    std::vector<std::jthread> pool;
    // Leaving this block joins the threads, which is why failure can be read below without the
    // lock.
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(work);
  }  // joined
  if (failure) return Fail(failure->second);
  return Ok();
}

}  // namespace morva::backtest
