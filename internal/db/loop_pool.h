// Database connections for event-loop threads. Each thread that serves requests attaches itself
// and gets connections of its own: libpq connections in non-blocking pipeline mode whose sockets
// its Asio event loop watches. A query issued on that thread is queued on the least busy of them
// and sent with the other queries of the same loop round in one batch (or of everything the loop
// had ready, see flush_when_idle), so many requests share one round trip and nothing blocks or
// hops to another thread. Results come back on the same thread.
//
// A query is abandoned when its Context ends: the caller hears of it at once. A statement already
// sent runs on and its answer is dropped; one the server is still running after a short grace
// has its connection given up (the server stops it when it sees the close), and the queries
// behind it move to another connection. No cancel request is sent: it could land on the next
// statement. A failed query never fails the others of its batch. Connections that fail are
// dropped and replaced on the next demand, so a restarted server is reached again without
// waiting.
//
// Thread safety: Attach, Submit and the reads run on the attached thread only; Detach on that
// thread, or on any thread once the loop has stopped. Contexts may end on any thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/row.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace morva::db {
namespace detail {
class LoopLane;
}  // namespace detail

struct LoopPoolConfig {
  // libpq connection string, pool settings removed (PoolConfig::conninfo).
  std::string conninfo;
  // Connections per attached thread, opened as the load asks for them; the first
  // `extra_conns` threads to attach may open one more, so that a share that does not divide
  // evenly among the threads is used whole.
  int conns_per_loop = 1;
  int extra_conns = 0;
  std::chrono::seconds max_conn_lifetime{300};
  // Bounds each connection attempt; 0 means the 10-second default.
  std::chrono::seconds connect_timeout{0};
  // When set, the loops' owner calls FlushQueued each time a loop has run everything that was
  // ready, and the queries queued until then go out as one batch. Otherwise each connection
  // sends its batch from a handler posted behind the current ones.
  bool flush_when_idle = false;
};

// Where a query's outcome goes: called once, on the attached thread, with the rows or the error
// (a failed statement comes back as its ResultError, an ended Context as the context's error).
class QueryCompletion {
 public:
  virtual void Complete(Result<Rows> rows) = 0;
  // The statement and its parameters; read again when the query has to be sent anew.
  virtual std::string_view Sql() const = 0;
  virtual const Params& Parameters() const = 0;

 protected:
  ~QueryCompletion() = default;
};

class LoopPool {
 public:
  explicit LoopPool(LoopPoolConfig config);
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // Gives the calling thread, which runs `loop`, its own connections (the first one is opened
  // at once, in the background).
  void Attach(boost::asio::io_context& loop);
  // Closes the connections of `loop`; queries still waiting fail with "conn closed".
  void Detach(boost::asio::io_context& loop);

  // Queues a query on the calling thread's connections. True when `done` will be called later;
  // false when the query failed at once and `done` has already been called (no attached
  // connections on this thread, an ended Context, a parameter libpq cannot send).
  bool Submit(const Context& ctx, QueryCompletion& done);
  // With flush_when_idle: sends what the calling thread's connections have queued.
  void FlushQueued();

  struct Stats {
    int connected = 0;  // connections past their handshake and not closed, on every thread
  };
  // May be called on any thread.
  Stats GetStats() const;

  const LoopPoolConfig& config() const { return config_; }

 private:
  LoopPoolConfig config_;
  std::atomic<int> connected_{0};  // changed by the connections as they open and close
  std::mutex mu_;  // guards lanes_ and extra_left_; each lane itself belongs to its thread
  std::vector<std::pair<boost::asio::io_context*, std::unique_ptr<detail::LoopLane>>> lanes_;
  int extra_left_ = 0;
};

// One read as an awaitable: `auto rows = co_await Read<T>(...)` gives Result<T>, where the rows
// are turned into T by `decode` on the attached thread. A Read that failed before it was sent
// (Read::Failed) gives its error without waiting.
template <class T>
class Read final : public QueryCompletion {
 public:
  using Decoder = Result<T> (*)(Result<Rows>);

  Read(LoopPool* pool, Context ctx, std::string_view sql, Params params, Decoder decode)
      : pool_(pool), ctx_(std::move(ctx)), sql_(sql), params_(std::move(params)),
        decode_(decode) {}
  static Read Failed(Error err) {
    Read r(nullptr, Context::Background(), {}, {}, nullptr);
    r.result_.emplace(Fail(std::move(err)));
    return r;
  }
  Read(Read&&) = default;
  Read(const Read&) = delete;
  Read& operator=(const Read&) = delete;
  Read& operator=(Read&&) = delete;

  bool await_ready() const noexcept { return result_.has_value(); }
  bool await_suspend(std::coroutine_handle<> waiting) {
    if (pool_ == nullptr) {
      result_.emplace(Fail("no database loop"));
      return false;
    }
    waiting_ = waiting;
    suspended_ = pool_->Submit(ctx_, *this);
    return suspended_;
  }
  Result<T> await_resume() { return std::move(*result_); }

  void Complete(Result<Rows> rows) override {
    result_.emplace(decode_(std::move(rows)));
    if (suspended_) waiting_.resume();
  }
  std::string_view Sql() const override { return sql_; }
  const Params& Parameters() const override { return params_; }

 private:
  LoopPool* pool_;
  Context ctx_;
  std::string_view sql_;
  Params params_;
  Decoder decode_;
  std::optional<Result<T>> result_;
  std::coroutine_handle<> waiting_;
  bool suspended_ = false;
};

// A round trip to the server over the calling thread's connections.
inline Read<Rows> Ping(LoopPool* pool, const Context& ctx) {
  return Read<Rows>(pool, ctx, "SELECT 1", {}, &AllRows);
}

}  // namespace morva::db
