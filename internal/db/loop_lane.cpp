#include "internal/db/loop_lane.h"

#include <cstddef>

namespace morva::db::detail {

std::shared_ptr<LoopConn> LoopLane::Open() {
  auto conn = std::make_shared<LoopConn>(
      loop_, config_, config_.flush_when_idle ? &flushes_ : nullptr, connected_,
      [this](const Context& ctx, QueryCompletion& done) { Submit(ctx, done); });
  conns_.push_back(conn);
  conn->Connect();
  return conn;
}

bool LoopLane::Submit(const Context& ctx, QueryCompletion& done) {
  auto now = Clock::now();
  LoopConn* best = nullptr;
  for (size_t i = 0; i < conns_.size();) {
    LoopConn& c = *conns_[i];
    // Failed connections have already answered their queries; old ones retire once idle.
    if (!c.Usable() || (c.Expired(now) && c.Load() == 0)) {
      // Closing also disarms its socket wait, which holds the connection.
      c.Close(kConnClosed);
      conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (!c.Expired(now) && (best == nullptr || c.Load() < best->Load())) best = &c;
    ++i;
  }
  // Another connection once every one is busy, up to the share; the query itself does not
  // wait for it unless there is nothing else.
  if (best == nullptr || (best->Load() > 0 && static_cast<int>(conns_.size()) < max_conns_)) {
    LoopConn* fresh = Open().get();
    if (best == nullptr) best = fresh;
  }
  return best->Submit(ctx, done);
}

void LoopLane::Flush() {
  // A flush may queue another (a query sent anew), which waits for the next idle moment.
  FlushQueue due;
  due.swap(flushes_);
  for (auto& c : due) c->Flush();
}

void LoopLane::Close() {
  auto closing = std::move(conns_);
  conns_.clear();
  flushes_.clear();
  for (auto& c : closing) c->Close(kConnClosed);
}

}  // namespace morva::db::detail
