// One libpq connection driven through libpq's asynchronous API, so that every wait on the server
// (connecting, sending, waiting for results) can be abandoned the moment the caller's Context
// ends. Used by the pool only; one user at a time, so it is not locked.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <libpq-fe.h>

#include "internal/db/pg_result.h"
#include "internal/db/row.h"
#include "internal/db/statement_cache.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/timeutil.h"

namespace morva::db::detail {

// Asks the server to cancel what `pg` is running. PQcancel opens a second connection and waits
// for it to close; a server that has stopped answering would hold the caller, so the request
// goes out on a thread of its own.
void SendCancel(PGconn* pg);

class PgConn {
 public:
  // Connects within `ctx` (and within `connect_timeout` when it is positive), then applies the
  // session settings (session.h).
  static Result<std::unique_ptr<PgConn>> Open(const Context& ctx, const std::string& conninfo,
                                              std::chrono::seconds connect_timeout);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // One statement with positional parameters, as a prepared statement cached by its SQL text.
  // The result may be a failed one (PGRES_FATAL_ERROR); the error path is for the transport and
  // for the end of the context only.
  Result<ResultPtr> Execute(const Context& ctx, std::string_view sql, const Params& params);
  // One or more statements without parameters through the simple protocol; the first failed
  // result, else the last one.
  Result<ResultPtr> ExecSimple(const Context& ctx, std::string_view sql);

  // False once the connection failed at the transport level or a statement was abandoned: such
  // a connection is never handed out again.
  bool Usable() const;
  // Inside a transaction block (or in an unknown state): not fit to return to the pool idle.
  bool InTransaction() const;
  // Non-blocking look at an idle connection: reads whatever the server sent while it sat idle
  // (typically the notice of a terminated backend followed by end-of-file).
  bool CheckAlive();

  Clock::time_point created() const { return created_; }

 private:
  struct Waker;
  PgConn();

  Result<ResultPtr> awaitResult(const Context& ctx);
  Status flush(const Context& ctx);
  Status waitNotBusy(const Context& ctx);
  // Waits for `events` on the server socket or for the end of `ctx`, whichever comes first.
  Status waitSocket(const Context& ctx, short events,
                    std::optional<Clock::time_point> deadline = std::nullopt);
  // Gives up on a statement in flight: asks the server to cancel it and marks the connection
  // unusable, so it is dropped rather than drained.
  void abandon();
  Error connError() const;
  Status applySettings(const Context& ctx);
  Result<std::string> prepare(const Context& ctx, std::string_view sql, int nparams);

  PGconn* pg_ = nullptr;
  std::shared_ptr<Waker> waker_;
  bool broken_ = false;
  Clock::time_point created_;
  StatementCache statements_;
};

}  // namespace morva::db::detail
