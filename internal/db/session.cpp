#include "internal/db/session.h"

#include <fmt/format.h>

#include "internal/db/pg_result.h"

namespace morva::db::detail {
namespace {

// Notices (e.g. "relation already exists, skipping") are not errors, and libpq would print them
// to standard error. But an error that arrives while the connection is idle comes this way too.
void OnNotice(void* session_ended, const PGresult* notice) {
  if (EndsSession(notice)) *static_cast<bool*>(session_ended) = true;
}

}  // namespace

Result<PGconn*> StartConnect(const std::string& conninfo, bool* session_ended) {
  PGconn* pg = PQconnectStart(conninfo.c_str());
  if (pg == nullptr) return Fail("connect: out of memory");
  if (PQstatus(pg) == CONNECTION_BAD) {
    Error why = ConnError(pg);
    PQfinish(pg);
    return Fail(std::move(why));
  }
  PQsetNoticeReceiver(pg, &OnNotice, session_ended);
  return pg;
}

Error ConnectError(const PGconn* pg, const Error& cause) {
  const char* host = PQhost(pg);
  const char* port = PQport(pg);
  return Error::Wrap(fmt::format("connect to {}:{}", host ? host : "", port ? port : ""), cause);
}

Status CheckParams(const Params& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    if (!params[i].is_null() && params[i].text().find('\0') != std::string::npos) {
      return Fail(Errorf("parameter $%d contains a NUL byte", static_cast<int>(i + 1)));
    }
  }
  return Ok();
}

std::vector<const char*> ParamValues(const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p.is_null() ? nullptr : p.text().c_str());
  return values;
}

}  // namespace morva::db::detail
