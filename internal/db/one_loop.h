// Event-loop reads awaited from a plain thread, for tests of the stores' reads: one io_context
// with a LoopPool lane, attached to the thread that creates it and run only while Wait waits.
//
//   db::OneLoop loop(pool->config().conninfo);
//   auto stores = repository::NewStores(pool, loop.loops());
//   auto latest = loop.Wait(stores.prices->GetLatestAsync(ctx));
//
// Thread safety: create, Wait and destroy on one thread; one OneLoop per thread at a time.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <coroutine>
#include <memory>
#include <string>

#include "internal/db/loop_pool.h"

namespace morva::db {

class OneLoop {
 public:
  explicit OneLoop(std::string conninfo)
      : loops_(std::make_shared<LoopPool>(LoopPoolConfig{.conninfo = std::move(conninfo)})) {
    loops_->Attach(loop_);
  }
  ~OneLoop() { loops_->Detach(loop_); }
  OneLoop(const OneLoop&) = delete;
  OneLoop& operator=(const OneLoop&) = delete;

  // The connections to build stores over; their reads are awaited with Wait on this thread.
  const std::shared_ptr<LoopPool>& loops() const { return loops_; }

  // Runs the loop until `read` has its outcome. Every read ends: with its answer, the end of its
  // Context, or the failure of its connection (a connect is bounded too).
  template <class T>
  Result<T> Wait(Read<T> read) {
    // A read that failed at once has its outcome already; the no-op handle is what a completion
    // resumes, since nothing here is suspended.
    if (!read.await_ready() && read.await_suspend(std::noop_coroutine())) {
      while (!read.await_ready()) {
        if (loop_.stopped()) loop_.restart();
        loop_.run_one_for(std::chrono::milliseconds(100));
      }
    }
    return read.await_resume();
  }

 private:
  boost::asio::io_context loop_;
  std::shared_ptr<LoopPool> loops_;
};

}  // namespace morva::db
