#include "internal/backtest/research/batch_runner.h"

#include <algorithm>
#include <thread>

namespace morva::backtest {
namespace {

constexpr size_t kBatch = 1 << 14;
constexpr int64_t kSlots = 16;

}  // namespace

// A replay with its place in the series: a cache line of its own, since lanes are written by
// different cores.
struct alignas(64) BatchRunner::Lane {
  explicit Lane(Replay&& r) : replay(std::move(r)) {}
  Replay replay;
  int64_t next = 0;   // guarded by mu_: the first batch this replay has not seen
  bool busy = false;  // guarded by mu_: a worker has it
};

BatchRunner::BatchRunner(series::PriceSource& source, std::vector<Replay>& replays, int jobs)
    : source_(source),
      replays_(replays),
      jobs_(std::clamp<int>(jobs, 1, static_cast<int>(std::max<size_t>(replays.size(), 1)))) {}

BatchRunner::~BatchRunner() = default;

Status BatchRunner::Run(const std::function<void(int64_t)>& progress) {
  first_.assign(kBatch, series::Tick{});
  MORVA_TRY(firstCount_, source_.Read(first_));
  return jobs_ == 1 ? runSerial(progress) : runParallel(progress);
}

Status BatchRunner::runSerial(const std::function<void(int64_t)>& progress) {
  int64_t read = 0;
  for (size_t n = firstCount_; n > 0;) {
    std::span<const series::Tick> batch(first_.data(), n);
    for (Replay& r : replays_) MORVA_RETURN_IF_ERROR(r.Feed(batch));
    read += static_cast<int64_t>(n);
    if (progress) progress(read);
    MORVA_TRY(n, source_.Read(first_));
  }
  return Ok();
}

// Batches go round a ring of slots: the calling thread fills the next free slot while the
// workers replay the ones before it. A worker takes any replay that is free and behind, and
// brings it up to the last batch read, so replays of unequal cost spread over the workers and a
// worker that the system holds back for a moment holds back only the replay it has (a barrier
// per batch would make every worker wait for the slowest one every time). A slot is filled again
// once every replay is past the batch it held.
Status BatchRunner::runParallel(const std::function<void(int64_t)>& progress) {
  // Moved, not copied: a sweep of many combinations holds each replay once.
  for (Replay& r : replays_) lanes_.push_back(std::make_unique<Lane>(std::move(r)));
  slots_.assign(kSlots, std::vector<series::Tick>(kBatch));
  filled_.assign(kSlots, 0);
  std::swap(slots_[0], first_);
  filled_[0] = firstCount_;

  std::vector<std::jthread> workers;
  for (int w = 0; w < jobs_; ++w) workers.emplace_back([this] { work(); });

  Status result = Ok();
  int64_t read = 0;
  for (int64_t b = 0, n = static_cast<int64_t>(firstCount_); n > 0;) {
    {
      std::lock_guard lock(mu_);
      published_ = b + 1;
    }
    cv_.notify_all();
    read += n;
    if (progress) progress(read);
    ++b;
    size_t slot = static_cast<size_t>(b % kSlots);
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return failure_ || slowest() > b - kSlots; });
      if (failure_) break;
    }
    auto next = source_.Read(slots_[slot]);
    if (!next) {
      result = Fail(next.error());
      std::lock_guard lock(mu_);
      if (!failure_) failure_ = next.error();
      break;
    }
    n = static_cast<int64_t>(*next);
    std::lock_guard lock(mu_);
    filled_[slot] = *next;
  }
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
  workers.clear();  // joined
  if (result && failure_) result = Fail(*failure_);
  for (size_t i = 0; i < replays_.size(); ++i) replays_[i] = std::move(lanes_[i]->replay);
  lanes_.clear();
  return result;
}

void BatchRunner::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    Lane* lane = nullptr;
    cv_.wait(lock, [&] {
      return failure_ || (lane = claimable()) != nullptr || (finished_ && allDone());
    });
    if (failure_ || lane == nullptr) return;
    lane->busy = true;
    const int64_t from = lane->next, upto = published_;
    std::vector<std::pair<const series::Tick*, size_t>> batches;
    for (int64_t b = from; b < upto; ++b) {
      size_t slot = static_cast<size_t>(b % kSlots);
      batches.emplace_back(slots_[slot].data(), filled_[slot]);
    }
    lock.unlock();
    Status st = Ok();
    for (const auto& [data, count] : batches) {
      st = lane->replay.Feed(std::span<const series::Tick>(data, count));
      if (!st) break;
    }
    lock.lock();
    lane->busy = false;
    lane->next = upto;
    if (!st && !failure_) failure_ = st.error();
    cv_.notify_all();
  }
}

BatchRunner::Lane* BatchRunner::claimable() {
  for (auto& lane : lanes_) {
    if (!lane->busy && lane->next < published_) return lane.get();
  }
  return nullptr;
}

bool BatchRunner::allDone() {
  return std::all_of(lanes_.begin(), lanes_.end(),
                     [&](const auto& l) { return !l->busy && l->next == published_; });
}

int64_t BatchRunner::slowest() {
  int64_t low = published_;
  for (const auto& l : lanes_) low = std::min(low, l->next);
  return low;
}

}  // namespace morva::backtest
