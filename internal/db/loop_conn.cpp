#include "internal/db/loop_conn.h"

#include <boost/asio/post.hpp>

#include <string_view>

#include "internal/db/session.h"

namespace morva::db::detail {
namespace {

// How often a query is sent again after its cached plan went stale.
constexpr int kMaxResends = 3;
// A read whose caller has gone is let run this long before its connection is given up: most
// finish well within it, and dropping their answer costs nothing, where giving up the connection
// costs a new one. A cancel request would be cheaper for long statements but can reach the
// server after the statement has ended and stop the next one, another caller's.
// A given-up backend lives on until the server's next client check (kClientCheck), half the
// grace at most, so a client that keeps abandoning long statements adds at most one backend per
// two connections.
constexpr auto kAbandonedGrace = std::chrono::milliseconds(500);

}  // namespace

void LoopConn::Connect() {
  auto started = StartConnect(config_.conninfo, &fatal_notice_);
  if (!started) return fail(started.error());
  pg_ = *started;
  auto limit = config_.connect_timeout.count() > 0 ? config_.connect_timeout
                                                   : kBackgroundConnectLimit;
  connect_timer_.expires_after(limit);
  connect_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->state_ != State::kConnecting) return;
    self->fail(Error("connect: timeout expired"));
  });
  connectStep();
}

// Drives PQconnectPoll. libpq may close and open sockets while it tries addresses, so the
// descriptor is handed back before each step and taken up again after it.
void LoopConn::connectStep() {
  boost::system::error_code ignored;
  if (socket_.is_open()) (void)socket_.release();
  PostgresPollingStatusType st = PQconnectPoll(pg_);
  if (st == PGRES_POLLING_FAILED) return fail(ConnectError(pg_, ConnError(pg_)));
  socket_.assign(PQsocket(pg_), ignored);
  if (ignored) return fail(Errorf("watch connection socket: %s", ignored.message()));
  if (st == PGRES_POLLING_OK) {
    connect_timer_.cancel();
    if (PQsetnonblocking(pg_, 1) != 0 || PQenterPipelineMode(pg_) != 1) {
      return fail(ConnError(pg_));
    }
    state_ = State::kReady;
    connected_.fetch_add(1, std::memory_order_relaxed);
    openSession();
    if (state_ == State::kReady && !outbox_.empty()) scheduleFlush();
    return;
  }
  auto self = shared_from_this();
  auto resume = [self](const boost::system::error_code& ec) {
    if (self->state_ != State::kConnecting) return;
    if (ec) return self->fail(Errorf("connect: %s", ec.message()));
    self->connectStep();
  };
  socket_.async_wait(st == PGRES_POLLING_READING ? net::posix::stream_descriptor::wait_read
                                                 : net::posix::stream_descriptor::wait_write,
                     resume);
}

// The session settings go first, ahead of every query, in a Sync segment of their own: sharing
// one with queries would share its implicit transaction, and a failed query would roll the
// settings back. The client check goes alone too, as a server may refuse it.
void LoopConn::openSession() {
  for (std::string_view setting : kSessionSettings) {
    if (!sendOwn(setting)) return fail(ConnError(pg_));
  }
  if (!sync()) return;
  if (!sendOwn(kClientCheck)) return fail(ConnError(pg_));
  if (!sync()) return;
  send();
}

// One of our own statements: no parameters, and no caller waiting for its answer.
bool LoopConn::sendOwn(std::string_view sql) {
  if (PQsendQueryParams(pg_, std::string(sql).c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) ==
      0) {
    return false;
  }
  Entry e;
  e.id = next_id_++;
  e.pieces = 1;
  inflight_.push_back(std::move(e));
  return true;
}

void LoopConn::watchEnd(Entry& e, const Context& ctx) {
  e.ctx = ctx;
  e.on_end = ctx.OnDone([weak = weak_from_this(), id = e.id, &loop = loop_] {
    // Runs on whichever thread ends the context; the connection belongs to its loop.
    net::post(loop, [weak, id] {
      if (auto self = weak.lock()) self->abandon(id);
    });
  });
}

