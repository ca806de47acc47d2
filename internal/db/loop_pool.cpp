/*
 * Gives each event-loop thread a lane of connections and routes that thread's queries to it.
 * Attach stores the lane in lanes_ under mu_ and points the thread-local `current` at it. Submit
 * and FlushQueued then follow that pointer without taking the lock, so a thread must attach before
 * it submits.
 */
#include "internal/db/loop_pool.h"

#include <algorithm>

#include "internal/db/loop_lane.h"

namespace morva::db {

namespace net = boost::asio;

namespace {

// Which lane a thread drives, and of which pool; set by Attach.
struct CurrentLane {
  const LoopPool* owner = nullptr;
  detail::LoopLane* lane = nullptr;
};
thread_local CurrentLane current;

}  // namespace

LoopPool::LoopPool(LoopPoolConfig config) : config_(std::move(config)) {
  config_.conns_per_loop = std::max(1, config_.conns_per_loop);
  extra_left_ = std::max(0, config_.extra_conns);
}

LoopPool::~LoopPool() {
  std::lock_guard lock(mu_);
  lanes_.clear();
}

void LoopPool::Attach(net::io_context& loop) {
  std::unique_ptr<detail::LoopLane> owned;
  detail::LoopLane* lane;
  {
    std::lock_guard lock(mu_);
    // With conns_per_loop 1 and extra_conns 1, the first thread gets a limit of 2, the next 1.
    int limit = config_.conns_per_loop + (extra_left_ > 0 ? 1 : 0);
    if (extra_left_ > 0) --extra_left_;
    owned = std::make_unique<detail::LoopLane>(loop, config_, limit, connected_);
    lane = owned.get();
    lanes_.emplace_back(&loop, std::move(owned));
  }
  current = CurrentLane{this, lane};
  lane->Open();
}

void LoopPool::Detach(net::io_context& loop) {
  std::unique_ptr<detail::LoopLane> lane;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(lanes_.begin(), lanes_.end(), [&](auto& p) { return p.first == &loop; });
    if (it == lanes_.end()) return;
    lane = std::move(it->second);
    lanes_.erase(it);
  }
  // Cleared before closing, so a query submitted from a completion on this thread is refused
  // instead of opening a connection on the dying lane.
  if (current.lane == lane.get()) current = CurrentLane{};
  lane->Close();
}

LoopPool::Stats LoopPool::GetStats() const {
  return Stats{.connected = connected_.load(std::memory_order_relaxed)};
}

void LoopPool::FlushQueued() {
  if (current.owner == this && current.lane != nullptr) current.lane->Flush();
}

bool LoopPool::Submit(const Context& ctx, QueryCompletion& done) {
  if (auto err = ctx.Err()) {
    done.Complete(Fail(*err));
    return false;
  }
  // A thread attached to a different pool is refused too.
  if (current.owner != this || current.lane == nullptr) {
    done.Complete(Fail(Unavailable(Error("no database connections on this thread"))));
    return false;
  }
  return current.lane->Submit(ctx, done);
}

}  // namespace morva::db
