#include "internal/db/pg_conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/db/session.h"

namespace morva::db::detail {

// An eventfd that the Context's end callback writes to, so that poll() on the server socket
// returns at once. Shared with the callback, which may still run after the wait is over.
struct PgConn::Waker {
  int fd = -1;
  Waker() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd >= 0) close(fd);
  }
  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  }
  void Drain() const {
    uint64_t value;
    [[maybe_unused]] ssize_t n = read(fd, &value, sizeof value);
  }
};

PgConn::PgConn() : waker_(std::make_shared<Waker>()), created_(Clock::now()) {}

PgConn::~PgConn() {
  if (pg_ != nullptr) PQfinish(pg_);
}

Result<std::unique_ptr<PgConn>> PgConn::Open(const Context& ctx, const std::string& conninfo,
                                             std::chrono::seconds connect_timeout) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::unique_ptr<PgConn> c(new PgConn());
  if (c->waker_->fd < 0) return Fail(Errorf("eventfd: %s", std::strerror(errno)));
  MORVA_TRY(c->pg_, StartConnect(conninfo, &c->broken_));

  std::optional<Clock::time_point> deadline;
  if (connect_timeout.count() > 0) deadline = Clock::now() + connect_timeout;
  auto wake = ctx.OnDone([w = c->waker_] { w->Wake(); });

  // As the libpq manual prescribes: behave as if the last poll asked to write.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return Fail(c->connError());
    short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (auto waited = c->waitSocket(ctx, events, deadline); !waited) {
      return Fail(ConnectError(c->pg_, waited.error()));
    }
    state = PQconnectPoll(c->pg_);
  }
  // A non-blocking wait must not be undone by libpq blocking on its own.
  if (PQsetnonblocking(c->pg_, 1) != 0) return Fail(c->connError());
  MORVA_RETURN_IF_ERROR(c->applySettings(ctx));
  return c;
}

// The settings go in one script, one implicit transaction; the client check after them alone.
Status PgConn::applySettings(const Context& ctx) {
  std::string script;
  for (std::string_view setting : kSessionSettings) {
    if (!script.empty()) script += "; ";
    script += setting;
  }
  MORVA_TRY(ResultPtr set, ExecSimple(ctx, script));
  if (PQresultStatus(set.get()) != PGRES_COMMAND_OK) return Fail(ResultError(set.get()));
  // Refused or not, only a failure of the connection itself matters.
  auto check = ExecSimple(ctx, kClientCheck);
  if (!check) return Fail(check.error());
  return Ok();
}

bool PgConn::Usable() const { return !broken_ && pg_ != nullptr && PQstatus(pg_) == CONNECTION_OK; }

bool PgConn::InTransaction() const { return PQtransactionStatus(pg_) != PQTRANS_IDLE; }

bool PgConn::CheckAlive() {
  if (!Usable()) return false;
  // A terminated backend sends its notice first and closes afterwards; each read consumes one
  // of them, so look a few times.
  for (int i = 0; i < 4; ++i) {
    pollfd p{PQsocket(pg_), POLLIN, 0};
    int n = poll(&p, 1, 0);
    if (n <= 0) break;
    if (PQconsumeInput(pg_) == 0 || PQstatus(pg_) != CONNECTION_OK) {
      broken_ = true;
      return false;
    }
    // Nothing that arrives on an idle connection is for us (notifications are not used).
    while (PGnotify* note = PQnotifies(pg_)) PQfreemem(note);
  }
  return Usable();
}

Error PgConn::connError() const { return ConnError(pg_); }

void PgConn::abandon() {
  if (pg_ != nullptr && PQtransactionStatus(pg_) == PQTRANS_ACTIVE) SendCancel(pg_);
  broken_ = true;
}

void SendCancel(PGconn* pg) {
  PGcancel* cancel = PQgetCancel(pg);
  if (cancel == nullptr) return;
  try {
    // Detached: the caller must not wait on a server that may not answer; the thread owns the
    // cancel object and ends once the request has been sent or has failed.
    std::thread([cancel] {
      char buf[256];
      PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);
  }
}

Status PgConn::waitSocket(const Context& ctx, short events,
                          std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (auto err = ctx.Err()) {
      abandon();
      return Fail(*err);
    }
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        broken_ = true;
        return Fail(Unavailable(Error("timeout expired")));
      }
      timeout_ms = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{PQsocket(pg_), events, 0}, {waker_->fd, POLLIN, 0}};
    int n = poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      return Fail(Errorf("poll: %s", std::strerror(errno)));
    }
    if (fds[1].revents != 0) waker_->Drain();
    if (fds[0].revents != 0) return Ok();
  }
}