bool LoopConn::Submit(const Context& ctx, QueryCompletion& done) {
  if (!Usable()) {
    done.Complete(Fail(Unavailable(closed_why_)));
    return false;
  }
  if (Status ok = CheckParams(done.Parameters()); !ok) {
    done.Complete(Fail(ok.error()));
    return false;
  }
  Entry e;
  e.id = next_id_++;
  e.done = &done;
  outbox_.push_back(std::move(e));
  ++queries_;
  watchEnd(outbox_.back(), ctx);
  if (state_ == State::kReady) scheduleFlush();
  return true;
}

// The batch goes out once the loop has run what was ready in this round, so the queries of all
// the requests read in it share one write and one Sync.
void LoopConn::scheduleFlush() {
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  if (flushes_ != nullptr) return flushes_->push_back(shared_from_this());
  net::post(loop_, [self = shared_from_this()] { self->Flush(); });
}

// `open` tells whether statements have been sent since the last Sync.
bool LoopConn::sendEntry(Entry& e, bool& open) {
  const std::string_view sql = e.done->Sql();
  const Params& params = e.done->Parameters();
  const int nparams = static_cast<int>(params.size());
  e.pieces = 1;
  e.prepared_here = false;
  e.parse_failed = false;
  e.aborted = false;
  e.result.reset();
  e.failed.reset();
  const std::string* name = statements_.Find(sql);
  if (name == nullptr) {
    if (statements_.Full() && !sendDeallocate(open)) return false;
    // Remembered before the server has answered; forgotten again if the prepare fails (finish).
    std::string fresh = statements_.NewName();
    if (PQsendPrepare(pg_, fresh.c_str(), std::string(sql).c_str(), nparams, nullptr) == 0) {
      return false;
    }
    name = &statements_.Remember(sql, std::move(fresh));
    e.pieces = 2;
    e.prepared_here = true;
  }
  e.statement = *name;
  std::vector<const char*> values = ParamValues(params);
  return PQsendQueryPrepared(pg_, name->c_str(), nparams, values.data(), nullptr, nullptr, 0) !=
         0;
}

// Empties the server's statements and the cache. The server must not skip it, or it would keep
// the statements the cache forgets: it starts a segment of the batch, where no earlier failure
// can reach it. The statements sent before it in this batch run before it.
bool LoopConn::sendDeallocate(bool& open) {
  if (open && !sync()) return false;
  if (!sendOwn(StatementCache::kDeallocateAll)) return false;
  open = true;
  statements_.Clear();
  return true;
}

void LoopConn::flushBatch() {
  if (state_ != State::kReady) return;
  bool any = false;
  bool open = false;
  while (!outbox_.empty()) {
    Entry e = std::move(outbox_.front());
    outbox_.pop_front();
    if (e.done == nullptr) continue;
    if (e.alone && open) {
      if (!sync()) return;
      open = false;
    }
    const bool sent = sendEntry(e, open);
    const bool alone = e.alone;
    inflight_.push_back(std::move(e));
    if (!sent) return fail(ConnError(pg_));
    any = open = true;
    if (alone) {
      if (!sync()) return;
      open = false;
    }
  }
  if (open && !sync()) return;
  if (any) send();
}

// Ends a segment of the batch with a Sync; false when the connection failed on it.
bool LoopConn::sync() {
  if (PQpipelineSync(pg_) != 1) {
    fail(ConnError(pg_));
    return false;
  }
  Entry marker;
  marker.sync = true;
  inflight_.push_back(std::move(marker));
  return true;
}

// Sends what is queued in libpq and waits for the answers.
void LoopConn::send() {
  flushOutput();
  waitRead();
}

