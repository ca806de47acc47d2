// The loop connections of one attached thread: a query goes to the least busy of them, and
// another is opened once every one is busy, up to the thread's share. Belongs to its thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <vector>

#include "internal/db/loop_conn.h"
#include "internal/db/loop_pool.h"

namespace morva::db::detail {

class LoopLane {
 public:
  // `max_conns` is the thread's share; `connected` counts the pool's ready connections.
  LoopLane(net::io_context& loop, const LoopPoolConfig& config, int max_conns,
           std::atomic<int>& connected)
      : loop_(loop), config_(config), max_conns_(max_conns), connected_(connected) {}
  ~LoopLane() { Close(); }
  LoopLane(const LoopLane&) = delete;
  LoopLane& operator=(const LoopLane&) = delete;

  // Opens one more connection (in the background).
  std::shared_ptr<LoopConn> Open();
  bool Submit(const Context& ctx, QueryCompletion& done);
  // Sends the batches waiting for the loop to run dry (flush_when_idle).
  void Flush();
  // Closes every connection; their queries fail with "conn closed".
  void Close();

 private:
  net::io_context& loop_;
  const LoopPoolConfig& config_;
  const int max_conns_;
  std::atomic<int>& connected_;
  std::vector<std::shared_ptr<LoopConn>> conns_;
  FlushQueue flushes_;
};

}  // namespace morva::db::detail
