// Reading libpq's results and errors, the same way on every connection of the process.
#pragma once

#include <memory>
#include <string_view>

#include <libpq-fe.h>

#include "internal/db/row.h"
#include "internal/platform/error.h"

namespace morva::db::detail {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// The error of a failed result: "ERROR: <message> (SQLSTATE <code>)".
Error ResultError(const PGresult* result);
// SQLSTATE of a failed result, or "".
std::string_view ResultSQLState(const PGresult* result);
// Rows of a successful result; the ResultError of a failed one.
Result<Rows> RowsOf(ResultPtr result);
// libpq's last error on `pg`, on one line ("connection failed" when it has none), marked
// kUnavailable.
Error ConnError(const PGconn* pg);
// A cached plan went stale (a table it reads was altered) or the statement is gone (DISCARD):
// preparing it afresh and sending it again is the remedy.
bool StalePlan(const PGresult* result);
// A FATAL or PANIC error or notice: the server is ending the session, whether the end of the
// connection has arrived yet or not.
bool EndsSession(const PGresult* result);

}  // namespace morva::db::detail