void LoopConn::flushOutput() {
  int r = PQflush(pg_);
  if (r < 0) return fail(ConnError(pg_));
  if (r == 0 || writing_) return;
  writing_ = true;
  socket_.async_wait(net::posix::stream_descriptor::wait_write,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->writing_ = false;
                       if (ec || self->state_ != State::kReady) return;
                       // The server may be waiting for us to read before it reads more.
                       if (PQconsumeInput(self->pg_) == 0) return self->fail(ConnError(self->pg_));
                       self->flushOutput();
                       self->processResults();
                     });
}

// Kept armed for as long as the connection is open: an idle connection hears this way that the
// server closed it.
void LoopConn::waitRead() {
  if (reading_ || state_ != State::kReady) return;
  reading_ = true;
  socket_.async_wait(net::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->reading_ = false;
                       if (ec || self->state_ != State::kReady) return;
                       self->onReadable();
                     });
}

void LoopConn::onReadable() {
  // One read per readiness: what it leaves in the socket is announced again, since arming the
  // wait anew (waitRead) makes the edge-triggered loop look at the socket afresh.
  if (PQconsumeInput(pg_) == 0) return fail(ConnError(pg_));
  while (PGnotify* note = PQnotifies(pg_)) PQfreemem(note);
  processResults();
  if (state_ != State::kReady) return;
  if (fatal_notice_ || PQstatus(pg_) != CONNECTION_OK) {
    return fail(fatal_notice_ ? Error("server closed the connection") : ConnError(pg_));
  }
  waitRead();
}

void LoopConn::processResults() {
  while (state_ == State::kReady && !inflight_.empty() && PQisBusy(pg_) == 0) {
    ResultPtr r(PQgetResult(pg_));
    Entry& head = inflight_.front();
    if (head.sync) {
      // Nothing more of this batch yet.
      if (!r) break;
      if (PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC) {
        return fail(Error("unexpected result in pipeline"));
      }
      inflight_.pop_front();
      continue;
    }
    if (!r) {
      if (--head.pieces == 0) {
        Entry done = std::move(head);
        inflight_.pop_front();
        finish(std::move(done));
      }
      continue;
    }
    switch (PQresultStatus(r.get())) {
      case PGRES_FATAL_ERROR:
        // A FATAL error is the server ending the session in the middle of a query.
        if (EndsSession(r.get())) fatal_notice_ = true;
        // The prepare's own result comes first: its failure means nothing was prepared.
        if (head.prepared_here && head.pieces == 2) head.parse_failed = true;
        if (!head.failed) head.failed = std::move(r);
        break;
      case PGRES_PIPELINE_ABORTED:
        head.aborted = true;
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        return fail(Error("COPY is not supported"));
      default:
        // The prepare's own result comes first and is not the answer.
        if (head.pieces == 1) head.result = std::move(r);
        break;
    }
  }
  watchAbandonedHead();
}

void LoopConn::complete(Entry& e, Result<Rows> rows) {
  --queries_;
  QueryCompletion* done = e.done;
  e.done = nullptr;
  e.on_end.Reset();
  done->Complete(std::move(rows));
}

// Drops the statement `e` ran from the cache, unless the text has been prepared anew since.
void LoopConn::forgetStatement(const Entry& e) {
  if (e.done != nullptr) return statements_.Forget(e.done->Sql(), e.statement);
  statements_.ForgetName(e.statement);
}

void LoopConn::finish(Entry e) {
  // A statement stays prepared when only its execution failed (a parameter the server rejects):
  // preparing it again would leave the first one on the server for good. Only a prepare that
  // failed, or that the server skipped, leaves nothing behind.
  const bool stale = e.failed && StalePlan(e.failed.get());
  if (e.parse_failed || (e.prepared_here && e.aborted && !e.failed) || stale) forgetStatement(e);
  // Our own statements, and queries whose caller already has its answer.
  if (e.done == nullptr) return;
  // Skipped for another query's failure: never run, so sent again, alone; a stale plan is
  // prepared afresh.
  const bool skipped = e.aborted && !e.failed;
  if (skipped || (stale && e.resends < kMaxResends)) {
    if (stale) ++e.resends;
    e.alone = skipped;
    outbox_.push_back(std::move(e));
    return scheduleFlush();
  }
  if (e.failed) return complete(e, RowsOf(std::move(e.failed)));
  if (!e.result) return complete(e, Fail(ConnError(pg_)));
  complete(e, RowsOf(std::move(e.result)));
}

