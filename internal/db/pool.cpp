#include "internal/db/pool.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>


#include "internal/db/pg_conn.h"
#include "internal/db/session.h"

namespace morva::db {

using detail::PgConn;
using detail::ResultPtr;

namespace {

const Error kPoolClosed = Error("pool closed");
const Error kTxClosed = Error("tx is closed");

// How often idle connections are checked against their idle time and lifetime, and the minimum
// count is restored.
constexpr auto kMaintenancePeriod = std::chrono::seconds(1);
// After a failed background connect, the server is left alone this long.
constexpr auto kReconnectBackoff = std::chrono::seconds(5);
// A transaction dropped without Commit or Rollback gets this long to roll back before its
// connection is closed instead.
constexpr auto kRollbackTimeout = std::chrono::seconds(2);

// ---------------------------------------------------------------------------------------------
// Results of statements

Result<Rows> ToRows(Result<ResultPtr> r) {
  if (!r) return Fail(r.error());
  return detail::RowsOf(std::move(*r));
}

Result<Row> FirstRow(Result<Rows> rows) { return FirstRowOf(std::move(rows)); }

int64_t AffectedCount(PGresult* r) {
  std::string_view text = PQcmdTuples(r);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size() ? v : 0;
}

Result<int64_t> Affected(Result<ResultPtr> r) {
  if (!r) return Fail(r.error());
  ExecStatusType status = PQresultStatus(r->get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    return Fail(detail::ResultError(r->get()));
  }
  return AffectedCount(r->get());
}

Status Succeeded(Result<ResultPtr> r) {
  if (!r) return Fail(r.error());
  ExecStatusType status = PQresultStatus(r->get());
  if (status == PGRES_FATAL_ERROR) return Fail(detail::ResultError(r->get()));
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The pool

// Shared with transactions and with Context callbacks, which may outlive a call on the pool.
struct PoolState : std::enable_shared_from_this<PoolState> {
  struct Idle {
    std::unique_ptr<PgConn> conn;
    Clock::time_point since;
  };

  explicit PoolState(PoolConfig c) : config(std::move(c)) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    life = ctx;
    end_life = cancel;
  }

  PoolConfig config;
  // Ends at Close: aborts connects in progress in the background.
  Context life = Context::Background();
  CancelFunc end_life;

  mutable std::mutex mu;
  std::condition_variable released;     // a connection or a slot became free, or Close
  std::condition_variable maintenance;  // wakes the maintenance thread at Close
  std::vector<Idle> idle;               // most recently used last
  int open = 0;                         // established or being established
  int in_use = 0;
  bool closed = false;
  std::thread maintainer;

  Result<std::unique_ptr<PgConn>> Acquire(const Context& ctx) {
    // The wake-up on the end of `ctx` is only registered once there is a wait ahead: most
    // calls find an idle connection and would pay for the registration for nothing.
    CallbackRegistration wake;
    bool registered = false;
    std::vector<std::unique_ptr<PgConn>> doomed;  // closed after the lock is released
    std::unique_lock lock(mu);
    for (;;) {
      if (closed) return Fail(kPoolClosed);
      if (auto err = ctx.Err()) return Fail(*err);
      while (!idle.empty()) {
        Idle entry = std::move(idle.back());
        idle.pop_back();
        if (Expired(*entry.conn, Clock::now())) {
          --open;
          doomed.push_back(std::move(entry.conn));
          continue;
        }
        // The look at the socket is a system call: made outside the lock, which every query
        // of every thread goes through, with the connection already counted as in use.
        ++in_use;
        lock.unlock();
        bool alive = entry.conn->CheckAlive();
        lock.lock();
        if (alive) return std::move(entry.conn);
        --in_use;
        --open;
        doomed.push_back(std::move(entry.conn));
        released.notify_one();
        if (closed) return Fail(kPoolClosed);
      }
      if (open < config.max_conns - config.loop_conns) {
        ++open;
        ++in_use;
        lock.unlock();
        auto conn = PgConn::Open(ctx, config.conninfo, config.connect_timeout);
        if (!conn) {
          lock.lock();
          --open;
          --in_use;
          released.notify_one();
        }
        return conn;
      }
      if (!registered) {
        // Registered outside the lock, since an ended context runs the callback at once; the
        // loop then looks at the pool and the context again before it waits.
        lock.unlock();
        wake = ctx.OnDone([self = shared_from_this()] {
          std::lock_guard lock(self->mu);
          self->released.notify_all();
        });
        registered = true;
        lock.lock();
        continue;
      }
      released.wait(lock);
    }
  }

  void Release(std::unique_ptr<PgConn> conn) {
    if (!conn) return;
    std::unique_ptr<PgConn> doomed;
    std::lock_guard lock(mu);
    --in_use;
    if (closed || !conn->Usable() || conn->InTransaction() || Expired(*conn, Clock::now())) {
      --open;
      doomed = std::move(conn);
    } else {
      idle.push_back({std::move(conn), Clock::now()});
    }
    released.notify_one();
  }

  bool Expired(const PgConn& conn, Clock::time_point now) const {
    return config.max_conn_lifetime.count() > 0 &&
           now - conn.created() >= config.max_conn_lifetime;
  }

  // Closes idle connections past their lifetime or idle time (keeping the minimum) and dead
  // ones, and tops the pool up to its minimum.
  void Maintain() {
    std::optional<Clock::time_point> last_failure;
    std::unique_lock lock(mu);
    while (!closed) {
      std::vector<std::unique_ptr<PgConn>> doomed;
      auto now = Clock::now();
      for (size_t i = 0; i < idle.size();) {
        PgConn& conn = *idle[i].conn;
        bool idle_too_long = config.max_conn_idle_time.count() > 0 &&
                             now - idle[i].since >= config.max_conn_idle_time &&
                             open > config.min_conns;
        if (idle_too_long || Expired(conn, now) || !conn.CheckAlive()) {
          doomed.push_back(std::move(idle[i].conn));
          idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
          --open;
          continue;
        }
        ++i;
      }
      int missing = config.min_conns - open;
      bool backing_off = last_failure && now - *last_failure < kReconnectBackoff;
      if (missing > 0 && !backing_off) {
        open += missing;
        lock.unlock();
        doomed.clear();
        std::vector<std::unique_ptr<PgConn>> fresh;
        int failed = 0;
        for (int i = 0; i < missing; ++i) {
          auto conn = PgConn::Open(life, config.conninfo, ConnectLimit());
          if (conn) {
            fresh.push_back(std::move(*conn));
          } else {
            ++failed;
          }
        }
        lock.lock();
        open -= failed;
        last_failure = failed > 0 ? std::optional(Clock::now()) : std::nullopt;
        for (auto& conn : fresh) {
          if (closed) {
            --open;
            doomed.push_back(std::move(conn));
          } else {
            idle.push_back({std::move(conn), Clock::now()});
            released.notify_one();
          }
        }
      }
      lock.unlock();
      doomed.clear();
      lock.lock();
      if (closed) break;
      maintenance.wait_for(lock, kMaintenancePeriod, [this] { return closed; });
    }
  }

  // Background connects have no caller to end them; they still must not hang on a server that
  // accepts and never answers.
  std::chrono::seconds ConnectLimit() const {
    return config.connect_timeout.count() > 0 ? config.connect_timeout
                                              : detail::kBackgroundConnectLimit;
  }

  void Close() {
    std::vector<Idle> doomed;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      doomed.swap(idle);
      open -= static_cast<int>(doomed.size());
      released.notify_all();
      maintenance.notify_all();
    }
    end_life();
    if (maintainer.joinable()) maintainer.join();
  }
};

struct Pool::Impl {
  std::shared_ptr<PoolState> state;
};

// Returns a borrowed connection to the pool on every path.
class Borrowed {
 public:
  Borrowed(std::shared_ptr<PoolState> state, std::unique_ptr<PgConn> conn)
      : state_(std::move(state)), conn_(std::move(conn)) {}
  ~Borrowed() { state_->Release(std::move(conn_)); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  PgConn* operator->() { return conn_.get(); }

 private:
  std::shared_ptr<PoolState> state_;
  std::unique_ptr<PgConn> conn_;
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() { Close(); }

Result<std::shared_ptr<Pool>> Pool::Open(const Context& ctx, PoolConfig config) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (config.max_conns < 1) return Fail("max_conns must be at least 1");
  if (config.loop_conns < 0 || config.loop_conns >= config.max_conns) {
    return Fail("loop_conns must leave the pool at least one connection");
  }
  if (config.min_conns < 0) return Fail("min_conns must not be negative");
  config.min_conns = std::min(config.min_conns, config.max_conns - config.loop_conns);
  auto state = std::make_shared<PoolState>(std::move(config));
  try {
    state->maintainer = std::thread([s = state.get()] { s->Maintain(); });
  } catch (const std::system_error& e) {
    return Fail(Errorf("start pool maintenance: %s", e.what()));
  }
  return std::shared_ptr<Pool>(new Pool(std::make_unique<Impl>(Impl{std::move(state)})));
}

void Pool::Close() {
  if (impl_) impl_->state->Close();
}

const PoolConfig& Pool::config() const { return impl_->state->config; }

Pool::Stats Pool::GetStats() const {
  const PoolState& s = *impl_->state;
  std::lock_guard lock(s.mu);
  return Stats{s.open, static_cast<int>(s.idle.size()), s.in_use};
}

Result<Rows> Pool::Query(const Context& ctx, std::string_view sql, const Params& params) {
  MORVA_TRY(auto conn, impl_->state->Acquire(ctx));
  Borrowed c(impl_->state, std::move(conn));
  return ToRows(c->Execute(ctx, sql, params));
}

Result<Row> Pool::QueryRow(const Context& ctx, std::string_view sql, const Params& params) {
  return FirstRow(Query(ctx, sql, params));
}

Result<int64_t> Pool::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  MORVA_TRY(auto conn, impl_->state->Acquire(ctx));
  Borrowed c(impl_->state, std::move(conn));
  return Affected(c->Execute(ctx, sql, params));
}

Status Pool::ExecScript(const Context& ctx, std::string_view sql) {
  MORVA_TRY(auto conn, impl_->state->Acquire(ctx));
  Borrowed c(impl_->state, std::move(conn));
  return Succeeded(c->ExecSimple(ctx, sql));
}

Status Pool::Ping(const Context& ctx) {
  MORVA_TRY(auto conn, impl_->state->Acquire(ctx));
  Borrowed c(impl_->state, std::move(conn));
  return Succeeded(c->ExecSimple(ctx, ";"));
}

// ---------------------------------------------------------------------------------------------
// Transactions

struct Tx::Impl {
  std::shared_ptr<PoolState> state;
  std::unique_ptr<PgConn> conn;  // null once committed or rolled back

