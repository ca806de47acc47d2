// One pipelined libpq connection of an event-loop thread, driven by that thread's Asio loop.
// LoopPool's lanes own them; see loop_pool.h for the rules callers see.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "internal/db/loop_pool.h"
#include "internal/db/pg_result.h"
#include "internal/db/statement_cache.h"

namespace morva::db::detail {

namespace net = boost::asio;

inline const Error kConnClosed = Error("conn closed");

class LoopConn;
// The connections of one thread with a batch waiting for the loop to run dry (flush_when_idle).
using FlushQueue = std::vector<std::shared_ptr<LoopConn>>;
// Sends a query again on another connection of the same thread.
using Resubmit = std::function<void(const Context&, QueryCompletion&)>;

// One libpq connection in pipeline mode on one event loop. Queries submitted in one round of the
// loop go out as one batch that ends with a single Sync, so the server answers the whole batch
// with one write. A failure inside the batch makes the server skip the queries after it; those
// are sent again, each between Syncs of its own, where nothing but their own fault can fail them:
// one failed query costs the others of its batch one round trip, never their answer.
class LoopConn : public std::enable_shared_from_this<LoopConn> {
 public:
  // `flushes` is null unless the loop's owner flushes when idle; `connected` counts the
  // pool's connections that are ready.
  LoopConn(net::io_context& loop, const LoopPoolConfig& config, FlushQueue* flushes,
           std::atomic<int>& connected, Resubmit resubmit)
      : loop_(loop), config_(config), flushes_(flushes), connected_(connected),
        resubmit_(std::move(resubmit)), socket_(loop), connect_timer_(loop), stop_timer_(loop),
        created_(Clock::now()) {}
  ~LoopConn() { Close(kConnClosed); }
  LoopConn(const LoopConn&) = delete;
  LoopConn& operator=(const LoopConn&) = delete;

  void Connect();
  bool Submit(const Context& ctx, QueryCompletion& done);
  // Sends the queued batch now (from the lane's flush queue).
  void Flush() {
    flush_scheduled_ = false;
    flushBatch();
  }
  // Fails every query still queued with `why` and closes the connection.
  void Close(const Error& why);

  bool Usable() const {
    return !fatal_notice_ && (state_ == State::kConnecting || state_ == State::kReady);
  }
  bool Expired(Clock::time_point now) const {
    return config_.max_conn_lifetime.count() > 0 && now - created_ >= config_.max_conn_lifetime;
  }
  // Queries waiting for their results, sent or not.
  size_t Load() const { return queries_; }

 private:
  enum class State { kConnecting, kReady, kClosed };

  struct Entry {
    uint64_t id = 0;
    QueryCompletion* done = nullptr;  // null once answered, and for our own statements
    Context ctx = Context::Background();
    CallbackRegistration on_end;
    bool sync = false;       // a batch's Sync marker, not a query
    bool abandoned = false;  // its caller has gone; the answer is dropped
    bool alone = false;      // sent between Syncs of its own
    int pieces = 0;          // result sequences still to come (prepare and execute)
    std::string statement;   // the prepared statement it runs
    bool prepared_here = false;
    bool parse_failed = false;
    bool aborted = false;  // skipped by the server after an earlier failure in the batch
    int resends = 0;
    ResultPtr result;
    ResultPtr failed;
  };

  void connectStep();
  void scheduleFlush();
  void flushBatch();
  bool sync();
  void send();
  bool sendEntry(Entry& e, bool& open);
  void forgetStatement(const Entry& e);
  bool sendDeallocate(bool& open);
  bool sendOwn(std::string_view sql);
  void openSession();
  Entry* headQuery();
  void watchAbandonedHead();
  void giveUp(uint64_t id);
  void flushOutput();
  void waitRead();
  void onReadable();
  void processResults();
  void finish(Entry e);
  void abandon(uint64_t id);
  void fail(const Error& why) { Close(why); }
  void complete(Entry& e, Result<Rows> rows);
  void watchEnd(Entry& e, const Context& ctx);

  net::io_context& loop_;
  const LoopPoolConfig& config_;
  FlushQueue* flushes_;
  std::atomic<int>& connected_;
  Resubmit resubmit_;
  PGconn* pg_ = nullptr;
  net::posix::stream_descriptor socket_;
  net::steady_timer connect_timer_;
  net::steady_timer stop_timer_;
  uint64_t stop_for_ = 0;  // the abandoned query the stop timer watches
  Clock::time_point created_;
  State state_ = State::kConnecting;
  Error closed_why_ = kConnClosed;
  bool fatal_notice_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool flush_scheduled_ = false;
  size_t queries_ = 0;
  uint64_t next_id_ = 1;
  std::deque<Entry> outbox_;    // not sent yet
  std::deque<Entry> inflight_;  // sent, in the order of their results
  StatementCache statements_;
};


}  // namespace morva::db::detail