void LoopConn::abandon(uint64_t id) {
  auto why = [](const Entry& e) { return e.ctx.Err().value_or(kCanceled); };
  for (auto it = outbox_.begin(); it != outbox_.end(); ++it) {
    if (it->id == id) {
      if (it->done != nullptr) complete(*it, Fail(why(*it)));
      outbox_.erase(it);
      return;
    }
  }
  for (Entry& e : inflight_) {
    if (e.sync || e.id != id) continue;
    if (e.done == nullptr) return;
    // Sent already: the statement runs on, its answer is dropped, and the connection is given
    // up only when it runs long (watchAbandonedHead).
    e.abandoned = true;
    complete(e, Fail(why(e)));
    return watchAbandonedHead();
  }
}

// The first query in flight: the one the server is running or about to run.
LoopConn::Entry* LoopConn::headQuery() {
  for (Entry& e : inflight_) {
    if (!e.sync) return &e;
  }
  return nullptr;
}

// When the server is on a query whose caller has gone, the connection is given up if the
// statement is still running after a grace: closing it is the one way to stop the statement that
// cannot reach the next one, and the server notices the close within its client check.
void LoopConn::watchAbandonedHead() {
  if (state_ != State::kReady) return;
  Entry* head = headQuery();
  if (head == nullptr || !head->abandoned || head->id == stop_for_) return;
  stop_for_ = head->id;
  stop_timer_.expires_after(kAbandonedGrace);
  stop_timer_.async_wait(
      [weak = weak_from_this(), id = head->id](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->state_ != State::kReady) return;
        self->giveUp(id);
      });
}

// Closes the connection if the abandoned query `id` is still the one in front; the queries
// waiting behind it go to another connection (they are reads, and the server has not started
// them while it runs this one).
void LoopConn::giveUp(uint64_t id) {
  if (PQconsumeInput(pg_) == 0) return fail(ConnError(pg_));
  processResults();
  Entry* head = headQuery();
  if (state_ != State::kReady || head == nullptr || head->id != id) return;
  std::vector<std::pair<Context, QueryCompletion*>> waiting;
  auto take = [&](Entry& e) {
    if (e.done == nullptr) return;
    waiting.emplace_back(e.ctx, e.done);
    e.on_end.Reset();
    e.done = nullptr;
    --queries_;
  };
  for (Entry& e : inflight_) take(e);
  for (Entry& e : outbox_) take(e);
  Close(Error("conn closed: a statement outlived its caller"));
  for (auto& [ctx, done] : waiting) resubmit_(ctx, *done);
}

void LoopConn::Close(const Error& why) {
  if (state_ == State::kClosed) return;
  if (state_ == State::kReady) connected_.fetch_sub(1, std::memory_order_relaxed);
  state_ = State::kClosed;
  closed_why_ = why;
  flushes_ = nullptr;
  connect_timer_.cancel();
  stop_timer_.cancel();
  if (socket_.is_open()) (void)socket_.release();
  // The callers hear of it before the connection goes, in the order they asked.
  std::deque<Entry> pending;
  pending.swap(inflight_);
  for (Entry& e : outbox_) pending.push_back(std::move(e));
  outbox_.clear();
  for (Entry& e : pending) {
    if (e.done != nullptr) complete(e, Fail(Unavailable(why)));
  }
  if (pg_ != nullptr) {
    PQfinish(pg_);
    pg_ = nullptr;
  }
}

}  // namespace morva::db::detail