  // Ends the transaction with `sql` and gives the connection back (dropped by the pool when the
  // transaction did not end cleanly).
  Result<ResultPtr> Finish(const Context& ctx, std::string_view sql) {
    if (!conn) return Fail(kTxClosed);
    auto r = conn->ExecSimple(ctx, sql);
    state->Release(std::move(conn));
    return r;
  }

  void RollbackQuietly() {
    if (!conn) return;
    if (conn->Usable() && conn->InTransaction()) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kRollbackTimeout);
      (void)Finish(ctx, "ROLLBACK");
      cancel();
      return;
    }
    state->Release(std::move(conn));
  }
};

Tx::Tx(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tx::Tx(Tx&&) noexcept = default;

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->RollbackQuietly();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Tx::~Tx() {
  if (impl_) impl_->RollbackQuietly();
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view sql, const Params& params) {
  if (!impl_ || !impl_->conn) return Fail(kTxClosed);
  return ToRows(impl_->conn->Execute(ctx, sql, params));
}

Result<Row> Tx::QueryRow(const Context& ctx, std::string_view sql, const Params& params) {
  return FirstRow(Query(ctx, sql, params));
}

Result<int64_t> Tx::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  if (!impl_ || !impl_->conn) return Fail(kTxClosed);
  return Affected(impl_->conn->Execute(ctx, sql, params));
}

Status Tx::Commit(const Context& ctx) {
  if (!impl_) return Fail(kTxClosed);
  MORVA_TRY(ResultPtr r, impl_->Finish(ctx, "COMMIT"));
  if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) return Fail(detail::ResultError(r.get()));
  // COMMIT of a transaction that an earlier statement has aborted answers "ROLLBACK" without an
  // error; the caller must not believe its writes are stored.
  if (std::string_view(PQcmdStatus(r.get())) == "ROLLBACK") {
    return Fail("commit unexpectedly resulted in rollback");
  }
  return Ok();
}

Status Tx::Rollback(const Context& ctx) {
  if (!impl_) return Fail(kTxClosed);
  return Succeeded(impl_->Finish(ctx, "ROLLBACK"));
}

Result<Tx> Pool::Begin(const Context& ctx) {
  MORVA_TRY(auto conn, impl_->state->Acquire(ctx));
  auto r = conn->ExecSimple(ctx, "BEGIN");
  Status begun = Succeeded(std::move(r));
  if (!begun) {
    impl_->state->Release(std::move(conn));
    return Fail(begun.error());
  }
  return Tx(std::make_unique<Tx::Impl>(Tx::Impl{impl_->state, std::move(conn)}));
}

}  // namespace morva::db
