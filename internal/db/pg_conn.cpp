#include "internal/db/pg_conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace morva::db::detail {
namespace {

// Beyond this many cached statements on one connection the cache starts over: callers that build
// SQL text dynamically must not grow it without bound.
constexpr size_t kMaxStatements = 512;

// libpq ends its messages with a line break and puts hints on further lines.
std::string OneLine(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}


}  // namespace

Error ResultError(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (primary == nullptr) {
    std::string text = OneLine(PQresultErrorMessage(result));
    return Error(text.empty() ? std::string("statement failed") : text);
  }
  std::string message = fmt::format("{}: {}", severity ? severity : "ERROR", primary);
  if (code != nullptr) message += fmt::format(" (SQLSTATE {})", code);
  return Error(std::move(message));
}

std::string_view ResultSQLState(const PGresult* result) {
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return code ? std::string_view(code) : std::string_view();
}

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

// Notices (e.g. "relation already exists, skipping") are not errors, and libpq would print them
// to standard error. But an error that arrives while the connection is idle comes this way too:
// a FATAL one is the server saying it is closing the session (pg_terminate_backend, shutdown),
// and the end of the connection may not have arrived yet.
void PgConn::onNotice(void* arg, const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
    static_cast<PgConn*>(arg)->broken_ = true;
  }
}

PgConn::PgConn() : waker_(std::make_shared<Waker>()), created_(Clock::now()) {}

PgConn::~PgConn() {
  if (pg_ != nullptr) PQfinish(pg_);
}

Result<std::unique_ptr<PgConn>> PgConn::Open(const Context& ctx, const std::string& conninfo,
                                             std::chrono::seconds connect_timeout) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::unique_ptr<PgConn> c(new PgConn());
  if (c->waker_->fd < 0) return Fail(Errorf("eventfd: %s", std::strerror(errno)));
  c->pg_ = PQconnectStart(conninfo.c_str());
  if (c->pg_ == nullptr) return Fail("connect: out of memory");
  if (PQstatus(c->pg_) == CONNECTION_BAD) return Fail(c->connError());
  PQsetNoticeReceiver(c->pg_, &PgConn::onNotice, c.get());

  std::optional<Clock::time_point> deadline;
  if (connect_timeout.count() > 0) deadline = Clock::now() + connect_timeout;
  auto wake = ctx.OnDone([w = c->waker_] { w->Wake(); });

  // As the libpq manual prescribes: behave as if the last poll asked to write.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return Fail(c->connError());
    short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (auto waited = c->waitSocket(ctx, events, deadline); !waited) {
      const char* host = PQhost(c->pg_);
      const char* port = PQport(c->pg_);
      return Fail(Error::Wrap(fmt::format("connect to {}:{}", host ? host : "", port ? port : ""),
                              waited.error()));
    }
    state = PQconnectPoll(c->pg_);
  }
  if (PQsetnonblocking(c->pg_, 1) != 0) return Fail(c->connError());
  // A non-blocking wait must not be undone by libpq blocking on its own.
  MORVA_TRY(ResultPtr set,
            c->ExecSimple(ctx, "SET TimeZone TO 'UTC'; SET DateStyle TO 'ISO, YMD'"));
  if (PQresultStatus(set.get()) != PGRES_COMMAND_OK) return Fail(ResultError(set.get()));
  return c;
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

Error ConnError(const PGconn* pg) {
  std::string text = OneLine(pg ? PQerrorMessage(pg) : "");
  return Error(text.empty() ? std::string("connection failed") : text);
}

Error PgConn::connError() const { return ConnError(pg_); }

bool StalePlan(const PGresult* result) {
  if (PQresultStatus(result) != PGRES_FATAL_ERROR) return false;
  std::string_view code = ResultSQLState(result);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  bool stale = code == "0A000" && primary != nullptr &&
               std::string_view(primary).find("cached plan") != std::string_view::npos;
  return stale || code == "26000";
}

void PgConn::abandon() {
  if (pg_ != nullptr && PQtransactionStatus(pg_) == PQTRANS_ACTIVE) SendCancel(pg_);
  broken_ = true;
}

void SendCancel(PGconn* pg) {
  PGcancel* cancel = PQgetCancel(pg);
  if (cancel == nullptr) return;
  try {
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
        return Fail("timeout expired");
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
  if (!Usable()) return Fail("conn closed");
  if (auto err = ctx.Err()) return Fail(*err);
  auto wake = ctx.OnDone([w = waker_] { w->Wake(); });
  std::string text(sql);
  if (PQsendQuery(pg_, text.c_str()) == 0) {
    broken_ = true;
    return Fail(connError());
  }
  return awaitResult(ctx);
}

Result<std::string> PgConn::prepare(const Context& ctx, const std::string& sql, int nparams) {
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
  if (statements_.size() >= kMaxStatements) {
    MORVA_TRY(ResultPtr r, ExecSimple(ctx, "DEALLOCATE ALL"));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return Fail(ResultError(r.get()));
    statements_.clear();
  }
  std::string name = fmt::format("morva_{}", next_statement_++);
  if (PQsendPrepare(pg_, name.c_str(), sql.c_str(), nparams, nullptr) == 0) {
    broken_ = true;
    return Fail(connError());
  }
  MORVA_TRY(ResultPtr r, awaitResult(ctx));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return Fail(ResultError(r.get()));
  statements_.emplace(sql, name);
  return name;
}

Result<ResultPtr> PgConn::Execute(const Context& ctx, std::string_view sql, const Params& params) {
  if (!Usable()) return Fail("conn closed");
  if (auto err = ctx.Err()) return Fail(*err);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i].is_null()) {
      values.push_back(nullptr);
      continue;
    }
    // Text parameters travel as C strings: a NUL would silently cut the value short.
    if (params[i].text().find('\0') != std::string::npos) {
      return Fail(Errorf("parameter $%d contains a NUL byte", static_cast<int>(i + 1)));
    }
    values.push_back(params[i].text().c_str());
  }
  auto wake = ctx.OnDone([w = waker_] { w->Wake(); });
  std::string key(sql);
  const int nparams = static_cast<int>(params.size());
  for (int attempt = 0;; ++attempt) {
    auto name = prepare(ctx, key, nparams);
    if (!name) return Fail(name.error());
    if (PQsendQueryPrepared(pg_, name->c_str(), nparams, values.data(), nullptr, nullptr, 0) == 0) {
      broken_ = true;
      return Fail(connError());
    }
    MORVA_TRY(ResultPtr r, awaitResult(ctx));
    // A cached plan goes stale when a table it reads is altered or replaced ("cached plan must
    // not change result type"), or the statement was dropped by DISCARD. Prepare it afresh; a
    // retry is only sound outside a transaction, which the failure has not aborted.
    if (StalePlan(r.get())) {
      statements_.erase(key);
      if (attempt == 0 && !InTransaction()) continue;
    }
    return r;
  }
}

}  // namespace morva::db::detail
