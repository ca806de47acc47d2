#include "internal/db/loop_pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/db/pg_conn.h"

namespace morva::db {

namespace net = boost::asio;
using detail::ConnError;
using detail::ResultPtr;

namespace {

const Error kConnClosed = Error("conn closed");

// Beyond this many cached statements on one connection the cache starts over (see PgConn).
constexpr size_t kMaxStatements = 512;
// Background connects have no caller to end them; they must not hang on a silent server.
constexpr auto kDefaultConnectLimit = std::chrono::seconds(10);
// How often a query is sent again after its cached plan went stale.
constexpr int kMaxResends = 3;
// A read whose caller has gone is let run this long before its connection is given up: most
// finish well within it, and dropping their answer costs nothing, where giving up the connection
// costs a new one. A cancel request would be cheaper for long statements but can reach the
// server after the statement has ended and stop the next one, another caller's.
// A given-up backend lives on until the server's next client check, half the grace at most, so
// a client that keeps abandoning long statements adds at most one backend per two connections.
constexpr auto kAbandonedGrace = std::chrono::milliseconds(500);
// How often (ms) the server looks, while it runs a statement, whether its client has closed the
// connection; this is what stops the statement of a connection given up.
constexpr const char* kClientCheck = "SET client_connection_check_interval TO 250";

// Which lane a thread drives, and of which pool; set by Attach.
struct CurrentLane {
  const LoopPool* owner = nullptr;
  LoopPool::Lane* lane = nullptr;
};
thread_local CurrentLane current;

// One libpq connection in pipeline mode on one event loop. Queries submitted in one round of the
// loop go out as one batch that ends with a single Sync, so the server answers the whole batch
// with one write. A failure inside the batch makes the server skip the queries after it; those
// are sent again, each between Syncs of its own, where nothing but their own fault can fail them:
// one failed query costs the others of its batch one round trip, never their answer.
class Conn;
// The connections of one thread with a batch waiting for the loop to run dry (flush_when_idle).
using FlushQueue = std::vector<std::shared_ptr<Conn>>;
// Sends a query again on another connection of the same thread.
using Resubmit = std::function<void(const Context&, QueryCompletion&)>;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // `flushes` is null unless the loop's owner flushes when idle; `connected` counts the
  // pool's connections that are ready.
  Conn(net::io_context& loop, const LoopPoolConfig& config, FlushQueue* flushes,
       std::atomic<int>& connected, Resubmit resubmit)
      : loop_(loop), config_(config), flushes_(flushes), connected_(connected),
        resubmit_(std::move(resubmit)), socket_(loop), connect_timer_(loop), stop_timer_(loop),
        created_(Clock::now()) {}
  ~Conn() { Close(kConnClosed); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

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
  static void onNotice(void* arg, const PGresult* notice);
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
  // Statement text to prepared name, looked up by the text without copying it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> statements_;
  uint64_t next_statement_ = 1;
};

void Conn::onNotice(void* arg, const PGresult* notice) {
  // A FATAL notice on an idle connection is the server closing the session (see PgConn).
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr &&
      (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
    static_cast<Conn*>(arg)->fatal_notice_ = true;
  }
}

void Conn::Connect() {
  pg_ = PQconnectStart(config_.conninfo.c_str());
  if (pg_ == nullptr) return fail(Error("connect: out of memory"));
  if (PQstatus(pg_) == CONNECTION_BAD) return fail(ConnError(pg_));
  PQsetNoticeReceiver(pg_, &Conn::onNotice, this);
  auto limit = config_.connect_timeout.count() > 0 ? config_.connect_timeout
                                                   : std::chrono::seconds(kDefaultConnectLimit);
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
void Conn::connectStep() {
  boost::system::error_code ignored;
  if (socket_.is_open()) (void)socket_.release();
  PostgresPollingStatusType st = PQconnectPoll(pg_);
  if (st == PGRES_POLLING_FAILED) {
    const char* host = PQhost(pg_);
    const char* port = PQport(pg_);
    return fail(Error::Wrap(fmt::format("connect to {}:{}", host ? host : "", port ? port : ""),
                            ConnError(pg_)));
  }
  socket_.assign(PQsocket(pg_), ignored);
  if (ignored) return fail(Errorf("watch connection socket: %s", ignored.message()));
  if (st == PGRES_POLLING_OK) {
    connect_timer_.cancel();
    if (PQsetnonblocking(pg_, 1) != 0 || PQenterPipelineMode(pg_) != 1) {
      return fail(ConnError(pg_));
    }
    state_ = State::kReady;
    connected_.fetch_add(1, std::memory_order_relaxed);
    // The session settings the row readers rely on go first, ahead of every query.
    if (PQsendQueryParams(pg_, "SET TimeZone TO 'UTC'", 0, nullptr, nullptr, nullptr, nullptr,
                          0) == 0 ||
        PQsendQueryParams(pg_, "SET DateStyle TO 'ISO, YMD'", 0, nullptr, nullptr, nullptr,
                          nullptr, 0) == 0) {
      return fail(ConnError(pg_));
    }
    for (int i = 0; i < 2; ++i) {
      Entry e;
      e.id = next_id_++;
      e.pieces = 1;
      inflight_.push_back(std::move(e));
    }
    // A Sync of their own: sharing a batch with queries would share its implicit transaction,
    // and a failed query would roll the settings back. The client check goes alone too, as a
    // server older than 14 refuses it, and it only makes the server stop sooner.
    if (!sync()) return;
    if (PQsendQueryParams(pg_, kClientCheck, 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
      return fail(ConnError(pg_));
    }
    Entry check;
    check.id = next_id_++;
    check.pieces = 1;
    inflight_.push_back(std::move(check));
    if (!sync()) return;
    send();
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

void Conn::watchEnd(Entry& e, const Context& ctx) {
  e.ctx = ctx;
  e.on_end = ctx.OnDone([weak = weak_from_this(), id = e.id, &loop = loop_] {
    // Runs on whichever thread ends the context; the connection belongs to its loop.
    net::post(loop, [weak, id] {
      if (auto self = weak.lock()) self->abandon(id);
    });
  });
}

bool Conn::Submit(const Context& ctx, QueryCompletion& done) {
  if (!Usable()) {
    done.Complete(Fail(closed_why_));
    return false;
  }
  for (size_t i = 0; i < done.Parameters().size(); ++i) {
    const Param& p = done.Parameters()[i];
    // Text parameters travel as C strings: a NUL would silently cut the value short.
    if (!p.is_null() && p.text().find('\0') != std::string::npos) {
      done.Complete(Fail(Errorf("parameter $%d contains a NUL byte", static_cast<int>(i + 1))));
      return false;
    }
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
void Conn::scheduleFlush() {
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  if (flushes_ != nullptr) return flushes_->push_back(shared_from_this());
  net::post(loop_, [self = shared_from_this()] { self->Flush(); });
}

// `open` tells whether statements have been sent since the last Sync.
bool Conn::sendEntry(Entry& e, bool& open) {
  const std::string_view sql = e.done->Sql();
  const Params& params = e.done->Parameters();
  const int nparams = static_cast<int>(params.size());
  auto it = statements_.find(sql);
  e.pieces = 1;
  e.prepared_here = false;
  e.parse_failed = false;
  e.aborted = false;
  e.result.reset();
  e.failed.reset();
  if (it == statements_.end()) {
    if (statements_.size() >= kMaxStatements) {
      // The server must not skip it, or it would keep the statements the cache forgets: it
      // starts a segment of the batch, where no earlier failure can reach it. The statements
      // sent before it in this batch run before it.
      if (open && !sync()) return false;
      if (PQsendQueryParams(pg_, "DEALLOCATE ALL", 0, nullptr, nullptr, nullptr, nullptr, 0) ==
          0) {
        return false;
      }
      Entry dealloc;
      dealloc.id = next_id_++;
      dealloc.pieces = 1;
      inflight_.push_back(std::move(dealloc));
      open = true;
      statements_.clear();
    }
    std::string name = fmt::format("morva_{}", next_statement_++);
    std::string text(sql);
    if (PQsendPrepare(pg_, name.c_str(), text.c_str(), nparams, nullptr) == 0) return false;
    it = statements_.emplace(std::move(text), std::move(name)).first;
    e.pieces = 2;
    e.prepared_here = true;
  }
  e.statement = it->second;
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p.is_null() ? nullptr : p.text().c_str());
  return PQsendQueryPrepared(pg_, it->second.c_str(), nparams, values.data(), nullptr, nullptr,
                             0) != 0;
}

void Conn::flushBatch() {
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
bool Conn::sync() {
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
void Conn::send() {
  flushOutput();
  waitRead();
}

void Conn::flushOutput() {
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
void Conn::waitRead() {
  if (reading_ || state_ != State::kReady) return;
  reading_ = true;
  socket_.async_wait(net::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->reading_ = false;
                       if (ec || self->state_ != State::kReady) return;
                       self->onReadable();
                     });
}

void Conn::onReadable() {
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

void Conn::processResults() {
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
        if (const char* sev = PQresultErrorField(r.get(), PG_DIAG_SEVERITY_NONLOCALIZED);
            sev != nullptr && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0)) {
          fatal_notice_ = true;
        }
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

void Conn::complete(Entry& e, Result<Rows> rows) {
  --queries_;
  QueryCompletion* done = e.done;
  e.done = nullptr;
  e.on_end.Reset();
  done->Complete(std::move(rows));
}

// Drops the statement `e` ran from the cache, unless the text has been prepared anew since.
void Conn::forgetStatement(const Entry& e) {
  if (e.done != nullptr) {
    auto it = statements_.find(e.done->Sql());
    if (it != statements_.end() && it->second == e.statement) statements_.erase(it);
    return;
  }
  std::erase_if(statements_, [&](const auto& entry) { return entry.second == e.statement; });
}

void Conn::finish(Entry e) {
  // A statement stays prepared when only its execution failed (a parameter the server rejects):
  // preparing it again would leave the first one on the server for good. Only a prepare that
  // failed, or that the server skipped, leaves nothing behind.
  const bool stale = e.failed && detail::StalePlan(e.failed.get());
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
  if (e.failed) return complete(e, detail::RowsOf(std::move(e.failed)));
  if (!e.result) return complete(e, Fail(ConnError(pg_)));
  complete(e, detail::RowsOf(std::move(e.result)));
}

void Conn::abandon(uint64_t id) {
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
Conn::Entry* Conn::headQuery() {
  for (Entry& e : inflight_) {
    if (!e.sync) return &e;
  }
  return nullptr;
}

// When the server is on a query whose caller has gone, the connection is given up if the
// statement is still running after a grace: closing it is the one way to stop the statement that
// cannot reach the next one, and the server notices the close within its client check.
void Conn::watchAbandonedHead() {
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
void Conn::giveUp(uint64_t id) {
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

void Conn::Close(const Error& why) {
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
    if (e.done != nullptr) complete(e, Fail(why));
  }
  if (pg_ != nullptr) {
    PQfinish(pg_);
    pg_ = nullptr;
  }
}

}  // namespace

// The connections of one attached thread.
struct LoopPool::Lane {
  Lane(net::io_context& l, const LoopPoolConfig& c, int limit, std::atomic<int>& ready_count)
      : loop(l), config(c), max_conns(limit), connected(ready_count) {}
  ~Lane() { Close(); }

  std::shared_ptr<Conn> Open() {
    auto conn = std::make_shared<Conn>(
        loop, config, config.flush_when_idle ? &flushes : nullptr, connected,
        [this](const Context& ctx, QueryCompletion& done) { Submit(ctx, done); });
    conns.push_back(conn);
    conn->Connect();
    return conn;
  }

  bool Submit(const Context& ctx, QueryCompletion& done) {
    auto now = Clock::now();
    Conn* best = nullptr;
    for (size_t i = 0; i < conns.size();) {
      Conn& c = *conns[i];
      // Failed connections have already answered their queries; old ones retire once idle.
      if (!c.Usable() || (c.Expired(now) && c.Load() == 0)) {
        // Closing also disarms its socket wait, which holds the connection.
        c.Close(kConnClosed);
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (!c.Expired(now) && (best == nullptr || c.Load() < best->Load())) best = &c;
      ++i;
    }
    // Another connection once every one is busy, up to the share; the query itself does not
    // wait for it unless there is nothing else.
    if (best == nullptr || (best->Load() > 0 && static_cast<int>(conns.size()) < max_conns)) {
      Conn* fresh = Open().get();
      if (best == nullptr) best = fresh;
    }
    return best->Submit(ctx, done);
  }

  void Flush() {
    // A flush may queue another (a query sent anew), which waits for the next idle moment.
    FlushQueue due;
    due.swap(flushes);
    for (auto& c : due) c->Flush();
  }

  void Close() {
    auto closing = std::move(conns);
    conns.clear();
    flushes.clear();
    for (auto& c : closing) c->Close(kConnClosed);
  }

  net::io_context& loop;
  const LoopPoolConfig& config;
  const int max_conns;
  std::atomic<int>& connected;
  std::vector<std::shared_ptr<Conn>> conns;
  FlushQueue flushes;
};

LoopPool::LoopPool(LoopPoolConfig config) : config_(std::move(config)) {
  config_.conns_per_loop = std::max(1, config_.conns_per_loop);
  extra_left_ = std::max(0, config_.extra_conns);
}

LoopPool::~LoopPool() {
  std::lock_guard lock(mu_);
  lanes_.clear();
}

void LoopPool::Attach(net::io_context& loop) {
  std::unique_ptr<Lane> owned;
  Lane* lane;
  {
    std::lock_guard lock(mu_);
    int limit = config_.conns_per_loop + (extra_left_ > 0 ? 1 : 0);
    if (extra_left_ > 0) --extra_left_;
    owned = std::make_unique<Lane>(loop, config_, limit, connected_);
    lane = owned.get();
    lanes_.emplace_back(&loop, std::move(owned));
  }
  current = CurrentLane{this, lane};
  lane->Open();
}

void LoopPool::Detach(net::io_context& loop) {
  std::unique_ptr<Lane> lane;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(lanes_.begin(), lanes_.end(), [&](auto& p) { return p.first == &loop; });
    if (it == lanes_.end()) return;
    lane = std::move(it->second);
    lanes_.erase(it);
  }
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
  if (current.owner != this || current.lane == nullptr) {
    done.Complete(Fail("no database connections on this thread"));
    return false;
  }
  return current.lane->Submit(ctx, done);
}

}  // namespace morva::db
