// Independent tasks spread over threads: each task writes its own result slot, so the outcome
// does not depend on the number of threads or on which thread ran what.
#pragma once

#include <cstddef>
#include <functional>

#include "internal/platform/error.h"

namespace morva::backtest {

// Runs task(0) .. task(count - 1) on up to `jobs` threads (1: the calling thread alone), each
// task once. After the first failure no new task starts; the failure of the lowest-numbered task
// that failed is returned.
Status ParallelFor(size_t count, int jobs, const std::function<Status(size_t)>& task);

}  // namespace morva::backtest