Status PgConn::flush(const Context& ctx) {
  for (;;) {
    int r = PQflush(pg_);
    if (r == 0) return Ok();
    if (r < 0) {
      broken_ = true;
      return Fail(connError());
    }
    // The server may be waiting for us to read before it reads more.
    MORVA_RETURN_IF_ERROR(waitSocket(ctx, POLLIN | POLLOUT));
    if (PQconsumeInput(pg_) == 0) {
      broken_ = true;
      return Fail(connError());
    }
  }
}

// PQisBusy parses what libpq has already buffered, so the socket is only read once it is
// readable: reading first would cost a failed read per statement, as the answer is rarely there
// the moment the statement is sent.
Status PgConn::waitNotBusy(const Context& ctx) {
  while (PQisBusy(pg_) != 0) {
    MORVA_RETURN_IF_ERROR(waitSocket(ctx, POLLIN));
    if (PQconsumeInput(pg_) == 0) {
      broken_ = true;
      return Fail(connError());
    }
  }
  return Ok();
}

Result<ResultPtr> PgConn::awaitResult(const Context& ctx) {
  MORVA_RETURN_IF_ERROR(flush(ctx));
  ResultPtr last;
  ResultPtr failed;
  for (;;) {
    MORVA_RETURN_IF_ERROR(waitNotBusy(ctx));
    ResultPtr r(PQgetResult(pg_));
    if (!r) break;
    switch (PQresultStatus(r.get())) {
      case PGRES_FATAL_ERROR:
        if (!failed) failed = std::move(r);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // Nothing here speaks COPY; the connection cannot be brought back to a known state.
        broken_ = true;
        return Fail("COPY is not supported");
      default:
        last = std::move(r);
    }
  }
  if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
  if (failed) return failed;
  if (!last) {
    broken_ = true;
    return Fail(connError());
  }
  return last;
}

Result<ResultPtr> PgConn::ExecSimple(const Context& ctx, std::string_view sql) {
  if (!Usable()) return Fail(Unavailable(Error("conn closed")));
  if (auto err = ctx.Err()) return Fail(*err);
  auto wake = ctx.OnDone([w = waker_] { w->Wake(); });
  std::string text(sql);
  if (PQsendQuery(pg_, text.c_str()) == 0) {
    broken_ = true;
    return Fail(connError());
  }
  return awaitResult(ctx);
}

Result<std::string> PgConn::prepare(const Context& ctx, std::string_view sql, int nparams) {
  if (const std::string* name = statements_.Find(sql)) return *name;
  if (statements_.Full()) {
    MORVA_TRY(ResultPtr r, ExecSimple(ctx, StatementCache::kDeallocateAll));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return Fail(ResultError(r.get()));
    statements_.Clear();
  }
  std::string name = statements_.NewName();
  std::string text(sql);
  if (PQsendPrepare(pg_, name.c_str(), text.c_str(), nparams, nullptr) == 0) {
    broken_ = true;
    return Fail(connError());
  }
  MORVA_TRY(ResultPtr r, awaitResult(ctx));
  // Only a statement the server has prepared is remembered.
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return Fail(ResultError(r.get()));
  return statements_.Remember(sql, std::move(name));
}

Result<ResultPtr> PgConn::Execute(const Context& ctx, std::string_view sql, const Params& params) {
  if (!Usable()) return Fail(Unavailable(Error("conn closed")));
  if (auto err = ctx.Err()) return Fail(*err);
  MORVA_RETURN_IF_ERROR(CheckParams(params));
  std::vector<const char*> values = ParamValues(params);
  auto wake = ctx.OnDone([w = waker_] { w->Wake(); });
  const int nparams = static_cast<int>(params.size());
  for (int attempt = 0;; ++attempt) {
    MORVA_TRY(std::string name, prepare(ctx, sql, nparams));
    if (PQsendQueryPrepared(pg_, name.c_str(), nparams, values.data(), nullptr, nullptr, 0) == 0) {
      broken_ = true;
      return Fail(connError());
    }
    MORVA_TRY(ResultPtr r, awaitResult(ctx));
    // A cached plan goes stale when a table it reads is altered or replaced ("cached plan must
    // not change result type"), or the statement was dropped by DISCARD. Prepare it afresh; a
    // retry is only sound outside a transaction, which the failure has not aborted.
    if (StalePlan(r.get())) {
      statements_.Forget(sql, name);
      if (attempt == 0 && !InTransaction()) continue;
    }
    return r;
  }
}

}  // namespace morva::db::detail
